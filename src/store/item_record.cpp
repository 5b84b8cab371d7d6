#include "store/item_record.h"

ReadStatus readItemRecord(FileStream& stream, ItemRecord& record) {
    return readBytes(stream, record.image, itemRecordSize);
}

ReadStatus viewItemRecords(FileStream& stream, RecordBatch& batch) {
    batch.number += static_cast<std::int64_t>(batch.count);
    std::size_t count = 0;
    ReadStatus status = viewUnits(stream, itemRecordSize, batch.first, count);
    batch.count = status == ReadStatus::whole ? count : 0;
    return status;
}
