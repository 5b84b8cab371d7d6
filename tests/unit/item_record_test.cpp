// The item record: the fields the program reads, and catalog files read and
// written as whole records.
#include "store/header.h"
#include "store/item_record.h"

#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <cstring>
#include <string>

namespace {

// The tests' statement of the layout is the program's.
static_assert(layout::recordSize == itemRecordSize && layout::headerSize == storeHeaderSize);

class ItemRecordFile : public InTempStore {
  protected:
    unsigned char buffer_[100] = {}; // smaller than a record: reads refill
    // Two records and part of a third: views move the part to the start.
    unsigned char viewBuffer_[2 * itemRecordSize + 92] = {};

    void writeCatalogOf(std::size_t size, std::string& bytes);
    std::string recordsRead(bool viewing, ReadStatus& status);
};

// A record whose other bytes differ at every offset.
ItemRecord recordWith(int seed) {
    ItemRecord record{};
    for (std::size_t i = 0; i < itemRecordSize; ++i) {
        record.image[i] = static_cast<unsigned char>(static_cast<std::size_t>(seed) + i * 31);
    }
    return record;
}

std::string bytesOf(const ItemRecord& record) {
    return std::string(reinterpret_cast<const char*>(record.image), itemRecordSize);
}

ItemRecord recordOf(const std::string& bytes) {
    ItemRecord record{};
    std::memcpy(record.image, bytes.data(), sizeof record.image);
    return record;
}

TEST(ItemRecordLayout, DateIsThreeSignedLittleEndianWordsFromOffsetZero) {
    struct Case {
        int month, day, year;
    };
    const Case cases[] = {{1, 1, 93}, {12, 31, 100}, {2, 29, 124}, {0x0102, -1, -32768}};
    for (const Case& c : cases) {
        std::string bytes = bytesOf(recordWith(c.day));
        putWord16(bytes, layout::month, c.month);
        putWord16(bytes, layout::day, c.day);
        putWord16(bytes, layout::year, c.year);
        ItemDate date = itemDate(recordOf(bytes).image);
        EXPECT_EQ(date.month, c.month);
        EXPECT_EQ(date.day, c.day);
        EXPECT_EQ(date.year, c.year);
    }
}

TEST(ItemRecordLayout, AnyNonZeroWordIsAMark) {
    struct Case {
        int pack, sold, permanent;
    };
    const Case cases[] = {
        {1, 256, 0}, {0, 0, 0}, {0x8000, 0, 1}, {0, 0xFFFF, 0x0100}, {2, 0, 0},
    };
    for (const Case& c : cases) {
        for (int fill : {0x00, 0xFF}) { // the bytes around the marks do not count
            std::string bytes(layout::recordSize, static_cast<char>(fill));
            putWord16(bytes, layout::pack, c.pack);
            putWord16(bytes, layout::sold, c.sold);
            putWord16(bytes, layout::permanent, c.permanent);
            ItemRecord record = recordOf(bytes);
            EXPECT_EQ(hasPackMark(record.image), c.pack != 0) << c.pack << " fill " << fill;
            EXPECT_EQ(hasSoldMark(record.image), c.sold != 0) << c.sold << " fill " << fill;
            EXPECT_EQ(hasPermanentMark(record.image), c.permanent != 0)
                << c.permanent << " fill " << fill;
        }
    }
}

// Writes a catalog of size bytes, records of differing bytes cut where the
// size ends; bytes holds them.
void ItemRecordFile::writeCatalogOf(std::size_t size, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; bytes.size() < size; ++i) {
        bytes += bytesOf(recordWith(static_cast<int>(i)));
    }
    bytes.resize(size);
    store().write("autos.cat", bytes);
}

// Catalog sizes around the record size and the buffers' sizes.
const std::size_t catalogSizes[] = {0,
                                    1,
                                    layout::recordSize - 1,
                                    layout::recordSize,
                                    layout::recordSize + 1,
                                    2 * layout::recordSize,
                                    700,
                                    3 * layout::recordSize,
                                    10 * layout::recordSize + 5};

// Reads every record of autos.cat: one at a time through a buffer smaller
// than a record, or (viewing) as the purge does, where they lie in a buffer
// of two records and a part. status: how the reading ended.
std::string ItemRecordFile::recordsRead(bool viewing, ReadStatus& status) {
    FileStream stream{};
    if (viewing) {
        attachBuffer(stream, viewBuffer_, sizeof viewBuffer_);
    } else {
        attachBuffer(stream, buffer_, sizeof buffer_);
    }
    std::string records;
    status = ReadStatus::failed;
    if (failed(openForReading(stream, "autos.cat"))) {
        ADD_FAILURE() << "cannot open autos.cat";
        return records;
    }
    ItemRecord record{};
    RecordBatch batch;
    while (viewing && (status = viewItemRecords(stream, batch)) == ReadStatus::whole) {
        EXPECT_GE(batch.count, 1U);
        EXPECT_EQ(batch.number * static_cast<std::int64_t>(itemRecordSize),
                  static_cast<std::int64_t>(records.size()))
            << "the batch's first record is not numbered as it lies in the catalog";
        records.append(reinterpret_cast<const char*>(batch.first), batch.count * itemRecordSize);
    }
    while (!viewing && (status = readItemRecord(stream, record)) == ReadStatus::whole) {
        records += bytesOf(record);
    }
    EXPECT_TRUE(closeStream(stream));
    return records;
}

// Every whole record once, in order, and never a trailing piece, whichever
// way the catalog is read.
TEST_F(ItemRecordFile, ACatalogHoldsItsWholeRecordsOnly) {
    for (bool viewing : {false, true}) {
        for (std::size_t size : catalogSizes) {
            SCOPED_TRACE(testing::Message() << (viewing ? "viewed, " : "read, ") << size);
            std::string bytes;
            writeCatalogOf(size, bytes);
            ReadStatus status = ReadStatus::whole;
            std::string records = recordsRead(viewing, status);
            EXPECT_EQ(status, ReadStatus::end);
            EXPECT_EQ(records.size(), size / itemRecordSize * itemRecordSize);
            EXPECT_EQ(records, bytes.substr(0, records.size()));
        }
    }
}

TEST_F(ItemRecordFile, RecordsAreWrittenExactlyAsTheyAre) {
    FileStream stream{};
    attachBuffer(stream, buffer_, sizeof buffer_);
    FileTraits traits;
    newFileTraits(traits);
    ASSERT_FALSE(failed(createExclusive(stream, "copy", traits)));
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        ItemRecord record = recordWith(i);
        ASSERT_TRUE(writeBytes(stream, record.image, itemRecordSize));
        expected += bytesOf(record);
    }
    ASSERT_TRUE(finishWriting(stream));
    EXPECT_EQ(readFile("copy").value_or(""), expected);
}

} // namespace
