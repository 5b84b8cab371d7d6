#include "store/header.h"

#include "store/little_endian.h"
#include "store/replacement.h"

#include <cstring>

namespace {

constexpr std::size_t itemCountOffset = 2;
constexpr std::size_t soldCountOffset = 4;
constexpr std::size_t packCountOffset = 6;

void decodeCounters(StoreHeader& header) {
    header.itemCount = getInt16(header.image + itemCountOffset);
    header.soldCount = getInt16(header.image + soldCountOffset);
    header.packCount = getInt16(header.image + packCountOffset);
}

void encodeCounters(const StoreHeader& header, unsigned char (&image)[storeHeaderSize]) {
    std::memcpy(image, header.image, storeHeaderSize);
    putInt16(image + itemCountOffset, header.itemCount);
    putInt16(image + soldCountOffset, header.soldCount);
    putInt16(image + packCountOffset, header.packCount);
}

// Reads the first 94 bytes of the open header (fewer if it is shorter, the
// rest zero); false when a read fails.
bool readImage(FileStream& stream, StoreHeader& header) {
    std::memset(header.image, 0, storeHeaderSize);
    for (std::size_t got = 0; got < storeHeaderSize; ++got) {
        ReadStatus status = readByte(stream, header.image[got]);
        if (status == ReadStatus::failed) {
            return false;
        }
        if (status == ReadStatus::end) {
            break;
        }
    }
    decodeCounters(header);
    return true;
}

// How many times the header is read again when it changed before its new
// version could take its name.
constexpr int headerAttempts = 3;

// The header as it is on disk now, with what its new version takes over
// from it and the version it is; exists false (and header, traits as they
// came) when there is none.
FileError readCurrent(FileStream& stream, FileName& actual, StoreHeader& header, FileTraits& traits,
                      FileVersion& version, bool& exists) {
    exists = false;
    FileError error = openExisting(stream, headerFileName, actual);
    if (error.failure == FileFailure::missing) {
        makeFileName(actual, headerFileName, "");
        return {};
    }
    if (failed(error)) {
        return error;
    }
    version = openedVersion(stream);
    if (!readImage(stream, header)) {
        error = stream.error;
    } else {
        error = readTraits(stream, traits);
    }
    exists = !failed(error);
    if (!exists) {
        closeAfterReading(stream);
    }
    return error;
}

void applyChange(StoreHeader& header, const CounterChange& change) {
    if (change.set) {
        header.itemCount = change.itemCount;
        header.soldCount = change.soldCount;
        header.packCount = change.packCount;
        return;
    }
    lowerCounters(header, change.lowerBy);
}

// Writes header through a replacement of the header file named actual;
// with base (the header as opened, or null), only if the file is still that
// version. base is closed by the end.
Commit replaceHeader(const StoreHeader& header, const char* actual, const FileTraits& traits,
                     FileStream* base, FileStream& stream, FileError& error, LeftFiles& left) {
    unsigned char image[storeHeaderSize];
    encodeCounters(header, image);
    Replacement replacement;
    Commit commit = Commit::failed;
    if (!beginReplacement(replacement, actual, ReplacementBase{base, 0}, traits, stream)) {
        error = replacement.error;
    } else if (!writeBytes(stream, image, storeHeaderSize)) {
        error = stream.error;
        abandonReplacement(replacement);
    } else {
        commit = commitReplacement(replacement);
        error = replacement.error;
    }
    left = replacement.left;
    // A clean-up that failed fails the update, whatever else went well.
    return left.count > 0 && commit != Commit::changed ? Commit::failed : commit;
}

// The bytes that the store's program changed in the old header (from read
// to late), counters aside, put into header.
void mergeUpdate(StoreHeader& header, const StoreHeader& read, const StoreHeader& late) {
    for (std::size_t i = 0; i < storeHeaderSize; ++i) {
        bool counter = i >= itemCountOffset && i < packCountOffset + 2;
        if (!counter && late.image[i] != read.image[i]) {
            header.image[i] = late.image[i];
        }
    }
}

// What the store's program changed in the counters of the old header (from
// read to late), as a change; counters that the run sets are set again.
CounterChange updateOf(const CounterChange& change, const StoreHeader& read,
                       const StoreHeader& late) {
    if (change.set) {
        return change;
    }
    CounterChange update;
    update.lowerBy.items = read.itemCount - late.itemCount;
    update.lowerBy.sold = read.soldCount - late.soldCount;
    update.lowerBy.packed = read.packCount - late.packCount;
    return update;
}

// Whether the old header, still open after its new version took the name,
// holds other bytes than the ones read from it (changed): the store's
// program wrote to it in the instant of the rename. late receives them.
FileError lookAtOldHeader(FileStream& old, const StoreHeader& read, StoreHeader& late,
                          bool& changed) {
    changed = false;
    if (!isOpen(old)) {
        return {}; // not kept open through the rename (Windows, the old way)
    }
    std::memset(late.image, 0, storeHeaderSize);
    std::size_t got = 0;
    FileError error = readAt(old, late.image, storeHeaderSize, 0, got);
    if (!failed(error)) {
        decodeCounters(late);
        changed = std::memcmp(late.image, read.image, storeHeaderSize) != 0;
    }
    return error;
}

} // namespace

