// What the process asks of the operating system, and all that it asks: a
// few calls, each answering how it went, implemented once for each system
// in a file of its own (process_posix.cpp, process_windows.cpp).
// process.cpp keeps what every system shares (what a stop request does to
// the writes) and reaches the system through these alone. Private to the
// process module.
#pragma once

#include "process/process.h"

#include <csignal>
#include <cstddef>

enum class StandardStream { output, error };

// How a write to a standard stream went: some of the data taken (how much
// is in taken), none because a signal came first (on Windows: the stop
// request), or a failure (the reason in errno).
enum class StreamWrite { taken, interrupted, failed };

// Writes some of data to a standard stream, waiting for as long as it
// takes: taken, failed, or interrupted by a signal (on Windows: by the stop
// request), so that the caller can look at the stop request before it
// tries again.
[[nodiscard]] StreamWrite systemWriteStream(StandardStream stream, const char* data,
                                            std::size_t length, std::size_t& taken);

// Writes all of data to a standard stream within the given time, a signal
// on the way no reason to stop. False when the stream did not take it all:
// errno EAGAIN when the time ran out, the stream's own reason otherwise.
[[nodiscard]] bool systemWriteStreamWithin(StandardStream stream, const char* data,
                                           std::size_t length, long long microseconds);

// From now on a request to end the run (on POSIX systems an interrupt, a
// terminate or a hang-up; on Windows Ctrl+C, Ctrl+Break, the console's
// close or a shutdown) sets *requested, and a reader that went away makes
// the standard streams' writes fail instead of ending the process.
[[nodiscard]] bool systemCatchStops(volatile std::sig_atomic_t* requested);

// The process's arguments as UTF-8 into arguments (count and values; on
// Windows from the command line, into storage of its own), and local time
// in the system's own rules; false when the command line cannot be read
// whole.
[[nodiscard]] bool systemProcessStart(int argc, char** argv, ProcessArguments& arguments);
