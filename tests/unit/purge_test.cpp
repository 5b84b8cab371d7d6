// The purge in-process: what it does to the counters held in memory, and
// how it ends when a signal asks it to.
#include "ageing/purge.h"

#include "temp_directory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::int64_t inNineteenNinetyFour() {
    return 757382400; // 1 January 1994 00:00:00 UTC
}

bool entryExists(const char* name) {
    return access(name, F_OK) == 0;
}

std::string record(bool old, int pack, int sold) {
    std::string bytes(itemRecordSize, 'r');
    auto put = [&bytes](std::size_t offset, int value) {
        auto bits = static_cast<std::uint16_t>(value);
        bytes[offset] = static_cast<char>(bits & 0xFF);
        bytes[offset + 1] = static_cast<char>(bits >> 8);
    };
    put(0, old ? 1 : 12); // 1 January or 31 December 1993
    put(2, old ? 1 : 31);
    put(4, 93);
    put(282, pack);
    put(284, sold);
    put(286, 0);
    return bytes;
}

// What the program keeps for a purge, on a headless console.
struct Purger {
    ItemRecord record{};
    FileStream input;
    FileStream output;
    unsigned char inputBuffer[4096] = {};
    unsigned char outputBuffer[4096] = {};
    ExpiryCache expiry;
    Console console;
    CatalogTable table;
    StoreHeader header;
    volatile std::sig_atomic_t stop = 0;

    Purger() {
        attachBuffer(input, inputBuffer, sizeof inputBuffer);
        attachBuffer(output, outputBuffer, sizeof outputBuffer);
        expiry.clock = inNineteenNinetyFour;
        consoleStartHeadless(console);
        std::strcpy(table.name[1], "autos");
        std::strcpy(table.title[1], "Cars and Trucks");
        table.count = 1;
    }

    PurgeStatus run(const PurgeRequest& request, bool& removedAny) {
        PurgeWork work{&record, &input, &output, &expiry, &stop};
        return purgeCatalogs(request, table, header, console, work, removedAny);
    }

    std::string screen() const {
        static char text[25 * 241];
        std::size_t length = screenText(console, text, sizeof text);
        return {text, length};
    }
};

struct CounterCase {
    const char* what;
    std::int16_t itemCount, soldCount, packCount; // before
    std::string catalog;
    PurgeRequest request;
    std::int16_t itemAfter, soldAfter, packAfter;
    bool removedAny;
    const char* line;
};

TEST(PurgeCounters, LowerTheHeaderIn16Bits) {
    const CounterCase cases[] = {
        {"both marks lower both counters, from 0 to -1",
         0,
         0,
         0,
         record(true, 1, 1) + record(false, 1, 1),
         {30, false, false},
         -1,
         -1,
         -1,
         true,
         "Cars and Trucks                  1       1"},
        {"the lowest counter wraps to the highest",
         INT16_MIN,
         INT16_MIN,
         INT16_MIN,
         record(true, 0, 7) + record(true, 0, 0),
         {30, false, false},
         INT16_MAX - 1,
         INT16_MAX,
         INT16_MIN,
         true,
         "Cars and Trucks                  0       2"},
        {"nothing removed leaves the counters",
         5,
         3,
         2,
         record(false, 1, 1) + record(true, 0, 0),
         {30, true, true},
         5,
         3,
         2,
         false,
         "Cars and Trucks                  2       0"},
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory directory;
        ASSERT_TRUE(directory.entered());
        putFile("autos.cat", c.catalog);
        Purger purger;
        purger.header.itemCount = c.itemCount;
        purger.header.soldCount = c.soldCount;
        purger.header.packCount = c.packCount;

        bool removedAny = !c.removedAny;
        EXPECT_EQ(purger.run(c.request, removedAny), PurgeStatus::done);

        EXPECT_EQ(purger.header.itemCount, c.itemAfter);
        EXPECT_EQ(purger.header.soldCount, c.soldAfter);
        EXPECT_EQ(purger.header.packCount, c.packAfter);
        EXPECT_EQ(removedAny, c.removedAny);
        EXPECT_NE(purger.screen().find(c.line), std::string::npos) << purger.screen();
    }
}

TEST(PurgeCounters, StopRequestEndsBeforeTheNextCatalog) {
    TempDirectory directory;
    ASSERT_TRUE(directory.entered());
    const std::string catalog = record(true, 0, 0) + record(false, 0, 0);
    putFile("autos.cat", catalog);
    Purger purger;
    purger.header.itemCount = 2;
    purger.stop = 1;

    bool removedAny = true;
    EXPECT_EQ(purger.run({30, false, false}, removedAny), PurgeStatus::interrupted);

    EXPECT_FALSE(removedAny);
    EXPECT_EQ(purger.header.itemCount, 2);
    EXPECT_EQ(fileBytes("autos.cat"), catalog);
    EXPECT_FALSE(entryExists("autos.bak"));
    EXPECT_FALSE(entryExists("TMP1.$$$"));
}

} // namespace
