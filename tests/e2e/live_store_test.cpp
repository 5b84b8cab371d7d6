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

// Starts a purge of 30 days that stops itself right after the nth call of
// the kind; false when the injector is missing (the test is then skipped)
// or the run did not stop there.
bool startHeldRun(const TempStore& store, const std::string& kind, int nth, StartedRun& run) {
    if (!requireFaultInjector("the run cannot be held at the moment")) {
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

// The store's program opened the catalog (to append an item) just before
// the new version took its name, and writes the record just after: the
// record reaches the old version, and the run adds it to the new one (and
// to a copied backup; a linked backup is the old version), and --undo can
// still put the old version back. Where the catalog ended in a record
// begun, the new version takes that record whole once it is finished. The run stops
// after the old version got the backup name (the second rename: the first
// is the receipt's, which says the run is under way) and after the new
// version took the catalog's (the third), on both paths.
TEST(LiveStore, ARecordAppendedInTheInstantOfTheRenameIsKept) {
    if (!requireFaultInjector("the run cannot be held at the moment")) {
        return;
    }
    // What the catalog ends in when the run reads it, and what the store's
    // program writes in the instant of the rename: a record, or the rest
    // of the record it was writing when the run read the catalog and one
    // more.
    struct Case {
        const char* what;
        std::string begun;
        std::string written;
    };
    const Case cases[] = {
        {"a record", "", addedItem},
        {"a record finished and one more", addedItem.substr(0, 100),
         addedItem.substr(100) + addedItem},
    };
    for (const Case& c : cases) {
        for (bool copied : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (copied ? ", copied backup" : ", linked backup"));
            TempStore store;
            store.write("warelot.dat", storeHeader(3, 1, 0));
            store.write("warelot.cat", "autos,Cars\r\n");
            store.write("autos.cat", purgeableRecords() + c.begun);
            RunOptions options = faultAtCall("rename", 2, "ACTION=stop-after");
            options.environment.emplace_back("FAULTINJECT_STOP_AGAIN=rename 3");
            if (copied) {
                options.environment.emplace_back("FAULTINJECT_NOLINK=EPERM");
            }
            StartedRun run = startProgram(store.path(), {"30"}, options);
            ASSERT_TRUE(stoppedItself(run.pid));
            int fd = open(store.file("autos.cat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            ASSERT_EQ(kill(run.pid, SIGCONT), 0);
            ASSERT_TRUE(stoppedItself(run.pid));
            ASSERT_EQ(store.read("autos.cat"), purgedRecords()) << "not right after the rename";
            EXPECT_TRUE(writeAll(fd, c.written));
            close(fd);
            ASSERT_EQ(kill(run.pid, SIGCONT), 0);
            RunResult result = finishRun(run, 60);

            const std::string appended = c.begun + c.written; // whole records
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(store.read("autos.cat"), purgedRecords() + appended);
            EXPECT_EQ(store.read("autos.bak"), purgeableRecords() + appended);
            EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
            // The receipt names both versions with the records: they come
            // back after the old ones.
            RunResult undo = runProgram(store.path(), {"--undo"});
            EXPECT_EQ(undo.status, 0) << undo.err;
            EXPECT_EQ(store.read("autos.cat"), purgeableRecords() + appended);
        }
    }
}

// An undo puts back a version that ends in a piece shorter than a record:
// a record that the store's program appends in the instant of the undo's
// rename stays in the old version, now the backup, rather than after the
// piece, where it would not line up; the run says so.
TEST(LiveStore, ARecordAppendedAsAnUndoPutsBackAPieceStaysInTheBackup) {
    if (!requireFaultInjector("the run cannot be held at the moment")) {
        return;
    }
    TempStore store;
    store.write("warelot.dat", storeHeader(3, 1, 0));
    store.write("warelot.cat", "autos,Cars\r\n");
    const std::string begun = addedItem.substr(0, 100);
    store.write("autos.cat", purgeableRecords() + begun);
    ASSERT_EQ(runProgram(store.path(), {"30"}).status, 0);
    // Renames: the receipt under way, the previous backup set aside, the
    // old version to the backup name, the new version to the catalog's.
    RunOptions options = faultAtCall("rename", 4, "ACTION=stop-after");
    StartedRun run = startProgram(store.path(), {"--undo"}, options);
    int fd = open(store.file("autos.cat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ASSERT_TRUE(stoppedItself(run.pid));
    ASSERT_EQ(store.read("autos.cat"), purgeableRecords() + begun) << "not right after the rename";
    EXPECT_TRUE(writeAll(fd, addedItem));
    close(fd);
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    RunResult result = finishRun(run, 60);

    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("lotager: autos.cat: undone, but what was written to it in the "
                              "instant of the undo is in autos.bak alone"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(store.read("autos.cat"), purgeableRecords() + begun);
    EXPECT_EQ(store.read("autos.bak"), purgedRecords() + addedItem);
    EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
}

// The store's program rewrites the header in place (as it does when an
// item is added) through a handle it opened before the run replaced the
// header, and writes right after the new header took the name: the update
// reached the old header, and the run writes it again onto the new one.
TEST(LiveStore, AHeaderUpdateInTheInstantOfTheRenameIsKept) {
    if (!requireFaultInjector("the run cannot be held at the moment")) {
        return;
    }
    TempStore store;
    std::string header = storeHeader(3, 1, 0);
    store.write("warelot.dat", header);
    store.write("warelot.cat", "autos,Cars\r\n");
    store.write("autos.cat", purgeableRecords());
    // The receipt under way takes one rename, the catalog's backup and new
    // version two, the header one.
    RunOptions options = faultAtCall("rename", 3, "ACTION=stop-after");
    options.environment.emplace_back("FAULTINJECT_STOP_AGAIN=rename 4");
    StartedRun run = startProgram(store.path(), {"30"}, options);
    ASSERT_TRUE(stoppedItself(run.pid));
    int fd = open(store.file("warelot.dat").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    ASSERT_TRUE(stoppedItself(run.pid));
    ASSERT_NE(store.read("warelot.dat"), header) << "not right after the header's rename";
    std::string updated = withCounts(header, 4, 1, 0);
    updated[50] = '!'; // a byte of the store's own, not a counter
    EXPECT_EQ(pwrite(fd, updated.data(), updated.size(), 0), static_cast<ssize_t>(updated.size()));
    close(fd);
    ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    RunResult result = finishRun(run, 60);

    EXPECT_EQ(result.status, 0) << result.err;
    std::string after = store.read("warelot.dat");
    EXPECT_EQ(after, withCounts(updated, 4 - 2, 1 - 1, 0)) << describeCounts(after);
    EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
}

} // namespace
