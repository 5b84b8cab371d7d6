// The expiry test: whether an item is at least a number of days old.
#pragma once

#include <cstdint>

// Seconds since the epoch, as the clock says now. The program reads the
// system clock; tests hand in their own.
using ClockReader = std::int64_t (*)();

std::int64_t systemClock();

// The system clock as of its last tick (time()): several times cheaper to
// read than systemClock, behind it by less than a second and never ahead of
// it; INT64_MIN where it cannot be read.
std::int64_t coarseSystemClock();

// The moment in local time, "YYYY-MM-DD HH:MM:SS"; false (and "") where
// the calendar cannot convert it.
bool localTimeText(std::int64_t moment, char (&text)[20]);

// Whether the clock `exact` has reached the moment, asking first the cheaper
// clock `behind`, which trails exact by less than a second and never leads
// it. Only when behind shows the second just before the moment can the two
// answer differently, and only then is exact read: the answer is always that
// of exact() >= moment, read when behind was.
bool clockReached(std::int64_t moment, ClockReader behind, ClockReader exact);

// Expiry moments already worked out, keyed by day count and date: records of
// one date share an entry, so the calendar conversion runs once per date. An
// entry's slot follows the date on a calendar of 31-day months and 372-day
// years, so that dates in a row take slots in a row: the dates of any eleven
// years (4092 slots) never take one another's slot, and each is converted
// once in a whole run.
struct ExpiryCache {
    // An entry of day count 0 is unused: the purge asks only with positive
    // counts, and isExpired converts a count of 0 without the cache.
    struct Entry {
        std::int16_t days;
        std::int16_t month;
        std::int16_t day;
        std::int16_t year;
        std::int64_t moment;
    };
    static_assert(sizeof(Entry) == 16);
    static constexpr int size = 4096; // a power of two; 64 KiB in all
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

// True when the clock has reached the item's expiry moment. The clock is read
// for every call; the system clock through clockReached.
bool isExpired(ExpiryCache& cache, std::int16_t days, std::int16_t month, std::int16_t day,
               std::int16_t year);
