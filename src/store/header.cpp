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
    closeAfterReading(stream);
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
                            FileStream& stream, StoreHeader& written) {
    for (int attempt = 1; attempt <= headerAttempts; ++attempt) {
        written = changed;
        FileName actual{};
        FileTraits traits;
        newFileTraits(traits);
        FileVersion version;
        bool exists = false;
        FileError error = readCurrent(stream, actual, written, traits, version, exists);
        if (failed(error)) {
            return error;
        }
        if (exists) {
            applyChange(written, change);
        }
        Commit commit =
            replaceHeader(written, actual, traits, exists ? &version : nullptr, stream, error);
        if (commit != Commit::changed) {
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
    Commit commit = replaceHeader(header, actual, traits, nullptr, stream, error);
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
