// --undo: the last purge of the receipt undone in each catalog whose two
// files are still exactly the versions it names, the records added since
// kept after them, the counters raised by what comes back, and a receipt of
// the undo that a second --undo redoes; -n --undo and --check report it and
// change nothing. Whole runs on small stores.
#include "program.h"
#include "store_layout.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Three catalogs: autos loses two of four items and has an older backup,
// pcs loses nothing, boats loses one of two. The header counts them all.
const std::string autosBefore =
    records({itemAged(60, 'a', 1), itemAged(3, 'b'), itemAged(45, 'c', 0, 1), itemAged(2, 'd')});
const std::string autosAfter = records({itemAged(3, 'b'), itemAged(2, 'd')});
const std::string pcs = records({itemAged(1, 'p')});
const std::string boatsBefore = records({itemAged(90, 'e', 1, 1), itemAged(1, 'f')});
const std::string boatsAfter = records({itemAged(1, 'f')});
const std::string autosOlder = records({itemAged(900, 'z')});
const std::string added = records({itemAged(0, 'n', 1)});

void plantStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(7, 2, 2));
    store.write("warelot.cat", "autos,Cars\r\npcs,Computers\r\nboats,Boats\r\n");
    store.write("autos.cat", autosBefore);
    store.write("autos.bak", autosOlder);
    store.write("pcs.cat", pcs);
    store.write("boats.cat", boatsBefore);
}

RunResult purge(const TempStore& store, const std::string& days = "30") {
    RunResult run = runProgram(store.path(), {"--plain", days});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return run;
}

// The store's program adds an item to a catalog, and counts it.
void addItem(const TempStore& store, const std::string& catalog) {
    store.write(catalog, store.read(catalog) + added);
    HeaderCounts counts = headerCounts(store.read("warelot.dat"));
    store.write("warelot.dat", withCounts(store.read("warelot.dat"), counts.items + 1, counts.sold,
                                          counts.pack + 1));
}

std::vector<std::string> diagnosticsOf(const RunResult& run) {
    return splitErrorOutput(run.err).diagnostics;
}

