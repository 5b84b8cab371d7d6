// A catalog file "<name>.cat": a plain sequence of 304-byte item records.
#pragma once

#include "store/files.h"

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

ItemDate itemDate(const ItemRecord& record);
bool hasPackMark(const ItemRecord& record);
bool hasSoldMark(const ItemRecord& record);
bool hasPermanentMark(const ItemRecord& record);

// One whole record, or the end of the catalog: a trailing piece shorter than
// a record is no record.
ReadStatus readItemRecord(FileStream& stream, ItemRecord& record);
bool writeItemRecord(FileStream& stream, const ItemRecord& record);
