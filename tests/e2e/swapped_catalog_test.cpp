// A run as root (with only the capabilities of the shipped unit) on a store
// whose owner races it: while the catalog's backup is being made, she
// swaps a root-only file in under the catalog's name (a rename exchange).
// The backup is made from the catalog as the run opened it and looked at
// it, never read again by name, and the catalog is checked to be under its
// name before the backup counts: the backup never holds the swapped-in
// file, and the run purges the catalog as it is or stops with a reason.
// The run is held at each moment by the fault injector (it stops itself
// right after the chosen call), on the hard-link path and on the copy path.
#include "program.h"
#include "sample_stores.h"
#include "store_layout.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t storeOwner = 12345;
constexpr gid_t storeGroup = 12345;
const std::string secret = "root's own secret, mode 0600\n";

void plantStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(3, 1, 0));
    store.write("warelot.cat", "autos,Cars\r\n");
    store.write("autos.cat", purgeableRecords());
    for (const char* name : {"warelot.dat", "warelot.cat", "autos.cat"}) {
        ASSERT_EQ(chown(store.file(name).c_str(), storeOwner, storeGroup), 0);
    }
    ASSERT_EQ(chown(store.path().c_str(), storeOwner, storeGroup), 0);
    // The file she swaps in: root's, readable by root alone.
    store.write("secret", secret);
    ASSERT_EQ(chmod(store.file("secret").c_str(), 0600), 0);
}

// The run as the shipped unit makes it: root with these capabilities alone.
Command unitCommand(const TempStore& store, RunOptions options) {
    Command command = programCommand(store.path(), {"30"}, options);
    command.arguments.insert(
        command.arguments.begin(),
        {"--bounding-set=-all,+chown,+fowner,+dac_override", "--", command.program});
    command.program = "setpriv";
    command.name.clear();
    command.alarmSeconds = 120; // a run that hangs ends
    return command;
}

RunOptions withInjector(bool refuseLinks, std::vector<std::string> environment) {
    RunOptions options;
    options.preload = faultInjectPreload();
    options.environment = std::move(environment);
    if (refuseLinks) {
        options.environment.emplace_back("FAULTINJECT_NOLINK=EMLINK");
    }
    return options;
}

struct LoggedCall {
    std::string kind;
    int index = 0;
    std::string detail;
};

