// Local time of a moment, for what is shown: the C library's conversion,
// the same call on every system (on Windows once the process's start has
// set TZ aside, so that it follows the machine's own zone).
#include "ageing/local_time.h"

#include <ctime>

bool localTimeOf(std::int64_t moment, std::tm& time) {
    auto seconds = static_cast<std::time_t>(moment);
    // The program has one thread: the C library's own storage serves.
    const std::tm* local = std::localtime(&seconds);
    if (local == nullptr) {
        return false;
    }
    time = *local;
    return true;
}
