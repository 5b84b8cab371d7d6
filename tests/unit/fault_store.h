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
#include <set>
#include <string>
#include <vector>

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
// (or with undo "lotager -C . --undo"; the directory entered, the store
// locked) on a headless console, on the clock of the in-process runs, its
// standard output captured.
inline RunEnd runWholeStore(Program& program, bool undo = false) {
    program.header = StoreHeader{};
    program.catalogs = CatalogTable{};
    program.expiry = ExpiryCache{};
    program.expiry.clock = inNineteenNinetyFour;
    program.stop = nullptr;
    consoleStartHeadless(program.console);
    char directory[] = "-C";
    char here[] = ".";
    char days[] = "30";
    char undoOption[] = "--undo";
    char* arguments[] = {directory, here, undo ? undoOption : days};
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

// Checks the store after an undo of a complete purge in which one call
// failed: each catalog that lost items holds its old version with the new
// one as its backup (undone), or is as the purge left it, its old version
// the backup (refused, failed, or not reached); those undone come first; no
// temporary is left but the previous backup of a catalog undone (which its
// catalog holds again) when the run named it; the header matches the
// catalogs undone, or with a failure of its own the purge's; the receipt
// names the catalogs undone, or says that the undo did not finish, or,
// with none undone, is still the purge's. A complete run undid them all.
inline void expectStoreAfterAFailedUndo(const TempStore& store, const RunEnd& end) {
    const Fixture& store0 = fixture();
    std::vector<bool> undone;
    bool laterKept = false;
    std::set<std::string> known = {"warelot.dat", "warelot.cat", "lotager.rcp"};
    for (const FixtureCatalog& catalog : store0.catalogs) {
        SCOPED_TRACE("catalog " + catalog.name);
        known.insert(catalog.name + ".cat");
        known.insert(catalog.name + ".bak");
        std::string content = store.read(catalog.name + ".cat");
        bool hasBackup = store.exists(catalog.name + ".bak");
        std::string backup = hasBackup ? store.read(catalog.name + ".bak") : "";
        if (catalog.removedItems() == 0) {
            EXPECT_EQ(content, catalog.oldContent());
            EXPECT_EQ(backup, catalog.backup);
            undone.push_back(false);
            continue;
        }
        bool isUndone = content == catalog.oldContent();
        if (isUndone) {
            EXPECT_EQ(backup, catalog.newContent()) << "undone without its backup";
            EXPECT_FALSE(laterKept) << "undone after one that was not";
        } else {
            EXPECT_EQ(content, catalog.newContent()) << "holds neither version";
            EXPECT_EQ(backup, catalog.oldContent()) << "the purge's backup is lost";
            laterKept = true;
        }
        undone.push_back(isUndone);
    }
    bool any = false;
    bool all = true;
    std::vector<bool> purged;
    for (std::size_t i = 0; i < store0.catalogs.size(); ++i) {
        bool loses = store0.catalogs[i].removedItems() > 0;
        any = any || undone[i];
        all = all && (undone[i] || !loses);
        purged.push_back(loses && !undone[i]);
    }
    std::string header = store.read("warelot.dat");
    EXPECT_TRUE(header == store0.loweredHeader(purged) ||
                (end.status != 0 && header == store0.fullyLoweredHeader()))
        << "a header that matches neither the catalogs nor the purge";
    if (end.status == 0) {
        EXPECT_TRUE(all) << "a complete undo that left catalogs purged";
        EXPECT_EQ(header, store0.header());
    }
    std::string receipt = store.read("lotager.rcp");
    ASSERT_EQ(receipt.size(), receiptLayout::size);
    if (receipt[receiptLayout::state] != receiptLayout::inProgress) {
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < store0.catalogs.size(); ++i) {
            if (any ? undone[i] : purged[i]) {
                expected.push_back(store0.catalogs[i].name + ".cat");
            }
        }
        EXPECT_EQ(receiptFiles(receipt), expected);
    } else {
        EXPECT_NE(end.status, 0) << "a complete undo whose receipt says it did not finish";
    }
    for (const std::string& name : store.names()) {
        if (isTemporaryName(name)) {
            bool named = end.diagnostics.find(name) != std::string::npos;
            bool previous = false;
            for (std::size_t i = 0; i < store0.catalogs.size(); ++i) {
                previous =
                    previous || (undone[i] && store.read(name) == store0.catalogs[i].oldContent());
            }
            EXPECT_TRUE(named && previous) << "left behind: " << name;
        } else {
            EXPECT_EQ(known.count(name), 1U) << "stray file " << name;
        }
    }
    if (end.status != 0) {
        EXPECT_FALSE(end.out.empty() && end.diagnostics.empty()) << "a failure that says nothing";
    }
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