FileError readStoreHeader(StoreHeader& header, FileStream& stream) {
    FileName actual{};
    FileError error = openExisting(stream, headerFileName, actual);
    if (failed(error)) {
        return error;
    }
    if (!readImage(stream, header)) {
        error = stream.error;
    }
    closeAfterReading(stream);
    return error;
}

FileError updateStoreHeader(const StoreHeader& changed, const CounterChange& change,
                            FileStream& stream, StoreHeader& written, LeftFiles& left) {
    // The header as it is on disk is read through a stream of its own, open
    // until its replacement is over.
    unsigned char currentBuffer[storeHeaderSize];
    FileStream current{};
    attachBuffer(current, currentBuffer, sizeof currentBuffer);
    // What an attempt changes: the run's change; after an update that went
    // to the old header in the instant of the rename, that update instead
    // (the header under the name has the run's change by then).
    CounterChange pending = change;
    bool merging = false;
    StoreHeader read; // the old header as it was read, and as it was then
    StoreHeader late;
    for (int attempt = 1; attempt <= headerAttempts; ++attempt) {
        written = changed;
        FileName actual{};
        FileTraits traits;
        newFileTraits(traits);
        FileVersion version;
        bool exists = false;
        FileError error = readCurrent(current, actual, written, traits, version, exists);
        if (failed(error)) {
            return error;
        }
        StoreHeader raw = written;
        if (exists && merging) {
            mergeUpdate(written, read, late);
        }
        if (exists) {
            applyChange(written, pending);
        }
        Commit commit = replaceHeader(written, actual, traits, exists ? &current : nullptr, stream,
                                      error, left);
        bool changedLate = false;
        if (commit == Commit::replaced && exists) {
            error = lookAtOldHeader(current, raw, late, changedLate);
            if (failed(error)) {
                commit = Commit::failed;
            }
        }
        if (isOpen(current)) {
            closeAfterReading(current);
        }
        if (changedLate) {
            read = raw;
            merging = true;
            pending = updateOf(change, read, late);
        } else if (commit != Commit::changed) {
            return commit == Commit::replaced ? FileError{} : error;
        }
    }
    FileError error;
    error.failure = FileFailure::keptChangingHeader;
    makeFileName(error.file, headerFileName, "");
    return error;
}

FileError writeStoreHeader(const StoreHeader& header, FileStream& stream) {
    // The new header takes over the old one's traits: when they cannot be
    // known (the file cannot be opened, or is a symbolic link), the header
    // is not written.
    FileName actual{};
    StoreHeader current;
    FileTraits traits;
    newFileTraits(traits);
    FileVersion version;
    bool exists = false;
    FileError error = readCurrent(stream, actual, current, traits, version, exists);
    if (failed(error)) {
        return error;
    }
    if (exists) {
        closeAfterReading(stream);
    }
    LeftFiles left;
    Commit commit = replaceHeader(header, actual, traits, nullptr, stream, error, left);
    return commit == Commit::replaced ? FileError{} : error;
}

void addRemoved(RemovedItems& total, const RemovedItems& removed) {
    total.items += removed.items;
    total.packed += removed.packed;
    total.sold += removed.sold;
}

void lowerCounters(StoreHeader& header, const RemovedItems& removed) {
    header.itemCount = static_cast<std::int16_t>(header.itemCount - removed.items);
    header.packCount = static_cast<std::int16_t>(header.packCount - removed.packed);
    header.soldCount = static_cast<std::int16_t>(header.soldCount - removed.sold);
}
