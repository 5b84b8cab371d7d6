#include "store/item_record.h"

ReadStatus readItemRecord(FileStream& stream, ItemRecord& record) {
    return readBlock(stream, record.image, itemRecordSize);
}

bool writeItemRecord(FileStream& stream, const ItemRecord& record) {
    return writeBlock(stream, record.image, itemRecordSize);
}
