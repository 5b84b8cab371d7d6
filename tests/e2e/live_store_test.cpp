// The store's own program goes on working while a run purges the store: a
// record it appends to a catalog while the catalog is copied, and what it
// changes in the header while the run is between catalogs, are still there
// after the run, with the counters matching the catalogs. The run is held
// at the chosen moment by the fault injector (it stops itself right after a
// file call), the test does the store program's work, and lets it go on.
#include "program.h"
#include "sample_stores.h"
#include "store_checks.h"
#include "store_layout.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Whether the process is stopped (by a signal), as /proc says.
bool isStopped(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
}

// Starts a purge of 30 days that stops itself right after the nth call of
// the kind; false when the injector is missing (the test is then skipped)
// or the run did not stop there.
bool startHeldRun(const TempStore& store, const std::string& kind, int nth, StartedRun& run) {
    if (!requireLinuxProgram(linuxOnly::injector)) {
        return false;
    }
    if (!requireTool("the fault injector is not built (Linux with glibc only)",
                     faultInjectorBuilt())) {
        return false;
    }
    run = startProgram(store.path(), {"30"}, faultAtCall(kind, nth, "ACTION=stop-after"));
    return reachedWhileRunning(run, [&run] { return isStopped(run.pid); });
}

// What the store's program does when an item is added: the record goes at
// the end of its catalog and the items counter goes up.
const std::string addedItem = itemRecord(itemAged(1, 'n'));

void addItem(const TempStore& store, const std::string& catalog) {
    int fd = open(store.file(catalog).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(writeAll(fd, addedItem));
    close(fd);
    std::string header = store.read("warelot.dat");
    HeaderCounts counts = headerCounts(header);
    store.write("warelot.dat", withCounts(header, counts.items + 1, counts.sold, counts.pack));
}

TEST(LiveStore, ARecordAppendedWhileTheCatalogIsCopiedIsKept) {
    TempStore store;
    store.write("warelot.dat", storeHeader(3, 1, 0));
    store.write("warelot.cat", "autos,Cars\r\n");
    store.write("autos.cat", purgeableRecords());
    StartedRun run;
    // The first write of the run is to the catalog's copy.
    if (!startHeldRun(store, "write", 1, run)) {
        return;
    }
    ASSERT_FALSE(temporaryNames(store.path()).empty()) << "no copy is being written";
    addItem(store, "autos.cat");
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    RunResult result = finishRun(run, 60);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(store.read("autos.cat"), purgedRecords() + addedItem);
    EXPECT_EQ(store.read("autos.bak"), purgeableRecords() + addedItem);
    EXPECT_NE(result.err.find("Cars                             2       2"), std::string::npos)
        << "the report line shows the pass that went in\n"
        << result.err;
    expectCountersMatchCatalogs(store);
    EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
}

TEST(LiveStore, WhatTheHeaderGainsBetweenCatalogsStays) {
    TempStore store;
    std::string header = storeHeader(6, 2, 0);
    store.write("warelot.dat", header);
    store.write("warelot.cat", "autos,Cars\r\nboats,Boats\r\n");
    store.write("autos.cat", purgeableRecords());
    store.write("boats.cat", purgeableRecords());
    StartedRun run;
    // The receipt that says the run is under way takes its name with the
    // first rename; autos has no backup yet: its backup takes its name with
    // the second, its new version with the third.
    if (!startHeldRun(store, "rename", 3, run)) {
        return;
    }
    ASSERT_EQ(store.read("autos.cat"), purgedRecords()) << "not between the catalogs";
    addItem(store, "boats.cat");
    std::string changed = store.read("warelot.dat");
    changed[50] = '!'; // a byte of the store's own, not a counter
    store.write("warelot.dat", changed);
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    RunResult result = finishRun(run, 60);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(store.read("boats.cat"), purgedRecords() + addedItem);
    std::string after = store.read("warelot.dat");
    EXPECT_EQ(after, withCounts(changed, 7 - 4, 2 - 2, 0)) << describeCounts(after);
    expectCountersMatchCatalogs(store);
}

} // namespace
