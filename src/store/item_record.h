// A catalog file "<name>.cat": a plain sequence of 304-byte item records.
#pragma once

#include "store/files.h"
#include "store/little_endian.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t itemRecordSize = 304;

// The record's raw image. The program reads only the date and the three
// marks; every other byte belongs to the rest of the store and is copied
// through as it was read.
struct ItemRecord {
    unsigned char image[itemRecordSize];
};
static_assert(sizeof(ItemRecord) == itemRecordSize);

struct ItemDate {
    std::int16_t month; // 1 to 12
    std::int16_t day;
    std::int16_t year; // years since 1900
};

// Where the fields lie in the image. The purge asks for them for every
// record, so they are read here, in line.
namespace itemRecordLayout {
constexpr std::size_t monthOffset = 0;
constexpr std::size_t dayOffset = 2;
constexpr std::size_t yearOffset = 4;
constexpr std::size_t packFlagOffset = 282;
constexpr std::size_t soldFlagOffset = 284;
constexpr std::size_t permanentFlagOffset = 286;
static_assert(permanentFlagOffset + 2 + 16 == itemRecordSize);
} // namespace itemRecordLayout

inline ItemDate itemDate(const ItemRecord& record) {
    return ItemDate{getInt16(record.image + itemRecordLayout::monthOffset),
                    getInt16(record.image + itemRecordLayout::dayOffset),
                    getInt16(record.image + itemRecordLayout::yearOffset)};
}

// A mark is set when its word is not 0.
inline bool hasPackMark(const ItemRecord& record) {
    return getInt16(record.image + itemRecordLayout::packFlagOffset) != 0;
}
inline bool hasSoldMark(const ItemRecord& record) {
    return getInt16(record.image + itemRecordLayout::soldFlagOffset) != 0;
}
inline bool hasPermanentMark(const ItemRecord& record) {
    return getInt16(record.image + itemRecordLayout::permanentFlagOffset) != 0;
}

// One whole record, or the end of the catalog: a trailing piece shorter than
// a record is no record.
ReadStatus readItemRecord(FileStream& stream, ItemRecord& record);
bool writeItemRecord(FileStream& stream, const ItemRecord& record);
