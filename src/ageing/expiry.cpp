#include "ageing/expiry.h"

#include "ageing/local_time.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr int monthLength[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int daysInCalendarYear = 365; // February has 28 days in every year
static_assert((ExpiryCache::size & (ExpiryCache::size - 1)) == 0);

// The date on a calendar of 31-day months and 372-day years, reduced to a
// slot. Dates that no calendar holds (a day of 0 or 40, a month of 13) land
// somewhere too: the entry's own date tells them apart.
unsigned slotFor(std::int16_t month, std::int16_t day, std::int16_t year) {
    std::int32_t key = std::int32_t{year} * 372 + (std::int32_t{month} - 1) * 31 + (day - 1);
    // The unsigned reduction keeps keys below 0 in a row too (size is a power
    // of two).
    return static_cast<std::uint32_t>(key) % static_cast<std::uint32_t>(ExpiryCache::size);
}

std::int64_t cachedMoment(ExpiryCache& cache, std::int16_t days, std::int16_t month,
                          std::int16_t day, std::int16_t year) {
    if (days == 0) {
        return expiryMoment(days, month, day, year);
    }
    ExpiryCache::Entry& entry = cache.entries[slotFor(month, day, year)];
    if (entry.days != days || entry.month != month || entry.day != day || entry.year != year) {
        entry = ExpiryCache::Entry{days, month, day, year, expiryMoment(days, month, day, year)};
    }
    return entry.moment;
}

} // namespace

bool localTimeText(std::int64_t moment, char (&text)[20]) {
    text[0] = '\0';
    std::tm local{};
    if (!localTimeOf(moment, local)) {
        return false;
    }
    int written =
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (written != 19) {
        text[0] = '\0';
        return false;
    }
    return true;
}

bool clockReached(std::int64_t moment, ClockReader behind, ClockReader exact) {
    std::int64_t early = behind();
    if (early != INT64_MIN) {
        if (early >= moment) {
            return true; // exact is no earlier
        }
        if (early < moment - 1) {
            return false; // exact is less than a second later
        }
    }
    return exact() >= moment;
}

std::int64_t expiryMoment(std::int16_t days, std::int16_t month, std::int16_t day,
                          std::int16_t year) {
    if (month < 1 || month > 12) {
        return neverExpires;
    }
    // In 32 bits: a day count near 32767 must not wrap to a negative day.
    std::int32_t d = static_cast<std::int32_t>(day) + days;
    std::int32_t m = month;
    std::int32_t y = year;
    // Any twelve months in a row hold 365 days, so whole years go at once.
    if (d > daysInCalendarYear) {
        std::int32_t years = (d - 1) / daysInCalendarYear;
        d -= years * daysInCalendarYear;
        y += years;
    }
    while (d > monthLength[m]) {
        d -= monthLength[m];
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    std::tm moment{};
    moment.tm_year = y;
    moment.tm_mon = m - 1;
    moment.tm_mday = d;
    moment.tm_hour = 0;
    moment.tm_min = 0;
    moment.tm_sec = 1;
    moment.tm_isdst = -1;
    std::int64_t seconds = 0;
    if (localMoment(moment, seconds)) {
        return seconds;
    }
    return neverExpires;
}

bool isExpired(ExpiryCache& cache, std::int16_t days, std::int16_t month, std::int16_t day,
               std::int16_t year) {
    std::int64_t moment = cachedMoment(cache, days, month, day, year);
    // A clock read costs as much as the rest of a record's decision: the
    // system clock is asked the cheap way first.
    if (cache.clock == systemClock) {
        return clockReached(moment, coarseSystemClock, systemClock);
    }
    return cache.clock() >= moment;
}
