// A reason for every failure: each way a run ends early says why on
// standard error, "lotager: NAME: reason", after the screen and never inside
// one of its rows; the screen and the messages on standard output stay what
// they are without it.
#include "program.h"
#include "store_layout.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

const std::string baseList = "autos,Cars and Trucks\r\npcs,Computers\r\nboats,Boats\r\n";

// Three catalogs: autos and boats lose items to a run of 30 days.
void baseStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(6, 0, 0));
    store.write("warelot.cat", baseList);
    store.write("autos.cat", itemRecord(itemDaysAgo(40)) + itemRecord(itemDaysAgo(400)) +
                                 itemRecord(itemDaysAgo(5)));
    store.write("pcs.cat", itemRecord(itemDaysAgo(2)) + itemRecord(itemDaysAgo(3)));
    store.write("boats.cat", itemRecord(itemDaysAgo(50)));
}

// The screen of a complete run of the base store with this list instead:
// the screen that a failing run must show up to where it ended.
std::string screenWithList(const std::string& list) {
    TempStore store;
    baseStore(store);
    store.write("warelot.cat", list);
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(splitErrorOutput(run.err).diagnostics.empty()) << run.err;
    return run.err;
}

// The index of the first call of the kind about the file in a run of the
// store, from the fault injector's log; 0 when there is none.
int callIndex(const TempStore& store, const std::string& kind, const std::string& file) {
    std::istringstream lines(callLogOfCopy(store, {"30"}));
    std::string line;
    std::string fileFd;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string callKind;
        int index = 0;
        std::string detail;
        std::string more;
        fields >> callKind >> index >> detail >> more;
        if (callKind == "open" && detail == file) {
            fileFd = more; // "fd=<n>"
        }
        bool about = callKind == "read" ? !fileFd.empty() && detail == fileFd
                                        : (detail == file || more == file);
        if (callKind == kind && about) {
            return index;
        }
    }
    return 0;
}

// Whether the process has the file of the name open (a dry run leaves no
// other trace of where it is).
bool hasOpen(pid_t pid, const std::function<bool(const std::string&)>& wanted) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : directoryNames(dir)) {
        char target[4096];
        ssize_t length = readlink((dir + "/" + fd).c_str(), target, sizeof target);
        if (length > 0) {
            std::string path(target, static_cast<std::size_t>(length));
            if (wanted(path.substr(path.rfind('/') + 1))) {
                return true;
            }
        }
    }
    return false;
}

// Any catalog of the generated store: each is open only for a few
// milliseconds (a dry run only reads it), too short a moment to catch for
// one named catalog alone.
bool hasOpenCatalog(pid_t pid) {
    return hasOpen(pid, [](const std::string& open) {
        return open.size() == 9 && open.rfind("cat", 0) == 0 && open.compare(5, 4, ".cat") == 0;
    });
}

struct DiagnosticCase {
    const char* what;
    std::function<void(const TempStore&, RunOptions&)> make;
    int status;
    std::string out;
    std::vector<std::string> diagnostics;
    std::string screen; // the screen the run shows before its reasons
};

