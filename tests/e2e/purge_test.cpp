// Whole runs of the built program that purge catalogs on real files.
#include "program.h"
#include "store_layout.h"
#include "text.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

Item oldItem(char fill) {
    Item item = itemDaysAgo(40);
    item.fill = fill;
    return item;
}

Item freshItem(char fill) {
    Item item = itemDaysAgo(5);
    item.fill = fill;
    return item;
}

Item marked(Item item, int pack, int sold, int permanent = 0) {
    item.pack = pack;
    item.sold = sold;
    item.permanent = permanent;
    return item;
}

// A catalog's report line as the screen shows it.
std::string reportLine(const char* title, int kept, int deleted) {
    char line[96];
    std::snprintf(line, sizeof line, "                %-30.30s %3d     %3d", title, kept, deleted);
    return line;
}

// The rows of the final screen below the table heading: the report lines.
std::vector<std::string> reportLines(const std::string& screen) {
    std::vector<std::string> rows = splitLines(screen);
    constexpr std::size_t firstReportRow = 8;
    if (rows.size() < firstReportRow - 1) {
        return {};
    }
    return {rows.begin() + (firstReportRow - 1), rows.end()};
}

void expectNoTemporary(const TempStore& store) {
    for (const std::string& name : temporaryNames(store.path())) {
        ADD_FAILURE() << name << " left behind";
    }
}

// The header's own bytes (all but the three counters) stay as they were.
void expectHeaderBytesKept(const std::string& before, const std::string& after) {
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, layout::itemCount), before.substr(0, layout::itemCount));
    EXPECT_EQ(after.substr(layout::countersEnd), before.substr(layout::countersEnd));
}

ino_t inodeOf(const TempStore& store, const std::string& name) {
    struct stat status {};
    EXPECT_EQ(lstat(store.file(name).c_str(), &status), 0) << name;
    return status.st_ino;
}

unsigned modeOf(const TempStore& store, const std::string& name) {
    struct stat status {};
    EXPECT_EQ(lstat(store.file(name).c_str(), &status), 0) << name;
    return static_cast<unsigned>(status.st_mode) & 07777U;
}

// Ten items of which three have expired: one sold, one for packing, one
// with both marks. An expired permanent item and fresh marked items stay.
struct TenItems {
    std::vector<Item> all;
    std::vector<Item> kept;
};

TenItems tenItems() {
    TenItems t;
    t.all = {
        freshItem('a'),
        marked(oldItem('b'), 0, 1),
        freshItem('c'),
        marked(freshItem('d'), 1, 1),
        marked(oldItem('e'), 256, 0),
        freshItem('f'),
        marked(oldItem('g'), 1, 1, 1), // permanent
        freshItem('h'),
        marked(oldItem('i'), 1, -1),
        freshItem('j'),
    };
    for (const Item& item : t.all) {
        if (item.fill != 'b' && item.fill != 'e' && item.fill != 'i') {
            t.kept.push_back(item);
        }
    }
    return t;
}

TEST(Purge, RemovesExpiredItemsAndKeepsTheOldVersionAsBackup) {
    TempStore store;
    TenItems items = tenItems();
    const std::string header = storeHeader(10, 4, 4);
    store.write("warelot.dat", header);
    store.write("warelot.cat", "autos,Cars and Trucks\r\n");
    store.write("autos.cat", records(items.all));
    store.write("autos.bak", "an older backup");
    // Left by a run that crashed: neither is used, followed or removed.
    store.write("tmp1.$$$", "left behind");
    ASSERT_EQ(symlink("elsewhere", store.file("TMP2.$$$").c_str()), 0);

    RunResult run = runProgram(store.path(), {"30"});

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(store.read("autos.cat"), records(items.kept)); // old order kept
    EXPECT_EQ(store.read("autos.bak"), records(items.all));
    const std::string written = store.read("warelot.dat");
    EXPECT_EQ(headerCounts(written).items, 7);
    EXPECT_EQ(headerCounts(written).sold, 2); // sold: 'b' and 'i'
    EXPECT_EQ(headerCounts(written).pack, 2); // pack: 'e' and 'i'
    expectHeaderBytesKept(header, written);
    EXPECT_EQ(reportLines(run.err), std::vector<std::string>{reportLine("Cars and Trucks", 7, 3)})
        << run.err;
    EXPECT_EQ(store.read("tmp1.$$$"), "left behind");
    EXPECT_EQ(store.names(),
              (std::vector<std::string>{"TMP2.$$$", "autos.bak", "autos.cat", "lotager.rcp",
                                        "tmp1.$$$", "warelot.cat", "warelot.dat"}));
}

