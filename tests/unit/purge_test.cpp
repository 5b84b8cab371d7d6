// The purge in-process: what it does to the counters held in memory, what
// it says became of a catalog, and how it ends when a signal asks it to.
#include "ageing/purge.h"
#include "run/purge_run.h"

#include "purger.h"
#include "seam.h"
#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// Dated 1 January or 31 December 1993.
std::string record(bool old, int pack, int sold) {
    return itemRecord({.month = old ? 1 : 12,
                       .day = old ? 1 : 31,
                       .year = 93,
                       .pack = pack,
                       .sold = sold,
                       .permanent = 0,
                       .fill = 'r'});
}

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
        TempStore store;
        InDirectory inside(store.path());
        ASSERT_TRUE(inside.entered());
        store.write("autos.cat", c.catalog);
        Purger purger;
        StoreHeader& header = purger.program->header;
        header.itemCount = c.itemCount;
        header.soldCount = c.soldCount;
        header.packCount = c.packCount;

        bool removedAny = !c.removedAny;
        EXPECT_TRUE(purger.run(c.request, removedAny));

        EXPECT_EQ(header.itemCount, c.itemAfter);
        EXPECT_EQ(header.soldCount, c.soldAfter);
        EXPECT_EQ(header.packCount, c.packAfter);
        EXPECT_EQ(removedAny, c.removedAny);
        EXPECT_NE(purger.screen().find(c.line), std::string::npos) << purger.screen();
    }
}

TEST(PurgeCounters, StopRequestEndsBeforeTheNextCatalog) {
    TempStore store;
    InDirectory inside(store.path());
    ASSERT_TRUE(inside.entered());
    const std::string catalog = record(true, 0, 0) + record(false, 0, 0);
    store.write("autos.cat", catalog);
    Purger purger;
    purger.program->header.itemCount = 2;
    purger.stop = 1;

    bool removedAny = true;
    EXPECT_FALSE(purger.run({30, false, false}, removedAny));

    EXPECT_FALSE(removedAny);
    EXPECT_EQ(purger.program->header.itemCount, 2);
    EXPECT_EQ(readFile("autos.cat").value_or(""), catalog);
    EXPECT_FALSE(pathExists("autos.bak"));
    EXPECT_FALSE(pathExists("TMP1.$$$"));
}

// What the purge of one catalog says became of it, and the files it leaves.
struct OutcomeCase {
    const char* what;
    void (*plant)(); // the catalog's files, beside autos.cat
    bool stop;
    PurgeStatus status;
    int error;
    std::int32_t kept, deleted;
    bool replaced;
    bool catalogIsNew;  // autos.cat holds the copy, not the old version
    const char* backup; // autos.bak afterwards: "old" (the old version), "directory" or none
};

const std::string oldCatalog = record(true, 1, 0) + record(false, 0, 0) + record(true, 0, 1);
const std::string newCatalog = record(false, 0, 0);

const OutcomeCase outcomeCases[] = {
    {"items removed, the old version becomes the backup",
     [] { ASSERT_TRUE(writeFile("autos.bak", "planted")); }, false, PurgeStatus::done, 0, 1, 2,
     true, true, "old"},
    {"a stop request during the copy", [] {}, true, PurgeStatus::interrupted, 0, 0, 0, false, false,
     ""},
    {"the backup name taken by a directory that cannot go",
     [] {
         std::filesystem::create_directory("autos.bak");
         ASSERT_TRUE(writeFile("autos.bak/inside", "x"));
     },
     false, PurgeStatus::writeFailed, EISDIR, 1, 2, false, false, "directory"},
};

TEST(PurgeCatalog, SaysWhatBecameOfTheCatalog) {
    for (const OutcomeCase& c : outcomeCases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        InDirectory inside(store.path());
        ASSERT_TRUE(inside.entered());
        store.write("autos.cat", oldCatalog);
        c.plant();
        Purger purger;
        purger.stop = c.stop ? 1 : 0;
        purger.program->header.itemCount = 3;

        CatalogOutcome outcome = purger.purgeOne({30, false, false});

        EXPECT_EQ(outcome.status, c.status);
        // The reason in the words the operator reads, on either system.
        EXPECT_STREQ(outcome.error.code == 0 ? "" : fileErrorText(outcome.error),
                     c.error == 0 ? "" : std::strerror(c.error));
        EXPECT_STREQ(outcome.file, "autos.cat");
        EXPECT_EQ(outcome.kept, c.kept);
        EXPECT_EQ(outcome.deleted, c.deleted);
        EXPECT_EQ(outcome.replaced, c.replaced);
        EXPECT_EQ(purger.program->header.itemCount, c.replaced ? 3 - c.deleted : 3);
        EXPECT_EQ(readFile("autos.cat").value_or(""), c.catalogIsNew ? newCatalog : oldCatalog);
        std::string backup = c.backup;
        if (backup == "old") {
            EXPECT_EQ(readFile("autos.bak").value_or(""), oldCatalog);
        } else if (backup == "directory") {
            EXPECT_EQ(readFile("autos.bak/inside").value_or(""), "x");
        } else {
            EXPECT_FALSE(pathExists("autos.bak"));
        }
        EXPECT_FALSE(pathExists("TMP1.$$$"));
        EXPECT_FALSE(isOpen(purger.program->input));
        EXPECT_FALSE(isOpen(purger.program->output));
    }
}

