// The calls of the run's thread that may block on Windows, watched, and
// whether a handle is a console; shared by the process's standard streams
// (process_windows.cpp) and the terminal's console
// (screen/terminal_windows.cpp).
////
// Windows has no signal to cut a blocked write short, and a console write
// blocks for as long as the console takes nothing (a selection being made
// in its window, output paused, a pseudo console that nobody reads), as a
// write to a pipe does. A watcher thread cuts such a call short instead
// (CancelSynchronousIo) once it is overdue: a write to a standard stream at
// a stop request, as a signal would, and a call on the console once a stop
// has been requested and it has lasted a short grace. It watches the calls
// of the run's thread alone, and only the one call that may block at a
// time, so that no other call of the run (a catalog's write) is ever cut.
#pragma once

#include <windows.h>

#include <csignal>
#include <cstddef>

// How long a watched call may block.
enum class Patience {
    console,   // until a stop, and then the grace
    untilStop, // until a stop: cut short then, as a signal interrupts a write
    deadline,  // until its deadline, stop or no stop
};

// Starts the watcher, once for the process, the calls of this thread (the
// run's) watched from then on; a later call changes the flag that a stop
// sets. started tells whether this call started it. False when it could not
// be started.
bool startWatchingCalls(volatile std::sig_atomic_t* requested, bool& started);

// A stop request: the flag set, and the watcher woken to cut short what is
// overdue from now on.
void noteStopRequest();

// Notes that the run's thread begins a call that may block; false when it
// is not watched (no watcher, or another thread), and then blocks as long
// as it takes.
bool beginWatched(Patience patience, ULONGLONG deadline);

// Notes that the call has returned; true when the watcher cut it short.
bool endWatched(bool watched);

// How one write went, the watcher watching it.
struct WriteOutcome {
    bool ok = false;
    DWORD written = 0;      // bytes, or UTF-16 units for a console's text
    DWORD error = 0;        // the system's reason when not ok
    bool cancelled = false; // the watcher cut it short
};

WriteOutcome watchedWrite(HANDLE handle, bool text, const void* data, DWORD size, Patience patience,
                          ULONGLONG deadline);

// A write's size for the system: at most what one write hands to it.
DWORD sizeOfWrite(std::size_t length);

bool isConsole(HANDLE handle);
