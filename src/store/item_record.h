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

// Where the fields lie in a record. The purge asks for them for every
// record, so they are read here, in line, from the record's bytes wherever
// they lie: an ItemRecord's image, or a whole record in a stream's buffer.
namespace itemRecordLayout {
constexpr std::size_t monthOffset = 0;
constexpr std::size_t dayOffset = 2;
constexpr std::size_t yearOffset = 4;
constexpr std::size_t packFlagOffset = 282;
constexpr std::size_t soldFlagOffset = 284;
constexpr std::size_t permanentFlagOffset = 286;
static_assert(permanentFlagOffset + 2 + 16 == itemRecordSize);
} // namespace itemRecordLayout

inline ItemDate itemDate(const unsigned char* record) {
    return ItemDate{getInt16(record + itemRecordLayout::monthOffset),
                    getInt16(record + itemRecordLayout::dayOffset),
                    getInt16(record + itemRecordLayout::yearOffset)};
}

// A mark is set when its word is not 0.
inline bool hasPackMark(const unsigned char* record) {
    return getInt16(record + itemRecordLayout::packFlagOffset) != 0;
}
inline bool hasSoldMark(const unsigned char* record) {
    return getInt16(record + itemRecordLayout::soldFlagOffset) != 0;
}
inline bool hasPermanentMark(const unsigned char* record) {
    return getInt16(record + itemRecordLayout::permanentFlagOffset) != 0;
}

// One whole record, or the end of the catalog: a trailing piece shorter than
// a record is no record.
ReadStatus readItemRecord(FileStream& stream, ItemRecord& record);

// The whole records that the stream's buffer holds next, at least one (the
// buffer is filled again when it holds less): they count as read, and stay
// where they lie until the stream is read again. A trailing piece shorter
// than a record is no record: the end. A batch goes on from the one it held
// before: a catalog's first view takes a new batch.
struct RecordBatch {
    const unsigned char* first = nullptr; // record i at first + i * itemRecordSize
    std::size_t count = 0;
    std::int64_t number = 0; // the catalog's record at first, counted from 0
};
ReadStatus viewItemRecords(FileStream& stream, RecordBatch& batch);
