// Where no hard link can be made (a kernel that protects hard links, a file
// system without them), the backup is a copy of the old version, written,
// flushed and renamed over the backup name before the new version takes the
// catalog's name. The fault injector refuses every link of the run; the
// process is killed at every file call, before and after it and after a torn
// write, and every call fails in turn: the catalog's name holds a complete
// version at every moment, and a new version always has the complete old one
// as its backup, so no record is ever only under a temporary name. The next
// run finishes the job.
#include "store_checks.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace storechecks;

constexpr int killedStatus = 128 + SIGKILL;

class BackupCopy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!faultInjectorBuilt() || testedBuild() == ProgramBuild::windows) {
            return;
        }
        fixture_ = new Fixture(faultFixture());
        TempStore store;
        TempStore logs;
        fixture_->plant(store);
        RunOptions options = withoutLinks({"FAULTINJECT_LOG=" + logs.file("calls.log")});
        RunResult run = runProgram(store.path(), {"30"}, options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        calls_ = new std::vector<Call>(parseCallLog(logs.read("calls.log"), *fixture_));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        delete calls_;
        fixture_ = nullptr;
        calls_ = nullptr;
    }
    void SetUp() override {
        if (!requireFaultInjector("links cannot be refused")) {
            return;
        }
        ASSERT_NE(calls_, nullptr) << "the run without faults failed";
    }

    // The injector preloaded, every link refused as a protected kernel does.
    static RunOptions withoutLinks(std::vector<std::string> environment) {
        RunOptions options;
        options.preload = faultInjectPreload();
        options.environment = std::move(environment);
        options.environment.emplace_back("FAULTINJECT_NOLINK=EPERM");
        return options;
    }

    static RunOptions faultAt(const Call& call, const std::string& action, bool shortWrite) {
        std::vector<std::string> environment = {"FAULTINJECT_OP=" + call.kind,
                                                "FAULTINJECT_NTH=" + std::to_string(call.index),
                                                "FAULTINJECT_ACTION=" + action};
        if (shortWrite) {
            environment.emplace_back("FAULTINJECT_SHORT=1");
        }
        return withoutLinks(environment);
    }

    // After the first run, one more without faults (links still refused)
    // finishes the job: every catalog stands rewritten with its backup.
    static void expectNextRunFinishes(const TempStore& store) {
        RunResult again = runProgram(store.path(), {"30"}, withoutLinks({}));
        EXPECT_EQ(again.status, 0) << again.out;
        StoreState state = inspectStore(store, *fixture_, LeftBy::kill);
        for (std::size_t i = 0; i < fixture_->catalogs.size(); ++i) {
            EXPECT_TRUE(state.rewritten[i] || fixture_->catalogs[i].removedItems() == 0)
                << fixture_->catalogs[i].name << " does not hold the records it should keep";
        }
    }

    static void killAtEveryCall(const std::string& action, bool shortWrite) {
        int killed = 0;
        for (const Call& call : *calls_) {
            if (shortWrite && call.kind != "write") {
                continue;
            }
            ++killed;
            SCOPED_TRACE(action + (shortWrite ? " after a short write" : "") + " at " +
                         call.describe(*fixture_));
            TempStore store;
            fixture_->plant(store);
            RunResult run = runProgram(store.path(), {"30"}, faultAt(call, action, shortWrite));
            ASSERT_EQ(run.status, killedStatus) << "the run was not killed there";
            inspectStore(store, *fixture_, LeftBy::kill);
            expectNextRunFinishes(store);
        }
        EXPECT_GT(killed, 0);
    }

    static inline Fixture* fixture_ = nullptr;
    static inline std::vector<Call>* calls_ = nullptr;
};

TEST_F(BackupCopy, EveryBackupIsACompleteCopyOfTheOldVersion) {
    TempStore store;
    fixture_->plant(store);
    RunResult run = runProgram(store.path(), {"30"}, withoutLinks({}));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    StoreState state = inspectStore(store, *fixture_);
    EXPECT_TRUE(state.temporaries.empty());
    EXPECT_EQ(state.header, fixture_->fullyLoweredHeader()) << describeCounts(state.header);
    // The links were refused, and the backup was copied from the catalog as
    // it was opened for the purge: never opened again by its name.
    int catalogOpens = 0;
    for (const Call& call : *calls_) {
        catalogOpens += call.kind == "open" && call.path == "alpha.cat" ? 1 : 0;
    }
    EXPECT_EQ(catalogOpens, 1);
}

TEST_F(BackupCopy, KilledBeforeEveryCall) {
    killAtEveryCall("kill", false);
}

TEST_F(BackupCopy, KilledAfterEveryCall) {
    killAtEveryCall("kill-after", false);
}

TEST_F(BackupCopy, KilledAfterATornWrite) {
    killAtEveryCall("kill-after", true);
}

TEST_F(BackupCopy, EveryCallFailingLeavesACompleteVersionAndNoTemporary) {
    for (const char* error : {"EIO", "ENOSPC"}) {
        for (const Call& call : *calls_) {
            SCOPED_TRACE(call.describe(*fixture_) + " failing with " + std::string(error));
            TempStore store;
            fixture_->plant(store);
            RunOptions options = faultAt(call, "fail", false);
            options.environment.emplace_back(std::string("FAULTINJECT_ERRNO=") + error);
            RunResult run = runProgram(store.path(), {"30"}, options);
            EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
            StoreState state = inspectStore(store, *fixture_);
            expectNoTemporaryLeft(store, *fixture_, state, run.err);
            expectNextRunFinishes(store);
        }
    }
}

} // namespace
