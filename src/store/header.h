// The store header file "warelot.dat": the store's item counters.
#pragma once

#include "store/files.h"
#include "store/replacement.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t storeHeaderSize = 94;
constexpr const char* headerFileName = "warelot.dat";

// The raw 94-byte image as read, with the three counters decoded from it.
// Bytes that are not counters go back to the file exactly as they came.
struct StoreHeader {
    unsigned char image[storeHeaderSize] = {};
    std::int16_t itemCount = 0;
    std::int16_t soldCount = 0;
    std::int16_t packCount = 0;
};

// Reads the first 94 bytes (fewer if the file is shorter, the rest zero);
// missing when no entry for the header file is there.
FileError readStoreHeader(StoreHeader& header, FileStream& stream);

// Items that left the store: how many, and how many of them carried the
// pack mark and the sold mark (an item with both counts in both).
struct RemovedItems {
    std::int32_t items = 0;
    std::int32_t packed = 0;
    std::int32_t sold = 0;
};

// Lowers the counters by the removed items, with 16-bit wrap-around.
void lowerCounters(StoreHeader& header, const RemovedItems& removed);

// Adds one catalog's removed items to the run's.
void addRemoved(RemovedItems& total, const RemovedItems& removed);

// Counts one item record among the items, with its marks.
void countItem(RemovedItems& items, const unsigned char* record);

// How the counters change: lowered by what a purge removed, or set to what
// the catalogs hold.
struct CounterChange {
    RemovedItems lowerBy;
    bool set = false; // set to the three values below instead
    std::int16_t itemCount = 0;
    std::int16_t soldCount = 0;
    std::int16_t packCount = 0;
};

// Replaces the header file with the header as it is on disk just before the
// replacement, its counters changed, its other bytes as they are then: what
// the store's own program changed in the header during the run stays. The
// replacement never leaves a torn or empty file (see store/replacement.h),
// and the new file takes over the old one's traits; when they cannot be
// read, nothing is written. When the file changes again before the new
// version takes its name, it is read again, for up to about two seconds on
// the monotonic clock with growing pauses; then nothing is written
// (keptChangingHeader). A header that has gone meanwhile is written anew as
// changed, the header as the run read it with the change made. written
// receives what was written.
// left receives what a replacement could not clean up (see
// store/replacement.h); any there fails the update.
FileError updateStoreHeader(const StoreHeader& changed, const CounterChange& change,
                            FileStream& stream, StoreHeader& written, LeftFiles& left);
