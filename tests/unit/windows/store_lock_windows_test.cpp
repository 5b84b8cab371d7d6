// The store lock on Windows: a byte of the catalog list far past its end,
// which handles of one process lock against each other as those of two do.
// Which modes exclude each other, that the store's own program reads and
// writes the list beside it, what a store without a list does, a volume
// without locks, the wait for a busy store on a clock of the test's own,
// and the lock's end with the process that held it, however that ended.
#include "run/locked_run.h"
#include "store/file_system.h"
#include "store/files.h"

#include "deferred_diagnostics.h"
#include "store_layout.h"
#include "system_call_seam_windows.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class WindowsStoreLock : public InTempStore {
  protected:
    void SetUp() override {
        InTempStore::SetUp();
        ASSERT_TRUE(writeFile("warelot.cat", "autos,Autos\r\n"));
    }
};

const char* modeName(LockMode mode) {
    return mode == LockMode::shared ? "shared" : "exclusive";
}

TEST_F(WindowsStoreLock, SharedHoldersMaySitSideBySideAnExclusiveOneSitsAlone) {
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
        SCOPED_TRACE(std::string(modeName(c.first)) + " then " + modeName(c.second));
        StoreLock first;
        StoreLock second;
        ASSERT_EQ(lockStore(first, c.first).failure, FileFailure::none);
        EXPECT_TRUE(isHeld(first));
        FileError got = lockStore(second, c.second);
        EXPECT_EQ(got.failure, c.secondGets);
        EXPECT_EQ(isHeld(second), c.secondGets == FileFailure::none);
        if (c.secondGets == FileFailure::storeBusy) {
            EXPECT_EQ(got.code, ERROR_LOCK_VIOLATION);
        }
        releaseStoreLock(second);
        releaseStoreLock(first);
        EXPECT_FALSE(isHeld(first));
        StoreLock after;
        EXPECT_EQ(lockStore(after, LockMode::exclusive).failure, FileFailure::none);
        releaseStoreLock(after);
    }
}

// The locked byte lies far past the list's end: the store's own program,
// and the run itself, read and write the list as if there were no lock.
TEST_F(WindowsStoreLock, TheListIsReadAndWrittenBesideTheLock) {
    StoreLock lock;
    ASSERT_EQ(lockStore(lock, LockMode::exclusive).failure, FileFailure::none);
    HANDLE other = CreateFileW(L"warelot.cat", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    char bytes[64] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(other, bytes, sizeof bytes, &got, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(bytes, got), "autos,Autos\r\n");
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(other, "boats,Boats\r\n", 13, &written, nullptr)) << GetLastError();
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_EQ(readFile("warelot.cat").value_or(""), "autos,Autos\r\nboats,Boats\r\n");
    releaseStoreLock(lock);
}

// A store whose list cannot be a list (none, a directory in its place)
// is one that no run changes: the lock is not taken, and the run says what
// is wrong with the list where it opens it.
TEST_F(WindowsStoreLock, WithoutAListNothingIsLockedAndNothingIsChanged) {
    ASSERT_TRUE(DeleteFileW(L"warelot.cat"));
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::exclusive).failure, FileFailure::none);
    EXPECT_FALSE(isHeld(lock));
    ASSERT_TRUE(CreateDirectoryW(L"warelot.cat", nullptr));
    EXPECT_EQ(lockStore(lock, LockMode::exclusive).failure, FileFailure::none);
    EXPECT_FALSE(isHeld(lock));
    releaseStoreLock(lock);
    ASSERT_TRUE(RemoveDirectoryW(L"warelot.cat"));
}

// A run with the day count 30 on a headless console; its status.
int runDays(Program& program) {
    consoleStartHeadless(program.console);
    char argument[] = "30";
    char* arguments[] = {argument};
    Options options = parseOptions(1, arguments);
    return runLocked(program, options);
}

std::string diagnosticsOf(const Program& program) {
    return deferredDiagnostics(program.diagnostics);
}

