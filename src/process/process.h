// The process as the operating system starts and ends it: its arguments as
// UTF-8 text and local time in the system's own rules, its standard output
// and standard error, and the requests to end the run (the signals on
// POSIX systems, the console's control events on Windows). It reaches the
// system through the few calls of process_system.h, which each system
// implements in a file of its own (process_posix.cpp, process_windows.cpp);
// what is said here holds on every system.
#pragma once

#include <csignal>
#include <cstddef>

// Plain text written as it is (line feeds alone) to standard output or
// standard error: the console's lines for standard output and its headless
// screen, and lotager's own texts with no console in between (help,
// version, the --check reports, the diagnostics). Until a stop is
// requested a write waits for as long as the stream takes to take it, so
// that a slow reader loses nothing; a signal that interrupts it is tried
// again. Once a stop was requested, a write that blocks gives up after a
// short grace, what it held is dropped, and that stream is sent nothing
// more: no write keeps the run from ending. The answer says whether the
// stream took all of it, and if not, why.
struct StreamResult {
    bool written = true;
    int reason = 0; // an errno value where the stream did not take it all
};
[[nodiscard]] StreamResult writePlainOutput(const char* text, std::size_t length);
[[nodiscard]] StreamResult writePlainError(const char* text, std::size_t length);

// What the signals that end a run leave for the writes that follow them:
// the request itself, set by the signal handlers, and the standard streams
// given up after it. Defined once, near main, for the whole run.
struct StopRequest {
    volatile std::sig_atomic_t requested = 0;
    bool outputGivenUp = false; // standard output blocked past its grace
    bool errorGivenUp = false;  // standard error likewise
};

// The signals a run answers. An interrupt, a terminate or a hang-up sets
// stop->requested, so that the run ends at its next safe point instead of
// in the middle of a catalog's copy, and bounds the writes to the standard
// streams from then on; a closed pipe on standard output makes its writes
// fail (EPIPE) instead of ending the process. False when any of them could
// not be set up.
bool catchStopSignals(StopRequest* stop);

// What the process starts with, as the program takes it: its arguments as
// UTF-8 text, and local time in the system's own rules. On POSIX systems the
// arguments are the bytes main was given and TZ is the C library's to read.
// On Windows main's arguments are in the ANSI code page, which loses what it
// cannot hold, so they are read again from the command line in UTF-16 into
// storage of the Windows side's own; and TZ is set aside, so that local time
// follows the machine's zone setting (the C runtime reads TZ with US
// daylight-saving rules, and zone names not at all).
struct ProcessArguments {
    int count = 0;
    char** values = nullptr; // the program's name first, then its arguments
};

// Takes the process's start: false when its command line cannot be read
// whole (the arguments are then main's).
bool takeProcessStart(int argc, char** argv, ProcessArguments& arguments);
