// The store lock: two runs never work on one store at once. A run holds an
// advisory lock on the store's directory from before it reads the header
// until after its last write; a run that finds it taken changes nothing,
// draws nothing, and ends with status 1 and its reason. The lock ends with
// the process that holds it.
#include "program.h"
#include "pseudo_terminal.h"
#include "sample_stores.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string inUse = "lotager: store is in use by another run\n";

// The lock of a store's directory, held by the test process itself as
// another run would hold it.
class HeldLock {
  public:
    HeldLock(const std::string& dir, int operation)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_EQ(flock(fd_, operation | LOCK_NB), 0) << std::strerror(errno);
    }
    ~HeldLock() { close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    int fd_;
};

// Whether a run could take the store's lock exclusively right now (and
// gives it back at once).
bool lockIsFree(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << std::strerror(errno);
        return false;
    }
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

TEST(StoreLock, ARunThatFindsTheStoreHeldChangesAndDrawsNothing) {
    if (!requireLinuxProgram(linuxOnly::heldLock)) {
        return;
    }
    struct Case {
        const char* held;
        int operation;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"exclusive", LOCK_EX, {"30"}},
        {"shared", LOCK_SH, {"30"}},
        {"shared", LOCK_SH, {"SOLD", "PACK"}},
        // The lock comes before the header and the arguments are looked at.
        {"exclusive", LOCK_EX, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownCommandLine(c.arguments) + " with the store held " + c.held);
        TempStore store;
        writeOldStore(store);
        Snapshot before = snapshot(store.path());
        RunResult run{};
        {
            HeldLock held(store.path(), c.operation);
            run = runProgram(store.path(), c.arguments);
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, inUse); // no screen: nothing was drawn
        EXPECT_EQ(snapshot(store.path()), before);
        // Once the other holder is gone, the run does its job.
        RunResult again = runProgram(store.path(), c.arguments);
        EXPECT_EQ(again.err.find(inUse), std::string::npos) << again.err;
    }

    // Without a header the busy store still says only that it is busy.
    TempStore headless;
    headless.write("warelot.cat", "autos,Cars\n");
    HeldLock held(headless.path(), LOCK_EX);
    RunResult run = runProgram(headless.path(), {"30"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, inUse);
}

// A refused run on the terminal where the run that holds the store draws
// its screen sends it nothing at all (no colour or cursor of its own that
// would change the other's screen): only its reason, on standard error.
TEST(StoreLock, ARefusedRunSendsNothingToTheTerminal) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    struct Case {
        std::vector<std::string> arguments;
        bool errorOnTerminal;
        std::string shown; // what reaches the terminal
    };
    const Case cases[] = {
        {{"30"}, false, ""},
        {{"-n", "30"}, false, ""},
        {{"30"}, true, "lotager: store is in use by another run\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shownCommandLine(c.arguments) +
                     (c.errorOnTerminal ? ", standard error on the terminal" : ""));
        TempStore store;
        writeOldStore(store);
        TempStore capture;
        Command command = programCommand(store.path(), c.arguments);
        inUtf8Locale(command);
        asColourTerminal(command);
        if (!c.errorOnTerminal) {
            command.error = capture.file("err");
        }
        HeldLock held(store.path(), LOCK_EX);
        TerminalRun run = runOnPseudoTerminal(command);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(testing::PrintToString(run.terminal), testing::PrintToString(c.shown));
        if (!c.errorOnTerminal) {
            EXPECT_EQ(capture.read("err"), inUse);
        }
    }
}

// The modes that only read take the lock shared: they run beside each
// other, never beside a run that writes.
TEST(StoreLock, ReadersShareTheStoreWritersHaveItAlone) {
    if (!requireLinuxProgram(linuxOnly::heldLock)) {
        return;
    }
    struct Case {
        std::vector<std::string> arguments;
        bool writes;
        int status; // when it is not refused
    };
    const Case cases[] = {
        {{"-n", "30"}, false, 0},
        {{"--check"}, false, 1}, // the store's header counts marks its items lack
        {{"30"}, true, 0},
        {{"--fix-counters"}, true, 0},
        // No arguments: the header is read and the usage shown, nothing written.
        {{}, false, 1},
    };
    for (const Case& c : cases) {
        for (int operation : {LOCK_SH, LOCK_EX}) {
            SCOPED_TRACE(shownCommandLine(c.arguments) +
                         (operation == LOCK_SH ? " beside a reader" : " beside a writer"));
            TempStore store;
            writeOldStore(store);
            Snapshot before = snapshot(store.path());
            RunResult run{};
            {
                HeldLock held(store.path(), operation);
                run = runProgram(store.path(), c.arguments);
            }
            bool refused = c.writes || operation == LOCK_EX;
            if (refused) {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, inUse);
                EXPECT_EQ(snapshot(store.path()), before);
            } else {
                EXPECT_EQ(run.status, c.status);
                EXPECT_EQ(run.err.find(inUse), std::string::npos) << run.err;
            }
        }
    }
}

