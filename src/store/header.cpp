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
    // The header was only read: its close cannot cost anything.
    closeStream(stream);
    exists = !failed(error);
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
// with base, only if the file is still that version.
Commit replaceHeader(const StoreHeader& header, const char* actual, const FileTraits& traits,
                     const FileVersion* base, FileStream& stream, FileError& error) {
    unsigned char image[storeHeaderSize];
    encodeCounters(header, image);
    Replacement replacement;
    replacement.base = base;
    if (!beginReplacement(replacement, actual, traits, stream)) {
        error = replacement.error;
        return Commit::failed;
    }
    if (!writeBytes(stream, image, storeHeaderSize)) {
        error = stream.error;
        abandonReplacement(replacement);
        return Commit::failed;
    }
    Commit commit = commitReplacement(replacement);
    error = replacement.error;
    return commit;
}

// One try: the header as it is on disk now, changed, put in its place if it
// is still that version. changed when another program was quicker.
Commit tryUpdate(const StoreHeader& changed, const CounterChange& change, FileStream& stream,
                 StoreHeader& written, FileError& error) {
    written = changed;
    FileName actual{};
    FileTraits traits;
    newFileTraits(traits);
    FileVersion version;
    bool exists = false;
    error = readCurrent(stream, actual, written, traits, version, exists);
    if (failed(error)) {
        return Commit::failed;
    }
    if (exists) {
        applyChange(written, change);
    }
    return replaceHeader(written, actual, traits, exists ? &version : nullptr, stream, error);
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
    // A failed close after a complete read costs nothing: the bytes are in.
    closeStream(stream);
    return error;
}

FileError updateStoreHeader(const StoreHeader& changed, const CounterChange& change,
                            FileStream& stream, StoreHeader& written) {
    std::int64_t deadline = 0;
    std::int64_t pause = firstPauseMicroseconds;
    for (int attempt = 1;; ++attempt) {
        FileError error;
        Commit commit = tryUpdate(changed, change, stream, written, error);
        if (commit != Commit::changed) {
            return commit == Commit::replaced ? FileError{} : error;
        }
        // Another program was quicker; the time counts from its first change.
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

void lowerCounters(StoreHeader& header, const RemovedItems& removed) {
    header.itemCount = static_cast<std::int16_t>(header.itemCount - removed.items);
    header.packCount = static_cast<std::int16_t>(header.packCount - removed.packed);
    header.soldCount = static_cast<std::int16_t>(header.soldCount - removed.sold);
}