// The calls of a run without faults, from the injector's log.
std::vector<LoggedCall> callsOfARun(bool refuseLinks) {
    TempStore store;
    plantStore(store);
    TempStore logs;
    RunResult run = runCaptured(
        unitCommand(store, withInjector(refuseLinks, {"FAULTINJECT_LOG=" + logs.file("log")})),
        120);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<LoggedCall> calls;
    std::istringstream lines(logs.read("log"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        LoggedCall call;
        fields >> call.kind >> call.index;
        std::getline(fields, call.detail);
        calls.push_back(call);
    }
    return calls;
}

// The first call of the kind after the one at from whose detail has text.
int nextCall(const std::vector<LoggedCall>& calls, std::size_t& from, const std::string& kind,
             const std::string& text) {
    for (; from < calls.size(); ++from) {
        if (calls[from].kind == kind && calls[from].detail.find(text) != std::string::npos) {
            return calls[from].index;
        }
    }
    return 0;
}

// The file is swapped in after the call, and with a second call back after
// that one.
struct Moment {
    const char* what;
    bool refuseLinks;
    std::string kind;
    int nth;
    std::string againKind;
    int againNth = 0;
};

// The moments around the old version's second name or copy: on the link
// path right after the link and after it took the backup name; on the copy
// path right after the link was refused (the copy's file made) and right
// after the copy was flushed; and the swap there and back, around the link
// (from the directory's scan for its name just before it) and around the
// copy.
std::vector<Moment> moments() {
    std::vector<Moment> found;
    std::vector<LoggedCall> linked = callsOfARun(false);
    std::size_t link = 0;
    int linkNth = nextCall(linked, link, "link", "autos.cat");
    int scanNth = 0;
    for (std::size_t i = 0; i < link; ++i) {
        scanNth = linked[i].kind == "opendir" ? linked[i].index : scanNth;
    }
    std::size_t at = link;
    int renameNth = nextCall(linked, at, "rename", "autos.bak");
    found.push_back({"the link made", false, "link", linkNth, "", 0});
    found.push_back({"the link under the backup name", false, "rename", renameNth, "", 0});
    found.push_back(
        {"there before the link and back after it", false, "opendir", scanNth, "link", linkNth});
    std::vector<LoggedCall> copied = callsOfARun(true);
    at = 0;
    nextCall(copied, at, "link", "autos.cat");
    int createNth = nextCall(copied, at, "open", "TMP");
    int flushNth = nextCall(copied, at, "fsync", "");
    found.push_back({"the link refused", true, "open", createNth, "", 0});
    found.push_back({"the copy flushed", true, "fsync", flushNth, "", 0});
    found.push_back(
        {"there before the copy and back after it", true, "open", createNth, "fsync", flushNth});
    return found;
}

void exchange(const TempStore& store) {
    ASSERT_EQ(renameat2(AT_FDCWD, store.file("autos.cat").c_str(), AT_FDCWD,
                        store.file("secret").c_str(), RENAME_EXCHANGE),
              0);
}

TEST(SwappedCatalog, TheBackupNeverHoldsAFileSwappedInUnderTheCatalogsName) {
    if (!requireFaultInjector("the run cannot be held at the moment") ||
        !requireTool("the run takes the unit's capabilities: the test must run as root",
                     canChangeIdentity())) {
        return;
    }
    for (const Moment& moment : moments()) {
        SCOPED_TRACE(moment.what);
        ASSERT_NE(moment.nth, 0) << "the run made no such call";
        TempStore store;
        plantStore(store);
        std::vector<std::string> environment = {"FAULTINJECT_OP=" + moment.kind,
                                                "FAULTINJECT_NTH=" + std::to_string(moment.nth),
                                                "FAULTINJECT_ACTION=stop-after"};
        if (moment.againNth != 0) {
            environment.push_back("FAULTINJECT_STOP_AGAIN=" + moment.againKind + " " +
                                  std::to_string(moment.againNth));
        }
        StartedRun run =
            startCaptured(unitCommand(store, withInjector(moment.refuseLinks, environment)));
        for (int swap = 0; swap < (moment.againNth != 0 ? 2 : 1); ++swap) {
            bool stopped = stoppedItself(run.pid);
            EXPECT_TRUE(stopped) << "the run did not stop at the moment";
            if (!stopped) {
                break;
            }
            exchange(store);
            if (kill(run.pid, SIGCONT) != 0) {
                ADD_FAILURE() << "the run cannot be continued";
                kill(run.pid, SIGKILL); // no stopped run is left behind
            }
        }
        RunResult result = finishRun(run, 60);

        EXPECT_TRUE(result.status == 0 || result.status == 1) << result.err;
        if (result.status != 0) {
            EXPECT_NE(result.err.find("lotager: "), std::string::npos) << "no reason given";
        }
        // Only a file of root's own, readable by root alone, holds the
        // secret; the backup holds the catalog as the run began with it.
        for (const std::string& name : directoryNames(store.path())) {
            if (readFile(store.file(name)).value_or("") != secret) {
                continue;
            }
            struct stat status {};
            ASSERT_EQ(lstat(store.file(name).c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 0U) << name;
            EXPECT_EQ(status.st_mode & 0777U, 0600U) << name;
            EXPECT_NE(name, "autos.bak");
        }
        std::optional<std::string> backup = readFile(store.file("autos.bak"));
        if (backup.has_value()) {
            EXPECT_EQ(*backup, purgeableRecords());
        }
        // Every record of the catalog is still in the store.
        std::string kept = readFile(store.file("secret")).value_or("") +
                           readFile(store.file("autos.cat")).value_or("") + backup.value_or("");
        EXPECT_NE(kept.find(purgeableRecords()), std::string::npos)
            << "the catalog's old version is gone";
    }
}

} // namespace
