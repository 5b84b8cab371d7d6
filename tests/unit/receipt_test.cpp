// The receipt of a run: its digest, its layout byte by byte, what is no
// receipt, and its replacement in the store.
#include "store/digest.h"
#include "store/receipt.h"

#include "temp_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

std::uint64_t digestOf(const std::string& bytes) {
    Digest digest;
    startDigest(digest);
    addToDigest(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digestValue(digest);
}

// A pattern of bytes that differ at every offset.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    return bytes;
}

// The values that receipts hold: a change here makes every receipt written
// before it name versions that no file matches.
TEST(Digest, KeepsTheValuesOfTheReceiptsWritten) {
    EXPECT_EQ(digestOf(""), 0x02C45FCCA5B24B2AULL);
    EXPECT_EQ(digestOf("a"), 0x9583E4DB413AB5C4ULL);
    EXPECT_EQ(digestOf("abc"), 0xB60A9F3A8E282781ULL);
    EXPECT_EQ(digestOf(pattern(1000)), 0xCC245BA10A868599ULL);
    EXPECT_EQ(digestOf(std::string(64, '\0')), 0x86AD067D826DF258ULL);
}

// What a version can differ by: any one bit of any byte, its length alone
// (zeros added), two records that changed places.
TEST(Digest, TellsApartVersionsThatDifferInOneBitTheirLengthOrTheirOrder) {
    const std::string bytes = pattern(2 * 304 + 20);
    std::set<std::uint64_t> seen{digestOf(bytes)};
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            EXPECT_TRUE(seen.insert(digestOf(changed)).second) << "byte " << at << " bit " << bit;
        }
    }
    for (std::size_t size = 0; size <= 200; ++size) {
        EXPECT_TRUE(seen.insert(digestOf(std::string(size, '\0'))).second) << size << " zeros";
    }
    std::string swapped = bytes.substr(304, 304) + bytes.substr(0, 304) + bytes.substr(608);
    EXPECT_TRUE(seen.insert(digestOf(swapped)).second);
}

// Fed in pieces of any size, a digest is the digest of the whole.
TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
    const std::string bytes = pattern(3 * 304 + 92);
    for (std::size_t piece : {1u, 5u, 16u, 63u, 64u, 65u, 304u}) {
        Digest digest;
        startDigest(digest);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            std::size_t size = std::min(piece, bytes.size() - at);
            addToDigest(digest, reinterpret_cast<const unsigned char*>(bytes.data()) + at, size);
        }
        EXPECT_EQ(digestValue(digest), digestOf(bytes)) << "pieces of " << piece;
    }
}

Receipt sampleReceipt() {
    Receipt receipt;
    receipt.run = ReceiptRun::undo;
    receipt.state = ReceiptState::endedEarly;
    receipt.time = 0x0102030405060708LL;
    std::strcpy(receipt.timeText, "2026-12-20 03:00:12");
    std::strcpy(receipt.arguments, "30 PACK");
    noteReplaced(receipt, "Autos.cat", {3040, 608, 8, 0x1111222233334444ULL});
    noteReplaced(receipt, "pcs.cat", {304, 0, 1, 7});
    return receipt;
}

std::string imageOf(const Receipt& receipt) {
    unsigned char image[receiptSize];
    encodeReceipt(receipt, image);
    return std::string(reinterpret_cast<const char*>(image), receiptSize);
}

