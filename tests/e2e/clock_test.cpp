// Whole runs with the program's clock pinned from outside by libfaketime:
// the boundary second of the expiry test, as the built program sees it.
#include "program.h"
#include "store_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LOTAGER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOTAGER_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

constexpr const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

struct ClockCase {
    const char* zone;
    const char* now; // local time, frozen for the whole run
    Item item;
    const char* days;
    bool removed;
};

Item dated(int year, int month, int day) {
    Item item;
    item.year = year - 1900;
    item.month = month;
    item.day = day;
    return item;
}

TEST(PinnedClock, ItemExpiresAtTheFirstSecondOfItsDay) {
    if (!requireTool("libfaketime is not installed (package libfaketime): the clock of the "
                     "built program cannot be pinned",
                     *faketimeLibrary() != '\0')) {
        return;
    }
#ifdef LOTAGER_ADDRESS_SANITIZER
    // The sanitizer's allocator reads the clock while the C++ runtime starts,
    // before libfaketime has looked up the real clock_gettime; the look-up
    // allocates again and the program hangs on the allocator's lock.
    GTEST_SKIP() << "libfaketime deadlocks in AddressSanitizer's allocator at start-up; the "
                    "pinned clock runs in the build without sanitizers";
#endif
    const ClockCase cases[] = {
        // 10 March 1993 + 5 days: expired from 15 March 00:00:01 on.
        {"UTC", "1993-03-14 23:59:59", dated(1993, 3, 10), "5", false},
        {"UTC", "1993-03-15 00:00:00", dated(1993, 3, 10), "5", false},
        {"UTC", "1993-03-15 00:00:01", dated(1993, 3, 10), "5", true},
        // The same second in local time on a day of summer time.
        {berlin, "2024-04-01 00:00:00", dated(2024, 3, 27), "5", false},
        {berlin, "2024-04-01 00:00:01", dated(2024, 3, 27), "5", true},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << " " << c.now);
        TempStore store;
        store.write("warelot.dat", storeHeader(1, 0, 0));
        store.write("warelot.cat", "autos,Cars and Trucks\r\n");
        const std::string catalog = itemRecord(c.item);
        store.write("autos.cat", catalog);

        RunOptions options;
        options.fakeTime = true;
        // Without the "@" the clock stands still, so the second cannot pass
        // while the run takes its time.
        options.environment = {std::string("FAKETIME=") + c.now, std::string("TZ=") + c.zone};
        RunResult run = runProgram(store.path(), {c.days}, options);

        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(store.read("autos.cat"), c.removed ? "" : catalog);
        EXPECT_EQ(store.exists("autos.bak"), c.removed);
        EXPECT_EQ(headerCounts(store.read("warelot.dat")).items, c.removed ? 0 : 1);
        EXPECT_NE(run.err.find(c.removed ? "Cars and Trucks                  0       1"
                                         : "Cars and Trucks                  1       0"),
                  std::string::npos)
            << run.err;
    }
}

} // namespace
