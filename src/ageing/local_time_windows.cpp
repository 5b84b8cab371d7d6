// The clock and local time on Windows: the system's clock, and the C
// runtime's conversion in the machine's zone (the process's start sets TZ
// aside, which the C runtime would read with US daylight-saving rules).
#include "ageing/local_time.h"

#include <windows.h>

#include <cstdint>
#include <ctime>

namespace {

// A FILETIME (100 ns units from 1601) in whole seconds from 1970.
std::int64_t secondsOf(const FILETIME& time) {
    constexpr std::uint64_t unixEpoch = 116444736000000000;
    std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<std::int64_t>((ticks - unixEpoch) / 10000000);
}

// Days from 1 January 1970 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromEpoch(std::int64_t year, std::int32_t month, std::int32_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

std::int64_t systemClock() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return secondsOf(now);
}

// The time of the system's last tick.
std::int64_t coarseSystemClock() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return secondsOf(now);
}

bool localMoment(std::tm& time, std::int64_t& moment) {
    std::tm asked = time;
    std::time_t seconds = std::mktime(&time);
    if (seconds != static_cast<std::time_t>(-1)) {
        moment = static_cast<std::int64_t>(seconds);
        return true;
    }
    // The C runtime converts no moment before 1970. Such a moment lies
    // decades in the past: counted in UTC, its zone's offset of a few hours
    // changes nothing about whether it has come.
    if (asked.tm_year >= 70) {
        return false;
    }
    std::int64_t days =
        daysFromEpoch(1900 + std::int64_t{asked.tm_year}, asked.tm_mon + 1, asked.tm_mday);
    std::int64_t timeOfDay =
        std::int64_t{asked.tm_hour} * 3600 + std::int64_t{asked.tm_min} * 60 + asked.tm_sec;
    moment = days * 86400 + timeOfDay;
    return true;
}