TEST_F(WindowsStoreLock, WithoutLocksOnTheVolumeTheRunGoesOnAndSaysSo) {
    ASSERT_TRUE(writeFile("warelot.dat", std::string(layout::headerSize, '\0')));
    ASSERT_TRUE(writeFile("warelot.cat", ""));
    const DWORD noLocks[] = {ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION};
    for (DWORD code : noLocks) {
        SCOPED_TRACE(code);
        auto program = std::make_unique<Program>();
        SystemCallSeam seam;
        seam.refuse(CallKind::lockFileEx, code);
        EXPECT_EQ(runDays(*program), 0);
        EXPECT_EQ(diagnosticsOf(*program),
                  "lotager: the store is not locked, its file system has no locks: " +
                      std::string(systemErrorText(static_cast<int>(code))) + "\n");
        EXPECT_FALSE(isHeld(program->lock));
        EXPECT_TRUE(seam.stillOpen().empty());
    }
}

// A list that cannot be opened for the lock, or a lock refused for another
// reason: the run stops before anything is read or drawn.
TEST_F(WindowsStoreLock, AnyOtherRefusalIsNoLockAndTheStoreIsLeftAlone) {
    ASSERT_TRUE(writeFile("warelot.dat", std::string(layout::headerSize, '\0')));
    struct Case {
        CallKind kind;
        DWORD code;
    };
    for (const Case& c : {Case{CallKind::createFile, ERROR_SHARING_VIOLATION},
                          Case{CallKind::createFile, ERROR_ACCESS_DENIED},
                          Case{CallKind::lockFileEx, ERROR_IO_DEVICE}}) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + " " + std::to_string(c.code));
        auto program = std::make_unique<Program>();
        SystemCallSeam seam;
        seam.failAt(c.kind, 1, c.code);
        EXPECT_EQ(runDays(*program), 1);
        EXPECT_EQ(diagnosticsOf(*program),
                  "lotager: the store cannot be locked: " +
                      std::string(systemErrorText(static_cast<int>(c.code))) + "\n");
        EXPECT_FALSE(isHeld(program->lock));
        char screen[4096];
        EXPECT_EQ(screenText(program->console, screen, sizeof screen), 0U) << "drawn";
        EXPECT_TRUE(seam.stillOpen().empty());
    }
}

// The test's clock: it stands still but for the sleeps, which pass at once.
struct FakeClock {
    ULONGLONG start = 1000000;
    ULONGLONG now = 1000000;
    DWORD longestSleep = 0;
    long long freeAt = -1; // after so many milliseconds, the other holder lets go
    long long stopAt = -1; // ... a stop is asked for, in the middle of a sleep
    StoreLock* other = nullptr;
    volatile std::sig_atomic_t* stop = nullptr;
};

FakeClock* fakeClock = nullptr;

long long waited(const FakeClock& fake) {
    return static_cast<long long>(fake.now - fake.start);
}

ULONGLONG fakeTicks() {
    return fakeClock->now;
}

void fakeSleep(DWORD milliseconds) {
    FakeClock& fake = *fakeClock;
    EXPECT_GT(milliseconds, 0U) << "a sleep that does not sleep";
    if (milliseconds > fake.longestSleep) {
        fake.longestSleep = milliseconds;
    }
    long long before = waited(fake);
    fake.now += milliseconds;
    if (fake.stopAt >= 0 && before < fake.stopAt && waited(fake) >= fake.stopAt) {
        *fake.stop = 1;
    }
    if (fake.freeAt >= 0 && before < fake.freeAt && waited(fake) >= fake.freeAt) {
        releaseStoreLock(*fake.other);
    }
}

// The longest a run waits between two tries, in milliseconds.
constexpr long long retry = 100;

class WindowsLockWait : public WindowsStoreLock {
  protected:
    void SetUp() override {
        WindowsStoreLock::SetUp();
        ASSERT_EQ(lockStore(other_, LockMode::exclusive).failure, FileFailure::none);
        clock_.other = &other_;
        clock_.stop = &stop_;
        fakeClock = &clock_;
        seam_.useClock(fakeTicks, fakeSleep);
    }
    void TearDown() override {
        fakeClock = nullptr;
        releaseStoreLock(other_);
    }

