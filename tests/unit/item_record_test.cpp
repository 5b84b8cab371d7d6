// The item record: the fields the program reads, and catalog files read and
// written as whole records.
#include "store/item_record.h"

#include "temp_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

class ItemRecordFile : public InTempStore {
  protected:
    unsigned char buffer_[100] = {}; // smaller than a record: reads refill
};

void put16(unsigned char* bytes, int value) {
    auto bits = static_cast<std::uint16_t>(value);
    bytes[0] = static_cast<unsigned char>(bits & 0xFF);
    bytes[1] = static_cast<unsigned char>(bits >> 8);
}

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

TEST(ItemRecordLayout, DateIsThreeSignedLittleEndianWordsFromOffsetZero) {
    struct Case {
        int month, day, year;
    };
    const Case cases[] = {{1, 1, 93}, {12, 31, 100}, {2, 29, 124}, {0x0102, -1, -32768}};
    for (const Case& c : cases) {
        ItemRecord record = recordWith(c.day);
        put16(record.image + 0, c.month);
        put16(record.image + 2, c.day);
        put16(record.image + 4, c.year);
        ItemDate date = itemDate(record);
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
            ItemRecord record{};
            std::memset(record.image, fill, itemRecordSize);
            put16(record.image + 282, c.pack);
            put16(record.image + 284, c.sold);
            put16(record.image + 286, c.permanent);
            EXPECT_EQ(hasPackMark(record), c.pack != 0) << c.pack << " fill " << fill;
            EXPECT_EQ(hasSoldMark(record), c.sold != 0) << c.sold << " fill " << fill;
            EXPECT_EQ(hasPermanentMark(record), c.permanent != 0)
                << c.permanent << " fill " << fill;
        }
    }
}

TEST_F(ItemRecordFile, ACatalogHoldsItsWholeRecordsOnly) {
    for (std::size_t size : {0UL, 1UL, 303UL, 304UL, 305UL, 608UL, 700UL, 912UL}) {
        std::string bytes;
        for (std::size_t i = 0; bytes.size() < size; ++i) {
            bytes += bytesOf(recordWith(static_cast<int>(i)));
        }
        bytes.resize(size);
        store().write("autos.cat", bytes);

        FileStream stream{};
        attachBuffer(stream, buffer_, sizeof buffer_);
        ASSERT_TRUE(openForReading(stream, "autos.cat"));
        std::string records;
        ItemRecord record{};
        ReadStatus status = ReadStatus::whole;
        while ((status = readItemRecord(stream, record)) == ReadStatus::whole) {
            records += bytesOf(record);
        }
        EXPECT_TRUE(closeStream(stream));
        EXPECT_EQ(status, ReadStatus::end) << size;
        EXPECT_EQ(records.size(), size / itemRecordSize * itemRecordSize) << size;
        EXPECT_EQ(records, bytes.substr(0, records.size())) << size;
    }
}

TEST_F(ItemRecordFile, RecordsAreWrittenExactlyAsTheyAre) {
    FileStream stream{};
    attachBuffer(stream, buffer_, sizeof buffer_);
    ASSERT_TRUE(createExclusive(stream, "copy", 0644));
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        ItemRecord record = recordWith(i);
        ASSERT_TRUE(writeItemRecord(stream, record));
        expected += bytesOf(record);
    }
    ASSERT_TRUE(finishWriting(stream));
    EXPECT_EQ(readFile("copy").value_or(""), expected);
}

} // namespace
