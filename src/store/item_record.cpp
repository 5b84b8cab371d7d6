#include "store/item_record.h"

#include "store/little_endian.h"

namespace {

constexpr std::size_t monthOffset = 0;
constexpr std::size_t dayOffset = 2;
constexpr std::size_t yearOffset = 4;
constexpr std::size_t packFlagOffset = 282;
constexpr std::size_t soldFlagOffset = 284;
constexpr std::size_t permanentFlagOffset = 286;
static_assert(permanentFlagOffset + 2 + 16 == itemRecordSize);

bool markAt(const ItemRecord& record, std::size_t offset) {
    return getInt16(record.image + offset) != 0;
}

} // namespace

ItemDate itemDate(const ItemRecord& record) {
    return ItemDate{getInt16(record.image + monthOffset), getInt16(record.image + dayOffset),
                    getInt16(record.image + yearOffset)};
}

bool hasPackMark(const ItemRecord& record) {
    return markAt(record, packFlagOffset);
}
bool hasSoldMark(const ItemRecord& record) {
    return markAt(record, soldFlagOffset);
}
bool hasPermanentMark(const ItemRecord& record) {
    return markAt(record, permanentFlagOffset);
}

ReadStatus readItemRecord(FileStream& stream, ItemRecord& record) {
    return readBlock(stream, record.image, itemRecordSize);
}

bool writeItemRecord(FileStream& stream, const ItemRecord& record) {
    return writeBlock(stream, record.image, itemRecordSize);
}
