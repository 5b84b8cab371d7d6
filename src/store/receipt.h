// The receipt of the last run that changed catalogs, "lotager.rcp" in the
// store's directory: which catalogs the run replaced, and the exact
// version of each that it started from (now NAME.bak) and that it wrote
// (the start of NAME.cat), so that --undo can put the old version back
// without a guess, and when and how the run was made. The two versions are
// told by their sizes and by what the larger holds that the smaller does
// not: the records a purge removed (an undo: put back), each with its
// number in the larger, in a digest. The smaller is the larger without
// them, so both files are checked against each other and that digest: no
// byte that a run keeps is hashed.
// A fixed binary layout of its own, little-endian, with a magic, a format
// version and a checksum of its bytes; it is replaced as every store file
// is (store/replacement.h), so it is whole or the previous one.
#pragma once

#include "store/catalog_list.h"
#include "store/digest.h"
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

// A catalog's two versions: the one a run started from, which NAME.bak
// keeps, and the one it wrote, which NAME.cat begins with.
struct VersionChange {
    std::int64_t beforeSize = 0;
    std::int64_t afterSize = 0;
    // The records that the larger version holds and the smaller does not
    // (recordsPurgedTwice: a run that purged the catalog twice, whose two changes
    // no digest tells), and their digest (see addChangedRecord), in their
    // order, then the pieces shorter than a record at the versions' ends:
    // the larger's, then the smaller's (numbered with smallerPiece).
    std::int64_t records = 0;
    std::uint64_t digest = 0;
};

constexpr std::int64_t recordsPurgedTwice = -1;

// In a change's digest, the piece at the smaller version's end is numbered
// with this added, apart from the larger's records and piece.
constexpr std::uint64_t smallerPiece = std::uint64_t{1} << 63;

// Adds to a change's digest a record (or the piece at a version's end)
// with its number in the larger version: its 8 bytes, then its bytes.
void addChangedRecord(Digest& digest, std::uint64_t number, const unsigned char* bytes,
                      std::size_t size);

struct ReceiptEntry {
    FileName file{}; // the catalog file, as the directory spelled it
    VersionChange change;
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
// (a list that names it twice, and the second pass removed items too),
// marks it recordsPurgedTwice: --undo leaves it alone.
void noteReplaced(Receipt& receipt, const char* file, const VersionChange& change);

// The run as the operator knows it: "the purge of 2026-12-20 03:00:12", and
// with its arguments ", lotager 30".
constexpr std::size_t runNameSize = 160;
void receiptRunName(const Receipt& receipt, bool withArguments, char (&name)[runNameSize]);
