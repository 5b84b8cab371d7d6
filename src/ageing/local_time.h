// What the expiry test asks of the system: its clock, and the conversion of
// a local date and time of day to a moment and back (for the receipt's run
// time), in the system's own zone and daylight-saving rules, the same as
// the clock's. Each system implements
// it in a file of its own (local_time_posix.cpp, local_time_windows.cpp),
// but for localTimeOf, the same C library call everywhere (local_time.cpp).
#pragma once

#include <cstdint>
#include <ctime>

// Seconds since 1970 as the system clock says now; INT64_MIN where it
// cannot be read.
std::int64_t systemClock();

// The system clock as of its last tick: several times cheaper to read than
// systemClock, behind it by less than a second and never ahead of it;
// INT64_MIN where it cannot be read.
std::int64_t coarseSystemClock();

// Seconds since 1970 of the local time (tm_isdst -1: whichever the zone
// has then); false where the system cannot convert it.
bool localMoment(std::tm& time, std::int64_t& moment);

// The local date and time of day of the moment; false where the system
// cannot convert it.
bool localTimeOf(std::int64_t moment, std::tm& time);