struct VariantCase {
    const char* what;
    std::vector<std::string> arguments;
    std::string catalog;
    const char* backup; // an existing backup, or nullptr
    std::string rewritten;
    bool backupIsOldCatalog; // else the existing backup (or none) stays
    int kept;
    int deleted;
};

TEST(Purge, CatalogVariants) {
    const std::string twoFresh = records({freshItem('a'), freshItem('b')});
    const std::string piece(92, 'z'); // 2 records and 92 bytes: 700 bytes
    const std::string markedOld =
        records({marked(oldItem('a'), 1, 1), marked(oldItem('b'), 1, 0), oldItem('c')});
    const VariantCase cases[] = {
        {"nothing removed: identical copy, old backup untouched",
         {"30"},
         twoFresh,
         "backup of an earlier run",
         twoFresh,
         false,
         2,
         0},
        {"an empty catalog stays empty", {"30"}, "", nullptr, "", false, 0, 0},
        {"a trailing piece is dropped", {"30"}, twoFresh + piece, nullptr, twoFresh, false, 2, 0},
        {"a trailing piece stays in the backup",
         {"30"},
         records({oldItem('a'), freshItem('b')}) + piece,
         nullptr,
         records({freshItem('b')}),
         true,
         1,
         1},
        {"day count 0 without a keyword removes nothing",
         {"0"},
         markedOld,
         "earlier",
         markedOld,
         false,
         3,
         0},
        {"day count 0 with PACK removes the packing items whatever their age",
         {"0", "pack"},
         markedOld,
         nullptr,
         records({oldItem('c')}),
         true,
         1,
         2},
        {"a negative day count removes nothing",
         {"-30", "SOLD", "PACK"},
         markedOld,
         nullptr,
         markedOld,
         false,
         3,
         0},
    };
    for (const VariantCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        const std::string header = storeHeader(100, 50, 50);
        store.write("warelot.dat", header);
        store.write("warelot.cat", "autos,Cars and Trucks\r\n");
        store.write("autos.cat", c.catalog);
        if (c.backup != nullptr) {
            store.write("autos.bak", c.backup);
        }

        RunResult run = runProgram(store.path(), c.arguments);

        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(store.read("autos.cat"), c.rewritten);
        if (c.backupIsOldCatalog) {
            EXPECT_EQ(store.read("autos.bak"), c.catalog);
        } else if (c.backup != nullptr) {
            EXPECT_EQ(store.read("autos.bak"), c.backup);
        } else {
            EXPECT_FALSE(store.exists("autos.bak"));
        }
        EXPECT_EQ(headerCounts(store.read("warelot.dat")).items, 100 - c.deleted);
        EXPECT_EQ(reportLines(run.err),
                  std::vector<std::string>{reportLine("Cars and Trucks", c.kept, c.deleted)})
            << run.err;
        expectNoTemporary(store);
    }
}

TEST(Purge, SecondRunRemovesNothingMore) {
    TempStore store;
    TenItems items = tenItems();
    store.write("warelot.dat", storeHeader(10, 4, 4));
    store.write("warelot.cat", "autos,Cars and Trucks\r\n");
    store.write("autos.cat", records(items.all));

    RunResult first = runProgram(store.path(), {"30"});
    ASSERT_EQ(first.status, 0);
    const std::string headerAfterFirst = store.read("warelot.dat");
    RunResult second = runProgram(store.path(), {"30"});

    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(store.read("autos.cat"), records(items.kept));
    EXPECT_EQ(store.read("autos.bak"), records(items.all)); // the first run's backup
    EXPECT_EQ(store.read("warelot.dat"), headerAfterFirst);
    EXPECT_EQ(reportLines(second.err),
              std::vector<std::string>{reportLine("Cars and Trucks", 7, 0)});
}

