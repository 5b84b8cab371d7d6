// The store lock in-process: which modes exclude each other, that it is
// given back, and a file system without locks, where the run goes on and
// says so.
#include "run/locked_run.h"
#include "store/files.h"

#include "deferred_diagnostics.h"
#include "store_layout.h"
#include "system_call_seam.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

class StoreLockTest : public InTempStore {};

TEST_F(StoreLockTest, SharedHoldersMaySitSideBySideAnExclusiveOneSitsAlone) {
    struct Case {
        LockMode first;
        LockMode second;
        FileFailure secondGets;
    };
    const Case cases[] = {
        {LockMode::shared, LockMode::shared, FileFailure::none},
        {LockMode::shared, LockMode::exclusive, FileFailure::storeBusy},
        {LockMode::exclusive, LockMode::shared, FileFailure::storeBusy},
        {LockMode::exclusive, LockMode::exclusive, FileFailure::storeBusy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first == LockMode::shared ? "shared" : "exclusive") + " then " +
                     (c.second == LockMode::shared ? "shared" : "exclusive"));
        // Two descriptors of the directory lock against each other, in one
        // process as in two.
        StoreLock first;
        StoreLock second;
        ASSERT_EQ(lockStore(first, c.first).failure, FileFailure::none);
        FileError got = lockStore(second, c.second);
        EXPECT_EQ(got.failure, c.secondGets);
        EXPECT_EQ(isHeld(second), c.secondGets == FileFailure::none);
        if (c.secondGets == FileFailure::storeBusy) {
            EXPECT_EQ(got.code, EWOULDBLOCK);
        }
        releaseStoreLock(second);
        releaseStoreLock(first);
        EXPECT_FALSE(isHeld(first));
        // Given back: the store is free for anyone.
        StoreLock after;
        EXPECT_EQ(lockStore(after, LockMode::exclusive).failure, FileFailure::none);
        releaseStoreLock(after);
    }
}

// The lock is held through the directory: a store without a catalog list
// (which a run stops at) is locked all the same, and keeps another run out.
TEST_F(StoreLockTest, AStoreWithoutAListIsLockedThroughItsDirectory) {
    StoreLock lock;
    ASSERT_EQ(lockStore(lock, LockMode::exclusive).failure, FileFailure::none);
    EXPECT_TRUE(isHeld(lock));
    StoreLock other;
    EXPECT_EQ(lockStore(other, LockMode::shared).failure, FileFailure::storeBusy);
    releaseStoreLock(lock);
}

// A run with the day count 30 on a headless console, the lock refused with
// the error; its status.
int runWithLockRefused(Program& program, int error) {
    consoleStartHeadless(program.console);
    char argument[] = "30";
    char* arguments[] = {argument};
    Options options = parseOptions(1, arguments);
    SystemCallSeam seam;
    seam.refuse(CallKind::flock, error);
    return runLocked(program, options);
}

std::string diagnosticsOf(const Program& program) {
    return deferredDiagnostics(program.diagnostics);
}

TEST_F(StoreLockTest, WithoutLocksOnTheFileSystemTheRunGoesOnAndSaysSo) {
    ASSERT_TRUE(writeFile("warelot.dat", std::string(layout::headerSize, '\0')));
    ASSERT_TRUE(writeFile("warelot.cat", ""));
    for (int error : {ENOLCK, EOPNOTSUPP, EINVAL}) {
        SCOPED_TRACE(std::strerror(error));
        auto program = std::make_unique<Program>();
        EXPECT_EQ(runWithLockRefused(*program, error), 0);
        EXPECT_EQ(diagnosticsOf(*program),
                  "lotager: the store is not locked, its file system has no locks: " +
                      std::string(std::strerror(error)) + "\n");
        EXPECT_FALSE(isHeld(program->lock));
    }

    // Any other refusal is no lock either, and the store is left alone.
    auto program = std::make_unique<Program>();
    EXPECT_EQ(runWithLockRefused(*program, EIO), 1);
    EXPECT_EQ(diagnosticsOf(*program),
              "lotager: the store cannot be locked: " + std::string(std::strerror(EIO)) + "\n");
    EXPECT_FALSE(isHeld(program->lock));
    char screen[4096];
    EXPECT_EQ(screenText(program->console, screen, sizeof screen), 0U) << "something was drawn";
}

} // namespace
