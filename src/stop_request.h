// A stop asked for: the flag that the signal handlers set (StopRequest's
// requested), read by every loop and wait that a stop ends early. Every
// module reads it in the same way, and none owns the others' view of it,
// so it stands here, as attributes.h does.
#pragma once

#include <csignal>

// Whether a stop has been asked for; never without the handlers (stop null).
inline bool stopRequested(const volatile std::sig_atomic_t* stop) {
    return stop != nullptr && *stop != 0;
}
