// The expiry test: whether an item is at least a number of days old.
#pragma once

#include <cstdint>

// Seconds since the epoch, as the clock says now. The program reads the
// system clock; tests hand in their own.
using ClockReader = std::int64_t (*)();

std::int64_t systemClock();

// Expiry moments already worked out, keyed by day count and date: records of
// one date share an entry, so the calendar conversion runs once per date.
struct ExpiryCache {
    struct Entry {
        bool used;
        std::int16_t days;
        std::int16_t month;
        std::int16_t day;
        std::int16_t year;
        std::int64_t moment;
    };
    static constexpr int size = 512;
    Entry entries[size] = {};
    ClockReader clock = systemClock;
};

// A moment that no clock reaches: the item never expires.
constexpr std::int64_t neverExpires = INT64_MAX;

// 00:00:01 local time of the day that lies days after the date, carried over
// month ends with fixed month lengths (February always 28); neverExpires for
// a month outside 1 to 12 or a moment the calendar cannot convert.
std::int64_t expiryMoment(std::int16_t days, std::int16_t month, std::int16_t day,
                          std::int16_t year);

// True when the clock has reached the item's expiry moment.
bool isExpired(ExpiryCache& cache, std::int16_t days, std::int16_t month, std::int16_t day,
               std::int16_t year);
