#include "store/item_record.h"

ReadStatus readItemRecord(FileStream& stream, ItemRecord& record) {
    return readBlock(stream, record.image, itemRecordSize);
}

ReadStatus readItemRecordInPlace(FileStream& stream, ItemRecord& record,
                                 const unsigned char*& image) {
    return readBlockInPlace(stream, record.image, itemRecordSize, image);
}

bool writeItemRecord(FileStream& stream, const ItemRecord& record) {
    return writeBlock(stream, record.image, itemRecordSize);
}