TEST(PurgeCatalog, ACatalogThatCannotBeReadIsReadFailed) {
    struct Case {
        const char* what;
        void (*plant)();
        int error;
    };
    const Case cases[] = {
        {"missing", [] {}, ENOENT},
        {"a directory", [] { std::filesystem::create_directory("autos.cat"); }, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        InDirectory inside(store.path());
        ASSERT_TRUE(inside.entered());
        c.plant();
        Purger purger;
        purger.program->header.itemCount = 3;

        CatalogOutcome outcome = purger.purgeOne({30, false, false});

        EXPECT_EQ(outcome.status, PurgeStatus::readFailed);
        EXPECT_STREQ(fileErrorText(outcome.error), std::strerror(c.error));
        EXPECT_STREQ(outcome.file, "autos.cat");
        EXPECT_FALSE(outcome.replaced);
        EXPECT_EQ(purger.program->header.itemCount, 3);
        EXPECT_FALSE(pathExists("TMP1.$$$"));
    }
}

// Another program appends to the catalog while it is copied (here: when the
// copy is flushed): the copy is given up and the catalog purged again, so
// that the appended record is in the version put in place, and in the backup.
// A catalog that changes on every pass is not replaced at all.
TEST(PurgeCatalog, ACatalogChangedWhileItIsCopiedIsPurgedAgain) {
    const std::string appended = itemRecord({.month = 12, .day = 31, .year = 93, .fill = 'z'});
    for (int changes : {1, catalogAttempts}) {
        SCOPED_TRACE(std::to_string(changes) + " changes");
        TempStore store;
        InDirectory inside(store.path());
        ASSERT_TRUE(inside.entered());
        store.write("autos.cat", oldCatalog);
        Purger purger;
        std::string expected = oldCatalog;
        CatalogOutcome outcome;
        {
            SystemCallSeam seam;
            int made = 0;
            seam.beforeEachCall([&](const SeenCall& call) {
                if (call.kind == seamcall::flush && made < changes) {
                    ++made;
                    expected += appended;
                    ASSERT_TRUE(writeFile("autos.cat", expected));
                }
            });
            outcome = purger.purgeOne({30, false, false});
        }
        if (changes < catalogAttempts) {
            EXPECT_EQ(outcome.status, PurgeStatus::done);
            EXPECT_EQ(outcome.kept, 2);
            EXPECT_EQ(outcome.deleted, 2);
            EXPECT_EQ(readFile("autos.cat").value_or(""), newCatalog + appended);
            EXPECT_EQ(readFile("autos.bak").value_or(""), expected);
        } else {
            EXPECT_EQ(outcome.status, PurgeStatus::writeFailed);
            EXPECT_EQ(outcome.error.failure, FileFailure::keptChanging);
            EXPECT_FALSE(outcome.replaced);
            EXPECT_EQ(readFile("autos.cat").value_or(""), expected);
            EXPECT_FALSE(pathExists("autos.bak"));
        }
        EXPECT_EQ(temporaryNames("."), std::vector<std::string>{});
    }
}

// The first three readings of the clock are on 1 January 1994, the rest on
// 10 January: an item of 5 December 1993 expires (with 30 days) between the
// two passes of a catalog that the list names twice.
std::int64_t clockThatMovesOn() {
    static int readings = 0;
    return ++readings <= 3 ? 757382400 : 757382400 + 9 * 86400;
}

// The second pass of a catalog listed twice removes the item that expired
// meanwhile, and keeps the backup of the first pass: it holds the version
// the run began with.
TEST(PurgeStore, ACatalogListedTwiceKeepsTheBackupOfItsFirstPass) {
    TempStore store;
    InDirectory inside(store.path());
    ASSERT_TRUE(inside.entered());
    const std::string first = record(true, 0, 0);
    const std::string meanwhile = itemRecord({.month = 12, .day = 5, .year = 93, .fill = 'm'});
    const std::string last = record(false, 0, 0);
    store.write("autos.cat", first + meanwhile + last);
    Purger purger;
    purger.program->expiry.clock = clockThatMovesOn;
    std::strcpy(purger.program->catalogs.name[2], "AUTOS");
    std::strcpy(purger.program->catalogs.title[2], "Cars again");
    purger.program->catalogs.count = 2;
    purger.program->header.itemCount = 3;

    bool removedAny = false;
    EXPECT_TRUE(purger.run({30, false, false}, removedAny));

    EXPECT_TRUE(removedAny);
    EXPECT_EQ(readFile("autos.cat").value_or(""), last);
    EXPECT_EQ(readFile("autos.bak").value_or(""), first + meanwhile + last);
    EXPECT_EQ(purger.program->header.itemCount, 1);
    std::string screen = purger.screen();
    EXPECT_NE(screen.find("Cars and Trucks                  2       1"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Cars again                       1       1"), std::string::npos)
        << screen;
}

} // namespace
