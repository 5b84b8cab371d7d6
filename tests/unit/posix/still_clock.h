// A monotonic clock for the file services' seam (SystemCallSeam::useClock)
// that stands still but for the sleeps, which pass at once and are noted:
// a wait of seconds is looked at in no time.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace stillclock {

inline long long now = 0;             // microseconds
inline std::vector<long long> pauses; // each sleep's length, microseconds

inline void reset() {
    now = 0;
    pauses.clear();
}

inline int gettime(clockid_t clock, timespec* time) {
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    time->tv_sec = static_cast<time_t>(now / 1000000);
    time->tv_nsec = static_cast<long>(now % 1000000) * 1000;
    return 0;
}

inline int sleep(clockid_t clock, int flags, const timespec* until, timespec*) {
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    EXPECT_EQ(flags, TIMER_ABSTIME);
    long long wake = static_cast<long long>(until->tv_sec) * 1000000 + until->tv_nsec / 1000;
    EXPECT_GT(wake, now) << "a sleep that does not sleep";
    pauses.push_back(wake - now);
    now = wake;
    return 0;
}

} // namespace stillclock
