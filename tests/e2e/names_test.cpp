// Store names are DOS names: a name matches every entry that is equal to it
// without regard to case, and no spelling is preferred. Two or more matches
// make the name ambiguous: the run stops at that file before touching it.
// Two list lines that name one catalog, in any case, purge it twice.
#include "program.h"
#include "store_layout.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Three items of which a run with the day count 30 removes two.
std::string purgeable(char fill) {
    Item old = itemDaysAgo(60);
    old.fill = fill;
    Item older = itemDaysAgo(45);
    older.sold = 1;
    older.fill = static_cast<char>(fill + 1);
    Item recent = itemDaysAgo(3);
    recent.fill = static_cast<char>(fill + 2);
    return records({old, recent, older});
}

std::string kept(char fill) {
    Item recent = itemDaysAgo(3);
    recent.fill = static_cast<char>(fill + 2);
    return records({recent});
}

struct AmbiguousCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files; // besides the header
    std::string out;                                        // standard output
    std::string diagnostic;                                 // the reason on standard error
};

TEST(CaseVariantNames, AmbiguousCatalogOrBackupStopsTheRunBeforeItIsTouched) {
    const AmbiguousCase cases[] = {
        {"two catalogs that differ only in case, both listed",
         {{"warelot.cat", "cat01,First\r\nCAT01,Second\r\n"},
          {"cat01.cat", purgeable('a')},
          {"CAT01.cat", purgeable('k')}},
         "error opening cat01.cat\r\n",
         "lotager: cat01.cat: several files match this name"},
        {"the exact spelling among them",
         {{"warelot.cat", "autos,Cars\r\n"},
          {"autos.cat", purgeable('a')},
          {"Autos.cat", purgeable('k')}},
         "error opening autos.cat\r\n",
         "lotager: autos.cat: several files match this name"},
        {"two backups that differ only in case",
         {{"warelot.cat", "autos,Cars\r\n"},
          {"autos.cat", purgeable('a')},
          {"autos.bak", "one backup"},
          {"AUTOS.BAK", "another backup"}},
         "error opening autos.cat\r\n",
         "lotager: autos.bak: several files match this name"},
        {"two backups, nothing to remove",
         {{"warelot.cat", "autos,Cars\r\n"},
          {"autos.cat", kept('a')},
          {"autos.bak", "one backup"},
          {"Autos.Bak", "another backup"}},
         "error opening autos.cat\r\n",
         "lotager: autos.bak: several files match this name"},
    };
    for (const AmbiguousCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        store.write("warelot.dat", storeHeader(6, 2, 0));
        for (const auto& [name, bytes] : c.files) {
            store.write(name, bytes);
        }
        ageEntries(store.path());
        Snapshot before = snapshot(store.path());

        RunResult run = runProgram(store.path(), {"30"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        ErrorOutput err = splitErrorOutput(run.err);
        const std::string& screen = err.screen;
        EXPECT_EQ(err.diagnostics, std::vector<std::string>{c.diagnostic}) << run.err;
        // The screen is the title block alone: no report line, no reason.
        EXPECT_NE(screen.find("Deleting items older than 30 days"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("lotager:"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("First"), std::string::npos) << screen;
        EXPECT_EQ(snapshot(store.path()), before) << "a file was changed";
    }
}

TEST(CaseVariantNames, CatalogsBeforeTheAmbiguousOneAreDoneAndCounted) {
    TempStore store;
    store.write("warelot.dat", storeHeader(6, 2, 0));
    store.write("warelot.cat", "autos,Cars\r\npcs,Computers\r\n");
    store.write("autos.cat", purgeable('a'));
    store.write("pcs.cat", purgeable('k'));
    store.write("PCS.cat", purgeable('u'));
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "error opening pcs.cat\r\n");
    EXPECT_EQ(splitErrorOutput(run.err).diagnostics,
              std::vector<std::string>{"lotager: pcs.cat: several files match this name"})
        << run.err;
    EXPECT_EQ(store.read("autos.cat"), kept('a'));
    EXPECT_EQ(store.read("autos.bak"), purgeable('a'));
    EXPECT_EQ(store.read("pcs.cat"), purgeable('k'));
    EXPECT_EQ(store.read("PCS.cat"), purgeable('u'));
    std::string header = store.read("warelot.dat");
    EXPECT_EQ(header, storeHeader(4, 1, 0)) << describeCounts(header);
    EXPECT_TRUE(temporaryNames(store.path()).empty());
}

TEST(CaseVariantNames, AmbiguousHeaderOrListIsUnreadable) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string err; // the whole of standard error
    };
    const Case cases[] = {
        {"two headers, one spelled exactly",
         {{"warelot.dat", storeHeader(3, 1, 0)},
          {"WARELOT.DAT", storeHeader(3, 1, 0)},
          {"warelot.cat", "autos,Cars\r\n"}},
         "\n     Cannot open WARELOT.DAT\n"},
        {"two lists, one spelled exactly",
         {{"warelot.dat", storeHeader(3, 1, 0)},
          {"warelot.cat", "autos,Cars\r\n"},
          {"Warelot.Cat", "autos,Cars\r\n"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        for (const auto& [name, bytes] : c.files) {
            store.write(name, bytes);
        }
        store.write("autos.cat", purgeable('a'));
        ageEntries(store.path());
        Snapshot before = snapshot(store.path());
        RunResult run = runProgram(store.path(), {"30"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        if (!c.err.empty()) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find("Cars"), std::string::npos) << "a catalog was purged";
        EXPECT_EQ(snapshot(store.path()), before) << "a file was changed";
    }
}

// A line that names an earlier line's catalog, in any case, purges it
// again, with a report line of its own; the second pass finds nothing more
// to remove, and the first pass's backup stays.
TEST(CaseVariantNames, ALineNamingAnEarlierLinesCatalogPurgesItAgain) {
    TempStore store;
    store.write("warelot.dat", storeHeader(3, 1, 0));
    store.write("warelot.cat", "autos,Cars\r\nAUTOS,Cars again\r\n");
    store.write("autos.cat", purgeable('a'));
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(splitErrorOutput(run.err).diagnostics, std::vector<std::string>{}) << run.err;
    EXPECT_NE(run.err.find("Cars                             1       2"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Cars again                       1       0"), std::string::npos)
        << run.err;
    EXPECT_EQ(store.read("autos.cat"), kept('a'));
    EXPECT_EQ(store.read("autos.bak"), purgeable('a'));
    std::string header = store.read("warelot.dat");
    EXPECT_EQ(header, storeHeader(1, 0, 0)) << describeCounts(header);
    EXPECT_EQ(store.names(), (std::vector<std::string>{"autos.bak", "autos.cat", "lotager.rcp",
                                                       "warelot.cat", "warelot.dat"}));
}

TEST(CaseVariantNames, OneSpellingInAnyCaseIsTheFile) {
    TempStore store;
    store.write("WARELOT.DAT", storeHeader(3, 1, 0));
    store.write("Warelot.Cat", "autos,Cars\r\n");
    store.write("AUTOS.CAT", purgeable('a'));
    store.write("Autos.Bak", "an earlier backup");
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(store.read("AUTOS.CAT"), kept('a'));
    EXPECT_EQ(store.read("Autos.Bak"), purgeable('a'));
    EXPECT_EQ(store.read("WARELOT.DAT"), storeHeader(1, 0, 0));
    EXPECT_EQ(store.names(), (std::vector<std::string>{"AUTOS.CAT", "Autos.Bak", "WARELOT.DAT",
                                                       "Warelot.Cat", "lotager.rcp"}));
}

} // namespace
