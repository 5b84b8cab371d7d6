#include "store/header.h"

#include "store/little_endian.h"
#include "store/replacement.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t itemCountOffset = 2;
constexpr std::size_t soldCountOffset = 4;
constexpr std::size_t packCountOffset = 6;
constexpr unsigned newHeaderMode = 0644; // for a header that is gone by the time it is written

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

} // namespace

HeaderStatus readStoreHeader(StoreHeader& header, FileStream& stream) {
    FileName actual{};
    switch (openExisting(stream, headerFileName, actual)) {
    case OpenStatus::opened:
        break;
    case OpenStatus::missing:
        return HeaderStatus::missing;
    case OpenStatus::failed:
        return HeaderStatus::unreadable;
    }
    std::memset(header.image, 0, storeHeaderSize);
    std::size_t got = 0;
    ReadStatus status = ReadStatus::whole;
    while (got < storeHeaderSize) {
        status = readByte(stream, header.image[got]);
        if (status != ReadStatus::whole) {
            break;
        }
        ++got;
    }
    // A failed close after a complete read costs nothing: the bytes are in.
    closeStream(stream);
    if (status == ReadStatus::failed) {
        return HeaderStatus::unreadable;
    }
    decodeCounters(header);
    return HeaderStatus::ok;
}

HeaderStatus writeStoreHeader(const StoreHeader& header, FileStream& stream) {
    FileName actual{};
    FileStatus status;
    status.mode = newHeaderMode;
    switch (findFile(headerFileName, actual)) {
    case Lookup::found: {
        // The new header takes over the old one's status: when it cannot be
        // known (the file cannot be opened, or is a symbolic link), the
        // header is not written.
        FileStream original{};
        if (!openForReading(original, actual)) {
            return HeaderStatus::writeFailed;
        }
        bool known = openFileStatus(original, status);
        int error = errno;
        closeStream(original);
        if (!known) {
            errno = error;
            return HeaderStatus::writeFailed;
        }
        break;
    }
    case Lookup::missing:
        makeFileName(actual, headerFileName, "");
        break;
    case Lookup::ambiguous:
    case Lookup::failed:
        return HeaderStatus::writeFailed;
    }
    unsigned char image[storeHeaderSize];
    encodeCounters(header, image);
    Replacement replacement;
    if (!beginReplacement(replacement, actual, status, stream)) {
        return HeaderStatus::writeFailed;
    }
    if (!writeBlock(stream, image, storeHeaderSize)) {
        abandonReplacement(replacement);
        return HeaderStatus::writeFailed;
    }
    return commitReplacement(replacement) == Commit::replaced ? HeaderStatus::ok
                                                              : HeaderStatus::writeFailed;
}

void lowerCounters(StoreHeader& header, const RemovedItems& removed) {
    header.itemCount = static_cast<std::int16_t>(header.itemCount - removed.items);
    header.packCount = static_cast<std::int16_t>(header.packCount - removed.packed);
    header.soldCount = static_cast<std::int16_t>(header.soldCount - removed.sold);
}