    SystemCallSeam seam_;
    StoreLock other_; // another run's hold on the store
    FakeClock clock_;
    volatile std::sig_atomic_t stop_ = 0;
};

TEST_F(WindowsLockWait, WithoutAWaitABusyStoreIsRefusedAtOnce) {
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::shared, 0, &stop_).failure, FileFailure::storeBusy);
    EXPECT_EQ(waited(clock_), 0);
    EXPECT_FALSE(isHeld(lock));
}

TEST_F(WindowsLockWait, TheWaitEndsAtItsTimeWithTheStoreStillBusy) {
    StoreLock lock;
    FileError got = lockStore(lock, LockMode::exclusive, 3, &stop_);
    EXPECT_EQ(got.failure, FileFailure::storeBusy);
    EXPECT_EQ(got.code, ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(isHeld(lock));
    // Three seconds, no more, in short sleeps.
    EXPECT_EQ(waited(clock_), 3000);
    EXPECT_LE(clock_.longestSleep, retry);
}

// The run starts soon after the other one lets go: within a retry.
TEST_F(WindowsLockWait, AStoreGivenUpDuringTheWaitIsTaken) {
    clock_.freeAt = 650;
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::exclusive, 60, &stop_).failure, FileFailure::none);
    EXPECT_TRUE(isHeld(lock));
    EXPECT_GE(waited(clock_), clock_.freeAt);
    EXPECT_LE(waited(clock_), clock_.freeAt + retry);
    releaseStoreLock(lock);
}

// Windows has no signal to cut the sleep short: the stop ends the wait at
// the end of the sleep it came in.
TEST_F(WindowsLockWait, AStopEndsTheWaitWithNothingHeld) {
    clock_.stopAt = 420;
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::exclusive, 60, &stop_).failure, FileFailure::stopped);
    EXPECT_GE(waited(clock_), clock_.stopAt);
    EXPECT_LE(waited(clock_), clock_.stopAt + retry);
    EXPECT_FALSE(isHeld(lock));
    StoreLock again;
    clock_.start = clock_.now;
    EXPECT_EQ(lockStore(again, LockMode::shared, 60, &stop_).failure, FileFailure::stopped);
    EXPECT_EQ(waited(clock_), 0);
    EXPECT_FALSE(isHeld(again));
}

// Started by the next test in a process of its own: holds the store lock
// of LOTAGER_LOCK_STORE until the process is ended, and says so in a file.
TEST(WindowsLockHolder, DISABLED_HoldsTheLockUntilEnded) {
    const char* store = std::getenv("LOTAGER_LOCK_STORE");
    ASSERT_NE(store, nullptr);
    InDirectory inside(store);
    StoreLock lock;
    ASSERT_EQ(lockStore(lock, LockMode::exclusive).failure, FileFailure::none);
    ASSERT_TRUE(writeFile("held", ""));
    Sleep(INFINITE);
}

// The lock ends with the process that holds it, however it ends: here the
// process is ended from outside, in the middle of its run.
TEST_F(WindowsStoreLock, TheLockEndsWithTheProcessThatHeldIt) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0U);
    ASSERT_TRUE(SetEnvironmentVariableW(L"LOTAGER_LOCK_STORE", utf16Of(store().path()).c_str()));
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_also_run_disabled_tests "
                           L"--gtest_filter=WindowsLockHolder.DISABLED_HoldsTheLockUntilEnded";
    // Its report goes nowhere: this test's output is this test's own.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nowhere, INVALID_HANDLE_VALUE) << GetLastError();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nowhere;
    startup.hStdError = nowhere;
    PROCESS_INFORMATION child{};
    bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &child) != FALSE;
    CloseHandle(nowhere);
    ASSERT_TRUE(started) << GetLastError();
    for (int i = 0; i < 500 && !pathExists("held"); ++i) {
        Sleep(10);
    }
    ASSERT_TRUE(pathExists("held")) << "the other process never held the lock";
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::shared).failure, FileFailure::storeBusy);
    EXPECT_TRUE(TerminateProcess(child.hProcess, 9));
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(lockStore(lock, LockMode::exclusive).failure, FileFailure::none);
    releaseStoreLock(lock);
}

} // namespace
