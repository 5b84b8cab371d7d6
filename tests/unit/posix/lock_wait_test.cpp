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
    long longestSleep = 0; // nanoseconds
    long freeAt = -1;      // after so long, the other holder lets go
    long stopAt = -1;      // ... a stop signal comes, in the middle of a sleep
    int failingSleep = 0;  // not 0: the sleeps fail with this error
    StoreLock* other = nullptr;
    volatile std::sig_atomic_t* stop = nullptr;
    timespec start{1000, 0};
};

FakeClock* fakeClock = nullptr;

long nanosecondsBetween(const timespec& from, const timespec& to) {
    return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

long waited(const FakeClock& fake) {
    return nanosecondsBetween(fake.start, fake.now);
}

void advance(timespec& time, long nanoseconds) {
    long total = time.tv_nsec + nanoseconds;
    time.tv_sec += total / 1000000000L;
    time.tv_nsec = total % 1000000000L;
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
    long asked = nanosecondsBetween(fake.now, *until);
    EXPECT_GT(asked, 0) << "a sleep that does not sleep";
    if (asked > fake.longestSleep) {
        fake.longestSleep = asked;
    }
    long before = waited(fake);
    if (fake.stopAt >= 0 && before < fake.stopAt && before + asked >= fake.stopAt) {
        advance(fake.now, fake.stopAt - before); // the signal ends the sleep
        *fake.stop = 1;
        return EINTR;
    }
    advance(fake.now, asked);
    if (fake.freeAt >= 0 && before < fake.freeAt && waited(fake) >= fake.freeAt) {
        releaseStoreLock(*fake.other);
    }
    return 0;
}

// The longest a run waits between two tries: a tenth of a second.
constexpr long retry = 100000000L;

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
    EXPECT_EQ(waited(clock_), 0);
    EXPECT_FALSE(isHeld(lock));
}

TEST_F(LockWait, TheWaitEndsAtItsTimeWithTheStoreStillBusy) {
    StoreLock lock;
    FileError got = lockStore(lock, LockMode::exclusive, 3, &stop_);
    EXPECT_EQ(got.failure, FileFailure::storeBusy);
    EXPECT_EQ(got.code, EWOULDBLOCK);
    EXPECT_FALSE(isHeld(lock));
    // Three seconds, no more, in short sleeps: tried again and again, never
    // a loop that spins.
    EXPECT_EQ(waited(clock_), 3000000000L);
    EXPECT_LE(clock_.longestSleep, retry);
}

// The run starts soon after the other one lets go: within a retry.
TEST_F(LockWait, AStoreGivenUpDuringTheWaitIsTaken) {
    clock_.freeAt = 650000000L;
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::exclusive, 60, &stop_).failure, FileFailure::none);
    EXPECT_TRUE(isHeld(lock));
    EXPECT_GE(waited(clock_), clock_.freeAt);
    EXPECT_LE(waited(clock_), clock_.freeAt + retry);
    releaseStoreLock(lock);
}

TEST_F(LockWait, AStopEndsTheWaitWithNothingHeld) {
    clock_.stopAt = 420000000L;
    StoreLock lock;
    EXPECT_EQ(lockStore(lock, LockMode::exclusive, 60, &stop_).failure, FileFailure::stopped);
    EXPECT_EQ(waited(clock_), clock_.stopAt) << "the stop ends the wait at once";
    EXPECT_FALSE(isHeld(lock));

    // A stop asked for before the wait: no wait at all.
    StoreLock again;
    clock_.start = clock_.now;
    EXPECT_EQ(lockStore(again, LockMode::shared, 60, &stop_).failure, FileFailure::stopped);
    EXPECT_EQ(waited(clock_), 0);
    EXPECT_FALSE(isHeld(again));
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
