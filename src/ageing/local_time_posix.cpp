// The clock and local time on POSIX: the C library's, which follows TZ.
#include "ageing/local_time.h"

#include <ctime>
#include <time.h>

std::int64_t systemClock() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return INT64_MIN; // no clock: nothing has expired
    }
    return static_cast<std::int64_t>(now.tv_sec);
}

std::int64_t coarseSystemClock() {
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) {
        return INT64_MIN; // no reading: the exact clock decides
    }
    return static_cast<std::int64_t>(now);
}

bool localMoment(std::tm& time, std::int64_t& moment) {
    std::time_t seconds = std::mktime(&time);
    if (seconds == static_cast<std::time_t>(-1)) {
        return false;
    }
    moment = static_cast<std::int64_t>(seconds);
    return true;
}
