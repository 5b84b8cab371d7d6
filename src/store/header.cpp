#include "store/header.h"

#include "store/item_record.h"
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

// When another program changed the header before its new version could
// take its name, the header is read and written again, for up to two
// seconds: the store's own program may be updating it in a burst. The
// pause between two tries grows from a millisecond, doubling, to a tenth
// of a second, so that a short burst costs little and a long one is not
// chased.
constexpr std::int64_t headerRetryMicroseconds = 2000000;
constexpr std::int64_t firstPauseMicroseconds = 1000;
constexpr std::int64_t longestPauseMicroseconds = 100000;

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

// The clock's failure, about the header that was being written.
FileError clockFailure(FileError error) {
    makeFileName(error.file, headerFileName, "");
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
    std::int64_t deadline = 0;
    std::int64_t pause = firstPauseMicroseconds;
    for (int attempt = 1;; ++attempt) {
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
        // Another program was quicker, or wrote to the old header in the
        // instant of the rename; the time counts from its first change. An
        // update to the old header goes in at once; a header that changed
        // is tried again after a pause.
        std::int64_t now = 0;
        error = monotonicTime(now);
        if (failed(error)) {
            return clockFailure(error);
        }
        if (attempt == 1) {
            deadline = now + headerRetryMicroseconds;
        }
        if (now >= deadline) {
            break;
        }
        if (changedLate) {
            continue;
        }
        error = sleepUntil(now + pause < deadline ? now + pause : deadline);
        if (failed(error)) {
            return clockFailure(error);
        }
        pause = pause * 2 < longestPauseMicroseconds ? pause * 2 : longestPauseMicroseconds;
    }
    FileError error;
    error.failure = FileFailure::keptChangingHeader;
    makeFileName(error.file, headerFileName, "");
    return error;
}

void addRemoved(RemovedItems& total, const RemovedItems& removed) {
    total.items += removed.items;
    total.packed += removed.packed;
    total.sold += removed.sold;
}

void countItem(RemovedItems& items, const unsigned char* record) {
    ++items.items;
    items.packed += hasPackMark(record) ? 1 : 0;
    items.sold += hasSoldMark(record) ? 1 : 0;
}

void lowerCounters(StoreHeader& header, const RemovedItems& removed) {
    header.itemCount = static_cast<std::int16_t>(header.itemCount - removed.items);
    header.packCount = static_cast<std::int16_t>(header.packCount - removed.packed);
    header.soldCount = static_cast<std::int16_t>(header.soldCount - removed.sold);
}
