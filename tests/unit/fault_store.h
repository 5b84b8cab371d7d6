// The in-process fault matrices' run, the POSIX and the Windows one alike:
// the fault store (fault_oracle.h) dated for the in-process clock, and a
// whole run of it in the current directory.
#pragma once

#include "deferred_diagnostics.h"
#include "run/locked_run.h"
#include "run/options.h"
#include "run/program.h"
#include "test_clock.h"

#include "captured_output.h"
#include "fault_oracle.h"
#include "store_layout.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace faultstore {

using namespace faultoracle;

// An item dated that many days before the in-process clock's day, 1 January
// 1994.
inline Item daysBeforeNineteenNinetyFour(int daysAgo) {
    std::tm date{};
    date.tm_year = 94;
    date.tm_mday = 1 - daysAgo;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    EXPECT_NE(std::mktime(&date), -1) << "no date " << daysAgo << " days before 1994";
    Item item;
    item.month = date.tm_mon + 1;
    item.day = date.tm_mday;
    item.year = date.tm_year;
    return item;
}

// The fault store without the long runs of kept records, which only the
// kernel's copies need.
inline const Fixture& fixture() {
    static const Fixture store = faultFixture(daysBeforeNineteenNinetyFour, 0);
    return store;
}

// How a whole run of the store ended.
struct RunEnd {
    int status;
    std::string out;         // standard output
    std::string screen;      // the headless console's screen
    std::string diagnostics; // what it would write to standard error
    bool streamsClosed;      // neither of the program's streams is left open
};

// A whole run of the store in the current directory, as "lotager -C . 30"
// (the directory entered, the store locked) on a headless console, on the
// clock of the in-process runs, its standard output captured.
inline RunEnd runWholeStore(Program& program) {
    program.header = StoreHeader{};
    program.catalogs = CatalogTable{};
    program.expiry = ExpiryCache{};
    program.expiry.clock = inNineteenNinetyFour;
    program.stop = nullptr;
    consoleStartHeadless(program.console);
    char directory[] = "-C";
    char here[] = ".";
    char days[] = "30";
    char* arguments[] = {directory, here, days};
    Options options = parseOptions(3, arguments);
    CapturedOutput output;
    int status = runLocked(program, options);
    static char screen[screenRows * (screenColumns * 3 + 1)];
    std::size_t length = screenText(program.console, screen, sizeof screen);
    std::string diagnostics = deferredDiagnostics(program.diagnostics);
    program.diagnostics = Diagnostics{};
    return {status, output.text(), std::string(screen, length), diagnostics,
            !isOpen(program.input) && !isOpen(program.output)};
}

// Checks that the run ended as the oracle expects, its streams closed.
inline void expectRunEnded(const RunEnd& end, const Expected& expected) {
    EXPECT_EQ(end.status, expected.status) << end.diagnostics;
    EXPECT_EQ(end.out, expected.out);
    EXPECT_EQ(end.screen.find("Cannot open WARELOT.DAT") != std::string::npos,
              expected.headerMessage)
        << end.screen;
    EXPECT_TRUE(end.streamsClosed);
}

} // namespace faultstore