void checkCase(const DiagnosticCase& c) {
    SCOPED_TRACE(c.what);
    TempStore store;
    baseStore(store);
    RunOptions options;
    c.make(store, options);
    RunResult run = runProgram(store.path(), {"30"}, options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    ErrorOutput err = splitErrorOutput(run.err);
    EXPECT_EQ(err.diagnostics, c.diagnostics) << run.err;
    EXPECT_EQ(err.screen, c.screen);
}

TEST(Diagnostics, TheStoreFilesThatEndTheRunEarly) {
    const std::string titleOnly = screenWithList("");
    const std::string autosDone = screenWithList("autos,Cars and Trucks\r\n");
    const std::string cannotOpen = "\n     Cannot open WARELOT.DAT\n";
    const DiagnosticCase cases[] = {
        {"no header",
         [](const TempStore& store, RunOptions&) {
             EXPECT_EQ(unlink(store.file("warelot.dat").c_str()), 0);
         },
         1,
         "",
         {"lotager: warelot.dat: cannot open: " + reason(ENOENT)},
         cannotOpen},
        {"a header that is a directory",
         [](const TempStore& store, RunOptions&) {
             EXPECT_EQ(unlink(store.file("warelot.dat").c_str()), 0);
             EXPECT_EQ(mkdir(store.file("warelot.dat").c_str(), 0700), 0);
         },
         1,
         "",
         {"lotager: warelot.dat: cannot be read: " + reason(EISDIR)},
         cannotOpen},
        {"no list",
         [](const TempStore& store, RunOptions&) {
             EXPECT_EQ(unlink(store.file("warelot.cat").c_str()), 0);
         },
         1,
         "",
         {"lotager: warelot.cat: cannot open: " + reason(ENOENT)},
         titleOnly},
        {"refused list lines, each with its number",
         [](const TempStore& store, RunOptions&) {
             store.write("warelot.cat", "autos,Cars and Trucks\r\npcs Computers\r\n"
                                        "longer-name,Long\r\nboats,Boats\r\n\r\n"
                                        "a:b,Colon\r\nwarelot,Itself\r\n,No name\r\n");
         },
         1,
         "",
         {"lotager: warelot.cat: line 2: no comma",
          "lotager: warelot.cat: line 3: a name longer than 8 characters",
          "lotager: warelot.cat: line 5: no comma",
          "lotager: warelot.cat: line 6: a name with a character that a file name can't hold",
          "lotager: warelot.cat: line 7: the list's own name as a catalog",
          "lotager: warelot.cat: line 8: no name before the comma"},
         titleOnly},
        {"a 30th catalog",
         [](const TempStore& store, RunOptions&) {
             std::string lines;
             for (int i = 0; i < 30; ++i) {
                 lines += "autos,Cars " + std::to_string(i + 1) + "\r\n";
             }
             store.write("warelot.cat", lines);
         },
         1,
         "",
         {"lotager: warelot.cat: line 30: a 30th catalog, and the list holds 29"},
         titleOnly},
        {"a catalog that is not there",
         [](const TempStore& store, RunOptions&) {
             EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
         },
         1,
         "error opening pcs.cat\r\n",
         {"lotager: pcs.cat: cannot open: " + reason(ENOENT), "lotager: not purged: boats"},
         autosDone},
        {"a catalog that is a directory",
         [](const TempStore& store, RunOptions&) {
             EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
             EXPECT_EQ(mkdir(store.file("pcs.cat").c_str(), 0700), 0);
         },
         1,
         "error opening pcs.cat\r\n",
         {"lotager: pcs.cat: cannot open: " + reason(EISDIR), "lotager: not purged: boats"},
         autosDone},
        {"a catalog whose backup name is taken by a directory",
         [](const TempStore& store, RunOptions&) {
             EXPECT_EQ(mkdir(store.file("boats.bak").c_str(), 0700), 0);
             store.write("boats.bak/keep", "");
         },
         1,
         "error writing boats.cat\r\n",
         {"lotager: boats.cat: cannot be replaced: " + reason(EISDIR)},
         screenWithList("autos,Cars and Trucks\r\npcs,Computers\r\n")},
    };
    for (const DiagnosticCase& c : cases) {
        checkCase(c);
    }

    // A last line without a line end is not loaded, and named; the run
    // goes on.
    checkCase({"a last list line without a line end",
               [](const TempStore& store, RunOptions&) {
                   store.write("warelot.cat",
                               "autos,Cars and Trucks\r\npcs,Computers\r\nboats,B\x01");
               },
               0,
               "",
               {"lotager: warelot.cat: line 3 has no line end and is not loaded: 'boats,B\\x01'"},
               screenWithList("autos,Cars and Trucks\r\npcs,Computers\r\n")});
}

TEST(Diagnostics, CallsThatFailWithTheSystemsReason) {
    if (!requireFaultInjector("no call can be made to fail")) {
        return;
    }
    TempStore probe;
    baseStore(probe);
    const int pcsRead = callIndex(probe, "read", "pcs.cat");
    const int headerRename = callIndex(probe, "rename", "warelot.dat");
    ASSERT_GT(pcsRead, 0);
    ASSERT_GT(headerRename, 0);
    auto failing = [](const std::string& kind, int index) {
        return [kind, index](const TempStore&, RunOptions& options) {
            options = faultAtCall(kind, index, "ERRNO=EIO");
        };
    };
    checkCase({"a catalog whose read fails",
               failing("read", pcsRead),
               1,
               "error opening pcs.cat\r\n",
               {"lotager: pcs.cat: cannot read: " + reason(EIO), "lotager: not purged: boats"},
               screenWithList("autos,Cars and Trucks\r\n")});
    checkCase({"a header that cannot be replaced",
               failing("rename", headerRename),
               1,
               "error writing warelot.dat\r\n",
               {"lotager: warelot.dat: cannot be replaced: " + reason(EIO)},
               screenWithList(baseList)});
}

// A run that ends early names the catalogs it did not come to, each file
// once: they still hold what was to go.
TEST(Diagnostics, AnEarlyEndNamesTheCatalogsItDidNotReach) {
    struct Case {
        const char* what;
        std::string list;
        std::vector<std::string> arguments;
        std::vector<std::string> diagnostics;
    };
    const std::string noPcs = "lotager: pcs.cat: cannot open: " + reason(ENOENT);
    const Case cases[] = {
        {"the rest of the list", baseList, {"30"}, {noPcs, "lotager: not purged: boats"}},
        {"a dry run", baseList, {"-n", "30"}, {noPcs, "lotager: not looked at: boats"}},
        {"names the list gives again",
         "autos,Cars\r\npcs,Computers\r\nAUTOS,Cars\r\nboats,Boats\r\nPcs,Again\r\n"
         "boats,Twice\r\n",
         {"30"},
         {noPcs, "lotager: not purged: boats"}},
        {"the last catalog", "autos,Cars\r\nboats,Boats\r\npcs,Computers\r\n", {"30"}, {noPcs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        baseStore(store);
        store.write("warelot.cat", c.list);
        EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
        RunResult run = runProgram(store.path(), c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(splitErrorOutput(run.err).diagnostics, c.diagnostics) << run.err;
    }
}

// A signal ends the run at its next safe point: the reason says how many
// catalogs were done and what became of the header.
TEST(Diagnostics, AnInterruptedRunSaysHowFarItCame) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool afterFirstBackup; // signalled once cat01 has its backup, else while a catalog is open
    };
    const Case cases[] = {
        {"after a catalog", {"30"}, true},
        {"in a catalog", {"30"}, false},
        {"a dry run", {"-n", "30"}, false},
        // Signalled in the reading that --max-delete makes first, or in the
        // purge after it: either way as a purge.
        {"a purge with a limit", {"--max-delete=100%", "30"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        makeGeneratedStore(store, 29, 20000);
        if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
            return;
        }
        bool dry = c.arguments.front() == "-n";
        StartedRun run = startProgram(store.path(), c.arguments);
        auto moment = [&] {
            if (c.afterFirstBackup) {
                return store.exists("cat01.bak");
            }
            return hasOpenCatalog(run.pid);
        };
        ASSERT_TRUE(reachedWhileRunning(run, moment, std::chrono::microseconds(100)))
            << "the run ended before it could be signalled";
        ASSERT_EQ(kill(run.pid, stopSignal()), 0);
        RunResult ended = finishRun(run, 120);
        ASSERT_EQ(ended.status, 1) << ended.err;
        ErrorOutput err = splitErrorOutput(ended.err);
        ASSERT_EQ(err.diagnostics.size(), 2U) << ended.err;
        const std::string& said = err.diagnostics.front();
        const std::string start = "lotager: interrupted by a signal: ";
        ASSERT_EQ(said.rfind(start, 0), 0U) << said;
        int done = std::atoi(said.c_str() + start.size());
        // The first catalog may be done by the time the signal is seen.
        std::string ending = dry         ? ", nothing was written (a dry run)"
                             : done == 0 ? ", the header left as it was, nothing was removed"
                                         : ", the header saved with their counters";
        EXPECT_EQ(said, start + std::to_string(done) + " of 29 catalogs done" + ending);
        EXPECT_LT(done, 29);
        // The catalog it stopped in is as it was, and the rest not reached.
        std::string unreached = dry ? "lotager: not looked at:" : "lotager: not purged:";
        for (int i = done + 1; i <= 29; ++i) {
            unreached += (i == done + 1 ? " cat" : ", cat") + std::string(i < 10 ? "0" : "") +
                         std::to_string(i);
        }
        EXPECT_EQ(err.diagnostics.back(), unreached);
        if (!dry) {
            int backups = 0;
            for (const std::string& name : store.names()) {
                backups += name.size() > 4 && name.substr(name.size() - 4) == ".bak" ? 1 : 0;
            }
            EXPECT_EQ(done, backups) << "every catalog of this store loses items";
            if (c.afterFirstBackup) {
                EXPECT_GE(done, 1);
                expectCountersMatchCatalogs(store);
            }
        }
    }
}

} // namespace
