// Waiting for the store lock, on a clock of the test's own: the run tries
// again after each sleep until the lock is free, the time is up or a stop
// comes, and sleeps between the tries instead of spinning.
#include "store/files.h"

#include "system_call_seam.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

// The test's clock: it stands still but for the sleeps, which pass at once.
struct FakeClock {
    timespec now{1000, 0};
    int sleeps = 0;
    long longestSleep = 0; // nanoseconds
    int freeAfter = -1;    // the sleep after which the other holder lets go
    int stopAfter = -1;    // the sleep that a stop signal ends
    int failingSleep = 0;  // not 0: the sleeps fail with this error
    StoreLock* other = nullptr;
    volatile std::sig_atomic_t* stop = nullptr;
};

FakeClock* fakeClock = nullptr;

long nanosecondsBetween(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

int fakeGettime(clockid_t clock, timespec* now) {
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    *now = fakeClock->now;
    return 0;
}

int fakeSleep(clockid_t clock, int flags, const timespec* until, timespec*) {
    FakeClock& fake = *fakeClock;
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    EXPECT_EQ(flags, TIMER_ABSTIME);
    if (fake.failingSleep != 0) {
        return fake.failingSleep;
    }
    ++fake.sleeps;
    long length = nanosecondsBetween(fake.now, *until);
    EXPECT_GT(length, 0) << "a sleep that does not sleep";
    if (length > fake.longestSleep) {
        fake.longestSleep = length;
    }
    if (fake.sleeps == fake.stopAfter) {
        *fake.stop = 1;
        fake.now.tv_nsec += 1; // the signal came at once
        return EINTR;
    }
    fake.now = *until;
    if (fake.sleeps == fake.freeAfter) {
        releaseStoreLock(*fake.other);
    }
    return 0;
}

class LockWait : public InTempStore {
  protected:
    void SetUp() override {
        InTempStore::SetUp();
        ASSERT_EQ(lockStore(other_, LockMode::exclusive).failure, FileFailure::none);
        clock_.other = &other_;
        clock_.stop = &stop_;
        fakeClock = &clock_;
        seam_.useClock(fakeGettime, fakeSleep);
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

TEST_F(LockWait, WithoutAWaitABusyStoreIsRefusedAtOnce) {
    StoreLock lock;
    FileError got = lockStore(lock, LockMode::shared, 0, &stop_);
    EXPECT_EQ(got.failure, FileFailure::storeBusy);
    EXPECT_EQ(got.code, EWOULDBLOCK);
    EXPECT_EQ(clock_.sleeps, 0);
    EXPECT_FALSE(isHeld(lock));
}

TEST_F(LockWait, TheWaitEndsAtItsTimeWithTheStoreStillBusy) {
    StoreLock lock;
    timespec start = clock_.now;
    FileError got = lockStore(lock, LockMode::exclusive, 3, &stop_);
    EXPECT_EQ(got.failure, FileFailure::storeBusy);
    EXPECT_EQ(got.code, EWOULDBLOCK);
    EXPECT_FALSE(isHeld(lock));
    // Three seconds, no more, in sleeps of a tenth of a second at most:
    // about ten tries a second, never a loop that spins.
    EXPECT_EQ(nanosecondsBetween(start, clock_.now), 3000000000L);
    EXPECT_EQ(clock_.sleeps, 30);
    EXPECT_LE(clock_.longestSleep, 100000000L);
}

TEST_F(LockWait, AStoreGivenUpDuringTheWaitIsTaken) {
    clock_.freeAfter = 7;
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::exclusive, 60, &stop_).failure, FileFailure::none);
    EXPECT_TRUE(isHeld(lock));
    EXPECT_EQ(clock_.sleeps, 7);
    releaseStoreLock(lock);
}

TEST_F(LockWait, AStopEndsTheWaitWithNothingHeld) {
    clock_.stopAfter = 4;
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::exclusive, 60, &stop_).failure, FileFailure::stopped);
    EXPECT_EQ(clock_.sleeps, 4);
    EXPECT_FALSE(isHeld(lock));

    // A stop asked for before the wait: not a single sleep.
    StoreLock again;
    clock_.sleeps = 0;
    EXPECT_EQ(lockStore(again, LockMode::shared, 60, &stop_).failure, FileFailure::stopped);
    EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(LockWait, ASleepThatFailsEndsTheWaitWithItsError) {
    clock_.failingSleep = EINVAL;
    StoreLock lock;
    FileError got = lockStore(lock, LockMode::exclusive, 60, &stop_);
    EXPECT_EQ(got.failure, FileFailure::system);
    EXPECT_EQ(got.code, EINVAL);
    EXPECT_FALSE(isHeld(lock));
}

} // namespace