TEST(Purge, UpperCaseStoreFiles) {
    TempStore store;
    TenItems items = tenItems();
    store.write("WARELOT.DAT", storeHeader(12, 4, 5));
    store.write("WARELOT.CAT", "autos,Cars and Trucks\r\nPcs,Computers\r\n");
    store.write("AUTOS.CAT", records(items.all));
    store.write("AUTOS.BAK", "an older backup");
    store.write("PCS.CAT", records({freshItem('p'), freshItem('q')}));

    RunResult run = runProgram(store.path(), {"30"});

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(store.read("AUTOS.CAT"), records(items.kept));
    EXPECT_EQ(store.read("AUTOS.BAK"), records(items.all));
    EXPECT_EQ(store.read("PCS.CAT"), records({freshItem('p'), freshItem('q')}));
    EXPECT_EQ(headerCounts(store.read("WARELOT.DAT")).items, 9);
    // The files keep their spelling: no second set in lower case.
    EXPECT_EQ(store.names(),
              (std::vector<std::string>{"AUTOS.BAK", "AUTOS.CAT", "PCS.CAT", "WARELOT.CAT",
                                        "WARELOT.DAT", "lotager.rcp"}));
    EXPECT_EQ(reportLines(run.err), (std::vector<std::string>{reportLine("Cars and Trucks", 7, 3),
                                                              reportLine("Computers", 2, 0)}));
}

// The run ends at the second of three catalogs. The first lost three items
// and stays rewritten, with the header saved to match it; the third is not
// touched.
struct EarlyEndCase {
    const char* what;
    void (*spoil)(const TempStore& store, const std::string& pcs);
    const char* message;
    bool pcsStays; // pcs.cat holds its own records, untouched
};

TEST(Purge, EarlyEndKeepsRewrittenCatalogsAndTheirCounts) {
    const EarlyEndCase cases[] = {
        {"catalog file missing", [](const TempStore&, const std::string&) {},
         "error opening pcs.cat\r\n", false},
        {"catalog file is a directory",
         [](const TempStore& store, const std::string&) {
             ASSERT_EQ(mkdir(store.file("pcs.cat").c_str(), 0755), 0);
         },
         "error opening pcs.cat\r\n", false},
        {"the old backup cannot be removed",
         [](const TempStore& store, const std::string& pcs) {
             store.write("pcs.cat", pcs);
             ASSERT_EQ(mkdir(store.file("pcs.bak").c_str(), 0755), 0);
             store.write("pcs.bak/keep", "x");
         },
         "error writing pcs.cat\r\n", true},
    };
    for (const EarlyEndCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        TenItems items = tenItems();
        const std::string pcs = records({oldItem('p'), freshItem('q')});
        const std::string games = records({oldItem('g'), freshItem('h')});
        const std::string header = storeHeader(16, 4, 4);
        store.write("warelot.dat", header);
        store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\ngames,Games\r\n");
        store.write("autos.cat", records(items.all));
        store.write("games.cat", games);
        c.spoil(store, pcs);

        RunResult run = runProgram(store.path(), {"30"});

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.message);
        EXPECT_EQ(store.read("autos.cat"), records(items.kept));
        EXPECT_EQ(store.read("autos.bak"), records(items.all));
        const std::string written = store.read("warelot.dat");
        EXPECT_EQ(headerCounts(written).items, 13); // autos' three only
        EXPECT_EQ(headerCounts(written).sold, 2);
        EXPECT_EQ(headerCounts(written).pack, 2);
        expectHeaderBytesKept(header, written);
        if (c.pcsStays) {
            EXPECT_EQ(store.read("pcs.cat"), pcs);
        }
        EXPECT_EQ(store.read("games.cat"), games);
        EXPECT_FALSE(store.exists("games.bak"));
        // The screen shows the catalogs done; standard output is redirected,
        // so the message is not on it.
        EXPECT_EQ(reportLines(splitErrorOutput(run.err).screen),
                  std::vector<std::string>{reportLine("Cars and Trucks", 7, 3)})
            << run.err;
        expectNoTemporary(store);
    }
}