TEST(Receipt, LayoutIsLittleEndianWithAChecksumOfItsBytes) {
    std::string image = imageOf(sampleReceipt());
    EXPECT_EQ(image.substr(0, 8), std::string("LTGRCPT\x1A", 8));
    EXPECT_EQ(image.substr(8, 4), std::string("\x01\x00\x02\x03", 4)) << "format, run, state";
    EXPECT_EQ(image.substr(12, 2), std::string("\x02\x00", 2)) << "two catalogs";
    EXPECT_EQ(image.substr(16, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(image.substr(24, 20), std::string("2026-12-20 03:00:12\0", 20));
    EXPECT_EQ(image.substr(44, 8), std::string("30 PACK\0", 8));
    EXPECT_EQ(image.substr(128, 16), std::string("Autos.cat\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(image.substr(144, 8), std::string("\xE0\x0B\0\0\0\0\0\0", 8)) << "3040";
    EXPECT_EQ(image.substr(152, 8), std::string("\x44\x44\x33\x33\x22\x22\x11\x11", 8));
    EXPECT_EQ(image.substr(160, 8), std::string("\x60\x02\0\0\0\0\0\0", 8)) << "608";
    EXPECT_EQ(image.substr(168, 8), std::string("\x08\0\0\0\0\0\0\0", 8)) << "8 records";
    EXPECT_EQ(image.substr(176, 9), std::string("pcs.cat\0\0", 9));
    std::uint64_t checksum = digestOf(image.substr(0, receiptSize - 8));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(image[receiptSize - 8 + static_cast<std::size_t>(i)]),
                  static_cast<unsigned char>(checksum >> (8 * static_cast<unsigned>(i))));
    }
}

TEST(Receipt, DecodesWhatWasEncoded) {
    Receipt read;
    std::string image = imageOf(sampleReceipt());
    ASSERT_EQ(
        decodeReceipt(reinterpret_cast<const unsigned char*>(image.data()), image.size(), read),
        ReceiptDecoding::ok);
    EXPECT_EQ(read.run, ReceiptRun::undo);
    EXPECT_EQ(read.state, ReceiptState::endedEarly);
    EXPECT_EQ(read.time, 0x0102030405060708LL);
    EXPECT_STREQ(read.timeText, "2026-12-20 03:00:12");
    EXPECT_STREQ(read.arguments, "30 PACK");
    ASSERT_EQ(read.count, 2);
    EXPECT_STREQ(read.entries[0].file, "Autos.cat");
    const VersionChange& change = read.entries[0].change;
    EXPECT_EQ(change.beforeSize, 3040);
    EXPECT_EQ(change.afterSize, 608);
    EXPECT_EQ(change.records, 8);
    EXPECT_EQ(change.digest, 0x1111222233334444ULL);
    EXPECT_STREQ(read.entries[1].file, "pcs.cat");
    char name[runNameSize];
    receiptRunName(read, true, name);
    EXPECT_STREQ(name, "the undo of 2026-12-20 03:00:12, lotager 30 PACK");
    receiptRunName(read, false, name);
    EXPECT_STREQ(name, "the undo of 2026-12-20 03:00:12");
}

// A catalog that a list names twice, and whose second pass removed items
// too, is one entry that --undo leaves alone: the records of the second
// change are numbered in the version the first wrote.
TEST(Receipt, ACatalogPurgedTwiceIsMarkedSo) {
    Receipt receipt;
    noteReplaced(receipt, "autos.cat", {900, 600, 1, 11});
    noteReplaced(receipt, "AUTOS.CAT", {600, 300, 1, 12});
    ASSERT_EQ(receipt.count, 1);
    EXPECT_EQ(receipt.entries[0].change.beforeSize, 900);
    EXPECT_EQ(receipt.entries[0].change.afterSize, 300);
    EXPECT_EQ(receipt.entries[0].change.records, recordsPurgedTwice);
}

TEST(Receipt, WhatIsNoReceiptIsToldApart) {
    const std::string good = imageOf(sampleReceipt());
    struct Case {
        const char* what;
        std::string image;
        ReceiptDecoding decoding;
    };
    std::string flipped = good;
    flipped[200] = static_cast<char>(flipped[200] ^ 1);
    std::string newer = good;
    newer[8] = 2;
    const Case cases[] = {
        {"empty", "", ReceiptDecoding::notAReceipt},
        {"another file", std::string(receiptSize, 'x'), ReceiptDecoding::notAReceipt},
        {"cut short", good.substr(0, receiptSize - 1), ReceiptDecoding::notAReceipt},
        {"longer", good + "x", ReceiptDecoding::notAReceipt},
        {"a flipped bit", flipped, ReceiptDecoding::damaged},
        {"a later format", newer, ReceiptDecoding::newerFormat},
    };
    for (const Case& c : cases) {
        Receipt read;
        EXPECT_EQ(decodeReceipt(reinterpret_cast<const unsigned char*>(c.image.data()),
                                c.image.size(), read),
                  c.decoding)
            << c.what;
    }
}

class ReceiptFile : public InTempStore {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InTempStore::SetUp());
        attachBuffer(stream_, buffer_, sizeof buffer_);
        newFileTraits(traits_);
    }
    FileStream stream_;
    FileTraits traits_;
    LeftFiles left_;
    unsigned char buffer_[512] = {}; // smaller than a receipt
};

// Written through a temporary, the receipt replaces the one before and
// leaves nothing else behind; read back, it is what was written.
TEST_F(ReceiptFile, IsReplacedWholeAndReadBack) {
    Receipt read;
    ReceiptDecoding decoding = ReceiptDecoding::ok;
    EXPECT_EQ(readReceipt(stream_, read, decoding).failure, FileFailure::missing);
    Receipt first = sampleReceipt();
    ASSERT_FALSE(failed(writeReceipt(first, stream_, traits_, left_)));
    Receipt second = first;
    second.run = ReceiptRun::purge;
    second.count = 1;
    ASSERT_FALSE(failed(writeReceipt(second, stream_, traits_, left_)));
    EXPECT_EQ(store().names(), std::vector<std::string>{"lotager.rcp"});
    EXPECT_EQ(store().read("lotager.rcp"), imageOf(second));
    ASSERT_FALSE(failed(readReceipt(stream_, read, decoding)));
    EXPECT_EQ(decoding, ReceiptDecoding::ok);
    EXPECT_EQ(read.count, 1);
    EXPECT_EQ(read.run, ReceiptRun::purge);
}

// Found as every store name is: in any case, and never one of several.
TEST_F(ReceiptFile, IsFoundInAnyCaseAndNeverOneOfSeveral) {
    store().write("LOTAGER.RCP", imageOf(sampleReceipt()));
    Receipt read;
    ReceiptDecoding decoding = ReceiptDecoding::notAReceipt;
    ASSERT_FALSE(failed(readReceipt(stream_, read, decoding)));
    EXPECT_EQ(decoding, ReceiptDecoding::ok);
    ASSERT_FALSE(failed(writeReceipt(read, stream_, traits_, left_)));
    EXPECT_EQ(store().names(), std::vector<std::string>{"LOTAGER.RCP"}) << "replaced as spelled";
#ifndef _WIN32 // names that differ in case alone are one name there
    store().write("lotager.rcp", imageOf(sampleReceipt()));
    EXPECT_EQ(readReceipt(stream_, read, decoding).failure, FileFailure::severalFiles);
#endif
}

} // namespace
