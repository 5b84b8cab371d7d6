#include "store/receipt.h"

#include "store/digest.h"
#include "store/names.h"
#include "store/replacement.h"

#include <cstdio>
#include <cstring>

namespace {

// The layout: a head, the entries, the checksum of all before it.
constexpr unsigned char magic[8] = {'L', 'T', 'G', 'R', 'C', 'P', 'T', 0x1A};
constexpr std::size_t formatOffset = 8;
constexpr std::size_t runOffset = 10;
constexpr std::size_t stateOffset = 11;
constexpr std::size_t countOffset = 12;
constexpr std::size_t timeOffset = 16;
constexpr std::size_t timeTextOffset = 24;
constexpr std::size_t argumentsOffset = timeTextOffset + receiptTimeSize;
constexpr std::size_t entriesOffset = argumentsOffset + receiptArgumentsSize;
constexpr std::size_t entrySize = fileNameSize + std::size_t{4} * 8;
constexpr std::size_t checksumOffset =
    entriesOffset + static_cast<std::size_t>(maxCatalogs) * entrySize;
static_assert(entriesOffset == 128);
static_assert(checksumOffset + 8 == receiptSize);

void put16(unsigned char* bytes, std::uint16_t value) {
    bytes[0] = static_cast<unsigned char>(value & 0xFF);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

std::uint16_t get16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

void put64(unsigned char* bytes, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t get64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

std::uint64_t checksumOf(const unsigned char* image) {
    Digest digest;
    startDigest(digest);
    addToDigest(digest, image, checksumOffset);
    return digestValue(digest);
}

// A text field: '\0' at its end, whatever was stored.
void getText(char* text, const unsigned char* bytes, std::size_t size) {
    std::memcpy(text, bytes, size);
    text[size - 1] = '\0';
}

void putText(unsigned char* bytes, const char* text, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size && text[i] != '\0'; ++i) {
        bytes[i] = static_cast<unsigned char>(text[i]);
    }
}

// An entry after its name: the size before, the digest, the size after,
// the records.
void putChange(unsigned char* bytes, const VersionChange& change) {
    put64(bytes, static_cast<std::uint64_t>(change.beforeSize));
    put64(bytes + 8, change.digest);
    put64(bytes + 16, static_cast<std::uint64_t>(change.afterSize));
    put64(bytes + 24, static_cast<std::uint64_t>(change.records));
}

VersionChange getChange(const unsigned char* bytes) {
    VersionChange change;
    change.beforeSize = static_cast<std::int64_t>(get64(bytes));
    change.digest = get64(bytes + 8);
    change.afterSize = static_cast<std::int64_t>(get64(bytes + 16));
    change.records = static_cast<std::int64_t>(get64(bytes + 24));
    return change;
}

bool knownRun(unsigned char value) {
    return value == static_cast<unsigned char>(ReceiptRun::purge) ||
           value == static_cast<unsigned char>(ReceiptRun::undo);
}

bool knownState(unsigned char value) {
    return value >= static_cast<unsigned char>(ReceiptState::inProgress) &&
           value <= static_cast<unsigned char>(ReceiptState::endedEarly);
}

// What a receipt's traits come from: the receipt it replaces, or else the
// first traits. When they cannot be known, nothing is written.
FileError traitsForReceipt(FileStream& stream, FileName& actual, FileTraits& traits) {
    makeFileName(actual, receiptFileName, "");
    FileName found{};
    FileError error = openExisting(stream, receiptFileName, found);
    if (error.failure == FileFailure::missing) {
        return {};
    }
    if (failed(error)) {
        return error;
    }
    makeFileName(actual, found, "");
    error = readTraits(stream, traits);
    closeAfterReading(stream);
    return error;
}

} // namespace

void encodeReceipt(const Receipt& receipt, unsigned char (&image)[receiptSize]) {
    std::memset(image, 0, receiptSize);
    std::memcpy(image, magic, sizeof magic);
    put16(image + formatOffset, receiptFormat);
    image[runOffset] = static_cast<unsigned char>(receipt.run);
    image[stateOffset] = static_cast<unsigned char>(receipt.state);
    put16(image + countOffset, static_cast<std::uint16_t>(receipt.count));
    put64(image + timeOffset, static_cast<std::uint64_t>(receipt.time));
    putText(image + timeTextOffset, receipt.timeText, receiptTimeSize);
    putText(image + argumentsOffset, receipt.arguments, receiptArgumentsSize);
    for (int i = 0; i < receipt.count && i < maxCatalogs; ++i) {
        unsigned char* entry = image + entriesOffset + static_cast<std::size_t>(i) * entrySize;
        putText(entry, receipt.entries[i].file, fileNameSize);
        putChange(entry + fileNameSize, receipt.entries[i].change);
    }
    put64(image + checksumOffset, checksumOf(image));
}

ReceiptDecoding decodeReceipt(const unsigned char* image, std::size_t size, Receipt& receipt) {
    receipt = Receipt{};
    if (size < formatOffset + 2 || std::memcmp(image, magic, sizeof magic) != 0) {
        return ReceiptDecoding::notAReceipt;
    }
    if (get16(image + formatOffset) > receiptFormat) {
        return ReceiptDecoding::newerFormat;
    }
    if (size != receiptSize) {
        return ReceiptDecoding::notAReceipt;
    }
    if (get16(image + formatOffset) != receiptFormat ||
        get64(image + checksumOffset) != checksumOf(image) || !knownRun(image[runOffset]) ||
        !knownState(image[stateOffset]) || get16(image + countOffset) > maxCatalogs) {
        return ReceiptDecoding::damaged;
    }
    receipt.run = static_cast<ReceiptRun>(image[runOffset]);
    receipt.state = static_cast<ReceiptState>(image[stateOffset]);
    receipt.count = get16(image + countOffset);
    receipt.time = static_cast<std::int64_t>(get64(image + timeOffset));
    getText(receipt.timeText, image + timeTextOffset, receiptTimeSize);
    getText(receipt.arguments, image + argumentsOffset, receiptArgumentsSize);
    for (int i = 0; i < receipt.count; ++i) {
        const unsigned char* entry =
            image + entriesOffset + static_cast<std::size_t>(i) * entrySize;
        ReceiptEntry& into = receipt.entries[i];
        getText(into.file, entry, fileNameSize);
        into.change = getChange(entry + fileNameSize);
        const VersionChange& change = into.change;
        if (into.file[0] == '\0' || change.beforeSize < 0 || change.afterSize < 0 ||
            change.records < recordsPurgedTwice) {
            receipt = Receipt{};
            return ReceiptDecoding::damaged;
        }
    }
    return ReceiptDecoding::ok;
}

const char* receiptDecodingText(ReceiptDecoding decoding) {
    switch (decoding) {
    case ReceiptDecoding::ok:
        return "a receipt";
    case ReceiptDecoding::notAReceipt:
        return "is not a receipt of lotager's";
    case ReceiptDecoding::newerFormat:
        return "is a receipt of a later lotager, whose layout this one does not know";
    case ReceiptDecoding::damaged:
        break;
    }
    return "is damaged: its checksum or its values do not hold";
}

FileError readReceipt(FileStream& stream, Receipt& receipt, ReceiptDecoding& decoding) {
    receipt = Receipt{};
    decoding = ReceiptDecoding::notAReceipt;
    FileName actual{};
    FileError error = openExisting(stream, receiptFileName, actual);
    if (failed(error)) {
        return error;
    }
    // One byte more than a receipt holds tells a longer file.
    unsigned char image[receiptSize + 1];
    std::size_t size = 0;
    ReadStatus status = ReadStatus::whole;
    while (size < sizeof image && (status = readByte(stream, image[size])) == ReadStatus::whole) {
        ++size;
    }
    error = status == ReadStatus::failed ? stream.error : FileError{};
    closeAfterReading(stream);
    if (!failed(error)) {
        decoding = decodeReceipt(image, size, receipt);
    }
    return error;
}

FileError writeReceipt(const Receipt& receipt, FileStream& stream, const FileTraits& firstTraits,
                       LeftFiles& left) {
    FileName actual{};
    FileTraits traits = firstTraits;
    FileError error = traitsForReceipt(stream, actual, traits);
    if (failed(error)) {
        return error;
    }
    unsigned char image[receiptSize];
    encodeReceipt(receipt, image);
    // Nothing else writes the receipt: it is not looked at again.
    Replacement replacement;
    if (!beginReplacement(replacement, actual, ReplacementBase{}, traits, stream)) {
        left = replacement.left;
        return replacement.error;
    }
    if (!writeBytes(stream, image, receiptSize)) {
        error = stream.error;
        abandonReplacement(replacement);
        left = replacement.left;
        return error;
    }
    Commit commit = commitReplacement(replacement);
    left = replacement.left;
    if (commit == Commit::replaced && left.count > 0) {
        return left.files[0].error;
    }
    return commit == Commit::replaced ? FileError{} : replacement.error;
}

FileError removeReceipt() {
    FileName actual{};
    FileError error = findFile(receiptFileName, actual);
    return failed(error) ? error : removeFile(actual);
}

void addChangedRecord(Digest& digest, std::uint64_t number, const unsigned char* bytes,
                      std::size_t size) {
    unsigned char numberBytes[8];
    put64(numberBytes, number);
    addToDigest(digest, numberBytes, sizeof numberBytes);
    addToDigest(digest, bytes, size);
}

void noteReplaced(Receipt& receipt, const char* file, const VersionChange& change) {
    for (int i = 0; i < receipt.count; ++i) {
        ReceiptEntry& entry = receipt.entries[i];
        if (equalIgnoringCase(entry.file, file)) {
            // What the second pass removed is numbered in the version the
            // first wrote, not in the backup: the two do not add up.
            entry.change.afterSize = change.afterSize;
            entry.change.records = recordsPurgedTwice;
            entry.change.digest = 0;
            return;
        }
    }
    if (receipt.count < maxCatalogs) {
        ReceiptEntry& entry = receipt.entries[receipt.count++];
        makeFileName(entry.file, file, "");
        entry.change = change;
    }
}

void receiptRunName(const Receipt& receipt, bool withArguments, char (&name)[runNameSize]) {
    const char* run = receipt.run == ReceiptRun::undo ? "undo" : "purge";
    const char* time = receipt.timeText[0] != '\0' ? receipt.timeText : "an unknown moment";
    int written = withArguments ? std::snprintf(name, sizeof name, "the %s of %s, lotager %s", run,
                                                time, receipt.arguments)
                                : std::snprintf(name, sizeof name, "the %s of %s", run, time);
    if (written < 0) {
        name[0] = '\0';
    }
}