TEST(Purge, EarlyEndWithNothingRemovedLeavesTheHeaderUntouched) {
    TempStore store;
    const std::string header = storeHeader(4, 0, 0);
    store.write("warelot.dat", header);
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\n");
    store.write("autos.cat", records({freshItem('a'), freshItem('b')}));
    const ino_t before = inodeOf(store, "warelot.dat");

    RunResult run = runProgram(store.path(), {"30"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "error opening pcs.cat\r\n");
    EXPECT_EQ(store.read("warelot.dat"), header);
    EXPECT_EQ(inodeOf(store, "warelot.dat"), before); // not even rewritten
    expectNoTemporary(store);
}

TEST(Purge, TypicalRunOfTwoCatalogs) {
    TempStore store;
    TenItems items = tenItems();
    const std::string pcs = records({freshItem('p'), marked(freshItem('q'), 1, 1), freshItem('r'),
                                     marked(oldItem('s'), 0, 0, 1)});
    const std::string header = storeHeader(14, 5, 5);
    store.write("warelot.dat", header);
    // The second title has 34 characters; the report shows its first 30.
    store.write("warelot.cat",
                "autos,Cars and Trucks\r\npcs,Computers, Printers and Peripheral\r\n");
    store.write("autos.cat", records(items.all));
    store.write("pcs.cat", pcs);

    RunResult run = runProgram(store.path(), {"30"});

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(store.read("autos.cat"), records(items.kept));
    EXPECT_EQ(store.read("autos.bak"), records(items.all));
    EXPECT_EQ(store.read("pcs.cat"), pcs);
    EXPECT_FALSE(store.exists("pcs.bak"));
    const std::string written = store.read("warelot.dat");
    EXPECT_EQ(headerCounts(written).items, 11);
    EXPECT_EQ(headerCounts(written).sold, 3);
    EXPECT_EQ(headerCounts(written).pack, 3);
    expectHeaderBytesKept(header, written);
    EXPECT_NE(run.err.find("\n                       Deleting items older than 30 days\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(
        reportLines(run.err),
        (std::vector<std::string>{reportLine("Cars and Trucks", 7, 3),
                                  "                Computers, Printers and Periph   4       0"}))
        << run.err;
    expectNoTemporary(store);
}

TEST(Purge, CatalogOfMoreThan32767ItemsShowsItsTrueCounts) {
    TempStore store;
    constexpr int half = 35000;
    std::string catalog;
    catalog.reserve(2 * half * layout::recordSize);
    const std::string old = itemRecord(oldItem('o'));
    const std::string fresh = itemRecord(freshItem('f'));
    for (int i = 0; i < half; ++i) {
        catalog += old;
        catalog += fresh;
    }
    store.write("warelot.dat", storeHeader(2 * half, 0, 0)); // wrapped to 16 bits
    store.write("warelot.cat", "big,Big Catalog\r\n");
    store.write("big.cat", catalog);
    catalog.clear();

    RunResult run = runProgram(store.path(), {"30"});

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(reportLines(run.err), std::vector<std::string>{reportLine("Big Catalog", half, half)})
        << run.err;
    const std::string kept = store.read("big.cat");
    EXPECT_EQ(kept.size(), half * layout::recordSize);
    EXPECT_EQ(kept.substr(0, layout::recordSize), fresh);
    EXPECT_EQ(kept.substr(kept.size() - layout::recordSize), fresh);
    EXPECT_EQ(headerCounts(store.read("warelot.dat")).items, static_cast<std::int16_t>(half));
}

TEST(Purge, NewCatalogHasTheOldOnesPermissionBits) {
    if (!requireLinuxProgram(linuxOnly::permissions)) {
        return;
    }
    struct ModeCase {
        const char* what;
        unsigned mode;
        std::string catalog;
    };
    const ModeCase cases[] = {
        {"items removed", 0640, records({oldItem('a'), freshItem('b')})},
        {"nothing removed", 0604, records({freshItem('b')})},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        store.write("warelot.dat", storeHeader(2, 0, 0));
        store.write("warelot.cat", "autos,Cars and Trucks\r\n");
        store.write("autos.cat", c.catalog);
        ASSERT_EQ(chmod(store.file("autos.cat").c_str(), c.mode), 0);

        RunResult run = runProgram(store.path(), {"30"});

        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(modeOf(store, "autos.cat"), c.mode);
        expectNoTemporary(store);
    }
}

} // namespace
