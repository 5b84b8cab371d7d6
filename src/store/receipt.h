// The receipt of the last run that changed catalogs, "lotager.rcp" in the
// store's directory: which catalogs the run replaced, and the exact
// version of each that it started from (now NAME.bak) and that it wrote
// (the start of NAME.cat), told by size and digest, so that --undo can put
// the old version back without a guess, and when and how the run was made.
// A fixed binary layout of its own, little-endian, with a magic, a format
// version and a checksum of its bytes; it is replaced as every store file
// is (store/replacement.h), so it is whole or the previous one.
#pragma once

#include "store/catalog_list.h"
#include "store/files.h"
#include "store/replacement.h"

#include <cstddef>
#include <cstdint>

// Not a catalog (.cat), a backup (.bak), a temporary (.$$$) or a file of
// the store's own program (warelot.*): lotager's own name, a DOS 8.3 name.
constexpr const char* receiptFileName = "lotager.rcp";

constexpr std::size_t receiptSize = 1528;
constexpr std::uint16_t receiptFormat = 1;
constexpr std::size_t receiptTimeSize = 20;      // "YYYY-MM-DD HH:MM:SS" and '\0'
constexpr std::size_t receiptArgumentsSize = 84; // the run's arguments, '\0' at the end

enum class ReceiptRun : unsigned char { purge = 1, undo = 2 };

enum class ReceiptState : unsigned char {
    inProgress = 1, // written before the run's first catalog was replaced; it did not end
    complete = 2,   // the run did all it was asked to
    endedEarly = 3  // the run ended early, on a failure it saw or a stop
};

// One version of a file: its length and the digest of its bytes.
struct FileDigest {
    std::int64_t size = 0;
    std::uint64_t digest = 0;
};

struct ReceiptEntry {
    FileName file{};   // the catalog file, as the directory spelled it
    FileDigest before; // the version the run started from, which NAME.bak keeps
    FileDigest after;  // the version it wrote, which NAME.cat begins with
};

struct Receipt {
    ReceiptRun run = ReceiptRun::purge;
    ReceiptState state = ReceiptState::inProgress;
    std::int64_t time = 0;                  // when the run began, seconds since 1970
    char timeText[receiptTimeSize]{};       // the same in local time, as the run saw it
    char arguments[receiptArgumentsSize]{}; // "30 PACK", "--undo"
    int count = 0;
    ReceiptEntry entries[maxCatalogs];
};

void encodeReceipt(const Receipt& receipt, unsigned char (&image)[receiptSize]);

enum class ReceiptDecoding : unsigned char {
    ok,
    notAReceipt, // another length, or no receipt's magic
    newerFormat, // a receipt of a later lotager, whose layout this one does not know
    damaged      // the checksum or a value does not hold
};

ReceiptDecoding decodeReceipt(const unsigned char* image, std::size_t size, Receipt& receipt);

// What is wrong with a receipt that does not decode, in words.
const char* receiptDecodingText(ReceiptDecoding decoding);

// Reads the receipt of the store: missing when there is none; decoding says
// whether what was read is one.
FileError readReceipt(FileStream& stream, Receipt& receipt, ReceiptDecoding& decoding);

// Replaces the receipt (see store/replacement.h), keeping the traits of the
// one it replaces, or makes the first one with the traits given (those of
// a catalog: the receipt belongs to whom the store belongs).
// What its clean-up could not remove is in left.
FileError writeReceipt(const Receipt& receipt, FileStream& stream, const FileTraits& firstTraits,
                       LeftFiles& left);

// Removes the receipt, found as a store name is found.
FileError removeReceipt();

// Adds the catalog to the receipt, or, where it names the catalog already
// (a list that names it twice), keeps what it started from and takes the
// version written last.
void noteReplaced(Receipt& receipt, const char* file, const FileDigest& before,
                  const FileDigest& after);

// The run as the operator knows it: "the purge of 2026-12-20 03:00:12", and
// with its arguments ", lotager 30".
constexpr std::size_t runNameSize = 160;
void receiptRunName(const Receipt& receipt, bool withArguments, char (&name)[runNameSize]);