bool startsAndEnds(const std::string& text, const std::string& start, const std::string& end) {
    return text.size() >= start.size() + end.size() && text.rfind(start, 0) == 0 &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct UndoCase {
    const char* what;
    void (*between)(const TempStore&); // what happens after the purge
    // What the undo leaves, and says.
    std::string autos, autosBackup, boats, boatsBackup;
    HeaderCounts header;
    int status;
    std::vector<std::string> diagnostics; // each a start and an end around the purge's date
};

TEST(Undo, PutsBackWhatThePurgeRemovedWhereItCan) {
    const UndoCase cases[] = {
        {"after a complete purge",
         [](const TempStore&) {},
         autosBefore,
         autosAfter,
         boatsBefore,
         boatsAfter,
         {7, 2, 2},
         0,
         {}},
        {"after records were added",
         [](const TempStore& store) {
             addItem(store, "autos.cat");
             addItem(store, "boats.cat");
         },
         autosBefore + added,
         autosAfter + added,
         boatsBefore + added,
         boatsAfter + added,
         {9, 2, 4},
         0,
         {}},
        {"after a record was changed in place",
         [](const TempStore& store) {
             std::string bytes = store.read("autos.cat");
             bytes[100] = '!';
             store.write("autos.cat", bytes);
         },
         [] {
             std::string bytes = autosAfter;
             bytes[100] = '!';
             return bytes;
         }(),
         autosBefore,
         boatsBefore,
         boatsAfter,
         {5, 1, 1},
         1,
         {"lotager: autos.cat: changed since the purge of |in ways that --undo cannot merge"}},
        {"after the backup was replaced",
         [](const TempStore& store) { store.write("boats.bak", "another backup"); },
         autosBefore,
         autosAfter,
         boatsAfter,
         "another backup",
         {6, 1, 1},
         1,
         {"lotager: boats.bak: replaced since the purge of |: --undo leaves boats.cat and "
          "boats.bak "
          "as they are"}},
        // The records that come back are the same, in the same order, but
        // one of them would come back one place later.
        {"after two records of the backup changed places",
         [](const TempStore& store) {
             std::string bytes = store.read("autos.bak");
             std::string first = bytes.substr(0, layout::recordSize);
             bytes.erase(0, layout::recordSize);
             bytes.insert(layout::recordSize, first);
             store.write("autos.bak", bytes);
         },
         autosAfter,
         records(
             {itemAged(3, 'b'), itemAged(60, 'a', 1), itemAged(45, 'c', 0, 1), itemAged(2, 'd')}),
         boatsBefore,
         boatsAfter,
         {5, 1, 1},
         1,
         {"lotager: autos.bak: replaced since the purge of |: --undo leaves autos.cat and "
          "autos.bak as they are"}},
        {"after the backup went",
         [](const TempStore& store) { EXPECT_EQ(unlink(store.file("boats.bak").c_str()), 0); },
         autosBefore,
         autosAfter,
         boatsAfter,
         "",
         {6, 1, 1},
         1,
         {"lotager: boats.bak: not there: |--undo has nothing to put back for boats.cat"}},
    };
    for (const UndoCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        plantStore(store);
        purge(store);
        c.between(store);
        RunResult undo = runProgram(store.path(), {"--undo"});
        EXPECT_EQ(undo.status, c.status) << undo.out << undo.err;
        EXPECT_EQ(store.read("autos.cat"), c.autos);
        EXPECT_EQ(store.read("autos.bak"), c.autosBackup);
        EXPECT_EQ(store.read("pcs.cat"), pcs);
        EXPECT_FALSE(store.exists("pcs.bak")) << "pcs lost nothing: it is no part of the undo";
        EXPECT_EQ(store.read("boats.cat"), c.boats);
        if (c.boatsBackup.empty()) {
            EXPECT_FALSE(store.exists("boats.bak"));
        } else {
            EXPECT_EQ(store.read("boats.bak"), c.boatsBackup);
        }
        HeaderCounts header = headerCounts(store.read("warelot.dat"));
        EXPECT_EQ(header.items, c.header.items);
        EXPECT_EQ(header.sold, c.header.sold);
        EXPECT_EQ(header.pack, c.header.pack);
        std::vector<std::string> said = diagnosticsOf(undo);
        ASSERT_EQ(said.size(), c.diagnostics.size()) << undo.err;
        for (std::size_t i = 0; i < said.size(); ++i) {
            std::size_t bar = c.diagnostics[i].find('|');
            EXPECT_TRUE(startsAndEnds(said[i], c.diagnostics[i].substr(0, bar),
                                      c.diagnostics[i].substr(bar + 1)))
                << said[i];
        }
        EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
    }
}

// Records that are the same byte for byte, some removed and some kept, come
// back in their places, and the redo removes them again.
TEST(Undo, RecordsThatAreTheSameComeBackInTheirPlaces) {
    TempStore store;
    const std::string old = records({itemAged(60, 'a')});
    const std::string young = records({itemAged(3, 'b')});
    const std::string before = old + old + young + young + old + young;
    store.write("warelot.dat", storeHeader(6, 0, 0));
    store.write("warelot.cat", "autos,Cars\r\n");
    store.write("autos.cat", before);
    purge(store);
    ASSERT_EQ(store.read("autos.cat"), young + young + young);
    RunResult undo = runProgram(store.path(), {"--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(store.read("autos.cat"), before);
    EXPECT_EQ(runProgram(store.path(), {"--undo"}).status, 0);
    EXPECT_EQ(store.read("autos.cat"), young + young + young);
    expectCountersMatchCatalogs(store);
}

// A second --undo redoes the purge exactly, and a third undoes it again.
TEST(Undo, ASecondUndoRedoesThePurge) {
    TempStore store;
    plantStore(store);
    purge(store);
    const Fingerprints purged = fingerprints(store.path());
    RunResult undo = runProgram(store.path(), {"--undo"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    const Fingerprints undone = fingerprints(store.path());
    RunResult redo = runProgram(store.path(), {"--undo"});
    EXPECT_EQ(redo.status, 0) << redo.err;
    EXPECT_NE(redo.out.find("undoing the undo of "), std::string::npos) << redo.out;
    Fingerprints redone = fingerprints(store.path());
    redone.erase("lotager.rcp");
    Fingerprints expected = purged;
    expected.erase("lotager.rcp");
    EXPECT_EQ(differences(redone, expected), " none");
    EXPECT_EQ(store.read("autos.bak"), autosBefore);
    ASSERT_EQ(runProgram(store.path(), {"--undo"}).status, 0);
    Fingerprints again = fingerprints(store.path());
    EXPECT_EQ(differences(again, undone), " none") << "undone once more";
    expectCountersMatchCatalogs(store);
}

// After a later purge the undo undoes that one only, and names it.
TEST(Undo, UndoesTheLastPurgeOnly) {
    TempStore store;
    plantStore(store);
    purge(store);
    purge(store, "3"); // autos' 3-day-old item goes, boats loses nothing
    EXPECT_EQ(store.read("autos.cat"), records({itemAged(2, 'd')}));
    RunResult undo = runProgram(store.path(), {"--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(startsAndEnds(undo.out.substr(0, undo.out.find('\n')), "undoing the purge of ",
                              ", lotager 3"))
        << undo.out;
    EXPECT_EQ(store.read("autos.cat"), autosAfter);
    EXPECT_EQ(store.read("autos.bak"), records({itemAged(2, 'd')}));
    EXPECT_EQ(store.read("boats.cat"), boatsAfter) << "the earlier purge stays";
    EXPECT_EQ(store.read("boats.bak"), boatsBefore);
    expectCountersMatchCatalogs(store);
}

// A purge that ended early leaves the receipt of what it did replace.
TEST(Undo, AfterAPurgeThatEndedEarly) {
    TempStore store;
    plantStore(store);
    ASSERT_EQ(mkdir(store.file("pcs.cat.tmp").c_str(), 0700), 0);
    std::string pcsBytes = store.read("pcs.cat");
    ASSERT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
    ASSERT_EQ(rename(store.file("pcs.cat.tmp").c_str(), store.file("pcs.cat").c_str()), 0);
    RunResult run = runProgram(store.path(), {"30"});
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(store.read("autos.cat"), autosAfter);
    EXPECT_EQ(store.read("boats.cat"), boatsBefore) << "not reached";
    RunResult undo = runProgram(store.path(), {"--undo"});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(store.read("autos.cat"), autosBefore);
    EXPECT_EQ(store.read("autos.bak"), autosAfter);
    EXPECT_EQ(store.read("boats.cat"), boatsBefore);
    EXPECT_FALSE(store.exists("boats.bak"));
    EXPECT_EQ(headerCounts(store.read("warelot.dat")).items, 7);
}

// -n --undo reports what would come back and changes nothing; --check
// lists the receipt against the store.
TEST(Undo, ADryRunAndTheCheckChangeNothing) {
    TempStore store;
    plantStore(store);
    purge(store);
    addItem(store, "boats.cat");
    ageStore(store);
    const StoreBefore before(store.path());
    RunResult dry = runProgram(store.path(), {"-n", "--undo"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    std::string table = dry.out.substr(dry.out.find('\n') + 1);
    EXPECT_EQ(table, "catalog          back    added     kept\n"
                     "autos.cat           2        0        2\n"
                     "boats.cat           1        1        1\n"
                     "a dry run: nothing was changed\n");
    RunResult check = runProgram(store.path(), {"--check"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("autos.cat    its backup is the version before that run: an undo "
                             "brings back 2 records (0 added since, 2 kept)\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("boats.cat    its backup is the version before that run: an undo "
                             "brings back 1 records (1 added since, 1 kept)\n"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("the receipt matches the store\n"), std::string::npos) << check.out;
    before.expectUnchanged();
}

// A dry run, a check and a purge that removes nothing leave the receipt as
// it was, and --undo still undoes the purge that made it.
TEST(Undo, RunsThatRemoveNothingKeepTheReceipt) {
    TempStore store;
    plantStore(store);
    purge(store);
    const std::string receipt = store.read("lotager.rcp");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-n", "30"}, {"--check"}, {"30"}, {"SOLD"}}) {
        runProgram(store.path(), arguments);
        EXPECT_EQ(store.read("lotager.rcp"), receipt) << arguments[0];
    }
    EXPECT_EQ(runProgram(store.path(), {"--undo"}).status, 0);
    EXPECT_EQ(store.read("autos.cat"), autosBefore);
}

// No receipt, a receipt of another store, one that is damaged: status 1,
// the reason, and nothing changed.
TEST(Undo, RefusesWithoutAReceiptOfThisStore) {
    TempStore other;
    plantStore(other);
    other.write("autos.cat", records({itemAged(50, 'q'), itemAged(1, 'r')}));
    purge(other);
    const std::string otherReceipt = other.read("lotager.rcp");
    struct Case {
        const char* what;
        void (*plant)(const TempStore&, const std::string& receipt);
        std::string said;
    };
    const Case cases[] = {
        {"no receipt", [](const TempStore&, const std::string&) {},
         "lotager: lotager.rcp: not there: no purge left a receipt in this store, so --undo has "
         "nothing to undo"},
        {"another store's receipt",
         [](const TempStore& store, const std::string& receipt) {
             store.write("autos.bak", records({itemAged(70, 'x')}));
             store.write("lotager.rcp", receipt);
         },
         "lotager: lotager.rcp: no catalog it names holds a version it names: the receipt of "
         "another store's files, or of the purge of "},
        {"a damaged receipt",
         [](const TempStore& store, const std::string& receipt) {
             std::string bytes = receipt;
             bytes[130] = static_cast<char>(bytes[130] ^ 1);
             store.write("lotager.rcp", bytes);
         },
         "lotager: lotager.rcp: is damaged: its checksum or its values do not hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        plantStore(store);
        c.plant(store, otherReceipt);
        ageStore(store);
        const StoreBefore before(store.path());
        RunResult undo = runProgram(store.path(), {"--undo"});
        EXPECT_EQ(undo.status, 1);
        ASSERT_EQ(diagnosticsOf(undo).size(), 1U) << undo.err;
        EXPECT_EQ(diagnosticsOf(undo)[0].rfind(c.said, 0), 0U) << diagnosticsOf(undo)[0];
        before.expectUnchanged();
    }
}

// A purge killed after its first catalog's new version stood leaves a
// receipt that says so: --undo undoes nothing of it, nor of the purge
// before.
TEST(Undo, RefusesTheReceiptOfAKilledPurge) {
    if (!requireFaultInjector("no run can be killed at a chosen call")) {
        return;
    }
    TempStore store;
    plantStore(store);
    store.write("warelot.cat", "pcs,Computers\r\nboats,Boats\r\n");
    purge(store); // boats purged: a receipt the next run replaces
    store.write("warelot.cat", "autos,Cars\r\npcs,Computers\r\nboats,Boats\r\n");
    // The receipt under way takes its name with the first rename; autos'
    // older backup goes aside with the second, the new backup takes the
    // name with the third, its new version with the fourth.
    RunResult killed =
        runProgram(store.path(), {"30"}, faultAtCall("rename", 4, "ACTION=kill-after"));
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(store.read("autos.cat"), autosAfter);
    ageStore(store);
    const StoreBefore before(store.path());
    RunResult undo = runProgram(store.path(), {"--undo"});
    EXPECT_EQ(undo.status, 1);
    ASSERT_EQ(diagnosticsOf(undo).size(), 1U) << undo.err;
    EXPECT_TRUE(startsAndEnds(diagnosticsOf(undo)[0], "lotager: lotager.rcp: the purge of ",
                              "--undo cannot tell what it changed, and changes nothing"))
        << diagnosticsOf(undo)[0];
    before.expectUnchanged();
}

// The calls of a run in the injector's log: each line's class and number.
std::vector<std::pair<std::string, int>> callsIn(const std::string& log) {
    std::vector<std::pair<std::string, int>> calls;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind;
        int index = 0;
        if (fields >> kind >> index && kind[0] != '[') {
            calls.emplace_back(kind, index);
        }
    }
    return calls;
}

// Whether a temporary file of the store holds the bytes.
bool underATemporaryName(const TempStore& store, const std::string& bytes) {
    for (const std::string& name : temporaryNames(store.path())) {
        if (store.read(name) == bytes) {
            return true;
        }
    }
    return false;
}

// An undo killed before or after any of its calls: each catalog holds the
// version the purge started from or the one it wrote, and both versions
// are still under the catalog's name, its backup's or a temporary one. The
// header is whole, and the receipt too.
TEST(Undo, AKillAtAnyMomentLosesNoRecord) {
    if (!requireFaultInjector("no run can be killed at each of its calls")) {
        return;
    }
    TempStore store;
    TempStore logs;
    plantStore(store);
    purge(store);
    RunOptions logged;
    logged.preload = faultInjectPreload();
    logged.environment = {"FAULTINJECT_LOG=" + logs.file("calls.log")};
    ASSERT_EQ(runProgram(store.path(), {"--undo"}, logged).status, 0);
    const auto calls = callsIn(logs.read("calls.log"));
    ASSERT_GT(calls.size(), 20U);
    const std::pair<std::string, std::string> versions[] = {{"autos", autosBefore},
                                                            {"boats", boatsBefore}};
    const std::string written[] = {autosAfter, boatsAfter};
    for (const char* action : {"kill", "kill-after"}) {
        for (const auto& [kind, index] : calls) {
            SCOPED_TRACE(std::string(action) + " at " + kind + " #" + std::to_string(index));
            TempStore killed;
            plantStore(killed);
            purge(killed);
            RunResult run = runProgram(killed.path(), {"--undo"},
                                       faultAtCall(kind, index, std::string("ACTION=") + action));
            ASSERT_EQ(run.status, 128 + SIGKILL) << "not killed there";
            for (std::size_t i = 0; i < 2; ++i) {
                const std::string& name = versions[i].first;
                const std::string& before = versions[i].second;
                std::string catalog = killed.read(name + ".cat");
                EXPECT_TRUE(catalog == before || catalog == written[i]) << name << ".cat is torn";
                bool hasBackup = killed.exists(name + ".bak");
                std::string backup = hasBackup ? killed.read(name + ".bak") : "";
                EXPECT_TRUE(!hasBackup || backup == before || backup == written[i])
                    << name << ".bak is torn";
                for (const std::string* version : {&before, &written[i]}) {
                    EXPECT_TRUE(catalog == *version || backup == *version ||
                                underATemporaryName(killed, *version))
                        << "a version of " << name << " is lost";
                }
            }
            EXPECT_EQ(killed.read("pcs.cat"), pcs);
            EXPECT_EQ(killed.read("warelot.dat").size(), layout::headerSize);
            EXPECT_EQ(killed.read("lotager.rcp").size(), receiptLayout::size);
        }
    }
}

} // namespace