TEST(StoreLock, ARunGivesTheLockUpHoweverItEnds) {
    if (!requireLinuxProgram(linuxOnly::heldLock)) {
        return;
    }
    TempStore store;
    writeOldStore(store);
    // Complete, and ended early (no arguments).
    EXPECT_EQ(runProgram(store.path(), {"30"}).status, 0);
    EXPECT_TRUE(lockIsFree(store.path()));
    EXPECT_EQ(runProgram(store.path(), {}).status, 1);
    EXPECT_TRUE(lockIsFree(store.path()));

    // Killed while it holds the store: no stale lock stays behind.
    TempStore big;
    makeGeneratedStore(big, 29, 20000);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
        return;
    }
    StartedRun run = startProgram(big.path(), {"30"});
    ASSERT_TRUE(madeFirstTemporary(run, big.path())) << "the run ended before it could be killed";
    EXPECT_FALSE(lockIsFree(big.path()));
    ASSERT_EQ(kill(run.pid, SIGKILL), 0);
    EXPECT_EQ(finishRun(run, 60).status, 128 + SIGKILL);
    EXPECT_TRUE(lockIsFree(big.path()));
    RunResult next = runProgram(big.path(), {"30"});
    EXPECT_EQ(next.status, 0) << next.err.substr(0, 200);
    expectCountersMatchCatalogs(big);
}

TEST(StoreLock, ADirectoryThatCannotBeLockedIsNotWorkedOn) {
    if (!requireFaultInjector("the lock's open cannot fail")) {
        return;
    }
    TempStore store;
    writeOldStore(store);
    Snapshot before = snapshot(store.path());
    // The run's first file call is the open of its directory for the lock.
    RunResult run = runProgram(store.path(), {"30"}, faultAtCall("open", 1, "ERRNO=EACCES"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "lotager: the store cannot be locked: " + std::string(strerror(EACCES)) + "\n");
    EXPECT_EQ(snapshot(store.path()), before);
}

// ---------------------------------------------------------------------------
// Runs side by side on a generated store, checked after every round against
// the same runs made one after the other: the header's counters equal to
// what the catalogs hold, every backup the version before its catalog's last
// change, no removed item missing from both a catalog and its backup.

using Arguments = std::vector<std::string>;

// The store as the runs leave it, made one after the other on a fresh store.
Fingerprints afterRunsInTurn(int items, const std::vector<Arguments>& runs) {
    TempStore store;
    makeGeneratedStore(store, 29, items);
    for (const Arguments& arguments : runs) {
        RunResult run = runProgram(store.path(), arguments);
        EXPECT_EQ(run.status, 0) << shownCommandLine(arguments) << ": " << run.out;
    }
    return fingerprints(store.path());
}

// A run that ran beside another: complete, or refused for the lock without
// a word on standard output and nothing else on standard error.
bool completed(const RunResult& run, const Arguments& arguments) {
    SCOPED_TRACE(shownCommandLine(arguments));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, "");
    if (run.status == 0) {
        EXPECT_EQ(run.err.find("lotager:"), std::string::npos) << run.err;
        return true;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, inUse);
    return false;
}

void raceRounds(const Arguments& first, const Arguments& second, int rounds) {
    constexpr int items = 2000;
    const Fingerprints onlyFirst = afterRunsInTurn(items, {first});
    const Fingerprints onlySecond = afterRunsInTurn(items, {second});
    const Fingerprints firstThenSecond = afterRunsInTurn(items, {first, second});
    const Fingerprints secondThenFirst = afterRunsInTurn(items, {second, first});
    int bothCompleted = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempStore store;
        makeGeneratedStore(store, 29, items);
        if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
            return;
        }
        StartedRun a = startProgram(store.path(), first);
        StartedRun b = startProgram(store.path(), second);
        RunResult endA = finishRun(a, 120);
        RunResult endB = finishRun(b, 120);
        bool aDone = completed(endA, first);
        bool bDone = completed(endB, second);
        ASSERT_TRUE(aDone || bDone) << "neither run did its job";

        expectCountersMatchCatalogs(store);
        Fingerprints now = fingerprints(store.path());
        if (aDone && bDone) {
            ++bothCompleted;
            EXPECT_TRUE(now == firstThenSecond || now == secondThenFirst)
                << "not the store of the two runs one after the other:"
                << differences(now, firstThenSecond);
        } else if (aDone) {
            EXPECT_EQ(now, onlyFirst) << differences(now, onlyFirst);
        } else {
            EXPECT_EQ(now, onlySecond) << differences(now, onlySecond);
        }
    }
    testing::Test::RecordProperty("rounds_where_both_completed", bothCompleted);
}

TEST(StoreLock, RunsWithTheSameArgumentsStartedTogether) {
    raceRounds({"30"}, {"30"}, 12);
}

TEST(StoreLock, RunsWithDifferentArgumentsStartedTogether) {
    raceRounds({"30"}, {"SOLD"}, 12);
    raceRounds({"PACK"}, {"10", "SOLD"}, 6);
}

// A run stopped while it holds the store (SIGSTOP) keeps a second run out
// for as long as it is stopped; continued, it finishes its job as if alone.
TEST(StoreLock, ASecondRunFailsWhileTheFirstIsStopped) {
    constexpr int items = 20000;
    const Fingerprints alone = afterRunsInTurn(items, {{"30"}});
    TempStore store;
    makeGeneratedStore(store, 29, items);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
        return;
    }
    StartedRun first = startProgram(store.path(), {"30"});
    ASSERT_TRUE(madeFirstTemporary(first, store.path()))
        << "the first run ended before it could be stopped";
    ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
    RunResult second = runProgram(store.path(), {"SOLD"});
    ASSERT_EQ(kill(first.pid, SIGCONT), 0);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, inUse);

    RunResult firstEnd = finishRun(first, 120);
    EXPECT_EQ(firstEnd.status, 0) << firstEnd.out;
    expectCountersMatchCatalogs(store);
    Fingerprints now = fingerprints(store.path());
    EXPECT_EQ(now, alone) << differences(now, alone);
}

} // namespace
