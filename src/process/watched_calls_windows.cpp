// The watcher of the run's calls that may block on Windows: a thread that
// cuts them short (CancelSynchronousIo) once they are overdue.
#include "process/watched_calls_windows.h"

#include "stop_request.h"

#include <windows.h>

#include <csignal>
#include <cstddef>

namespace {

// After a stop request, how long a call on the console may block before it
// is cut short: long enough for a console that takes what it is sent, short
// enough that nobody waits for one that does not.
constexpr ULONGLONG consoleGraceMilliseconds = 100;

// How often the watcher looks at the call under way once a stop has been
// requested or a call with a deadline is under way; before that it sleeps.
constexpr DWORD watchSliceMilliseconds = 10;

// The most that one write hands to the system.
constexpr std::size_t writeLimit = std::size_t{1} << 30;

// The call that may block under way on the run's thread, if any.
struct WatchedCall {
    bool active = false;
    Patience patience = Patience::console;
    ULONGLONG began = 0;    // GetTickCount64
    ULONGLONG deadline = 0; // for Patience::deadline
    bool cancelled = false; // the watcher cut it short
};

// What the watcher shares with the run's thread and the control handler;
// call is read and written under lock alone.
struct Watch {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE thread = nullptr; // the run's thread, whose calls are cut short
    DWORD threadId = 0;
    HANDLE wake = nullptr; // set on a stop, and when a call with a deadline begins
    volatile std::sig_atomic_t* stop = nullptr;
    WatchedCall call;
};

// Constants at first, so that they hold before any code runs, whatever the
// order in which the program's files are initialized: no handle here starts
// as INVALID_HANDLE_VALUE, which is not a constant.
constinit Watch watch;

bool overdue(const WatchedCall& call, ULONGLONG now) {
    switch (call.patience) {
    case Patience::console:
        return stopRequested(watch.stop) && now - call.began >= consoleGraceMilliseconds;
    case Patience::untilStop:
        return stopRequested(watch.stop);
    case Patience::deadline:
        return now >= call.deadline;
    }
    return false;
}

// The watcher: cuts the run's call short once it is overdue. A cancel that
// finds nothing (the call has not reached the system yet, or has just left
// it) is tried again the next round; the run's thread can't leave the call
// and begin another while the lock is held.
DWORD WINAPI watchCalls(void*) {
    for (;;) {
        AcquireSRWLockExclusive(&watch.lock);
        WatchedCall& call = watch.call;
        if (call.active && !call.cancelled && overdue(call, GetTickCount64())) {
            call.cancelled = CancelSynchronousIo(watch.thread) != 0;
        }
        bool hurry =
            stopRequested(watch.stop) || (call.active && call.patience == Patience::deadline);
        ReleaseSRWLockExclusive(&watch.lock);
        // Nothing can be overdue before a stop or a call with a deadline,
        // and each of those wakes the watcher.
        if (WaitForSingleObject(watch.wake, hurry ? watchSliceMilliseconds : INFINITE) ==
            WAIT_FAILED) {
            return 1; // nothing is cut short from now on
        }
    }
}

} // namespace

bool beginWatched(Patience patience, ULONGLONG deadline) {
    if (watch.thread == nullptr || GetCurrentThreadId() != watch.threadId) {
        return false;
    }
    AcquireSRWLockExclusive(&watch.lock);
    watch.call = WatchedCall{true, patience, GetTickCount64(), deadline, false};
    ReleaseSRWLockExclusive(&watch.lock);
    // The watcher is asleep until there is something to be overdue; should
    // this fail, the call is cut short once a stop wakes it.
    if (patience == Patience::deadline) {
        static_cast<void>(SetEvent(watch.wake));
    }
    return true;
}

bool endWatched(bool watched) {
    if (!watched) {
        return false;
    }
    AcquireSRWLockExclusive(&watch.lock);
    bool cancelled = watch.call.cancelled;
    watch.call = WatchedCall{};
    ReleaseSRWLockExclusive(&watch.lock);
    return cancelled;
}

bool startWatchingCalls(volatile std::sig_atomic_t* requested, bool& started) {
    watch.stop = requested;
    started = false;
    if (watch.thread != nullptr) {
        return true;
    }
    watch.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (watch.wake == nullptr) {
        return false;
    }
    watch.thread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    if (watch.thread == nullptr) {
        static_cast<void>(CloseHandle(watch.wake));
        watch.wake = nullptr;
        return false;
    }
    watch.threadId = GetCurrentThreadId();
    HANDLE watcher = CreateThread(nullptr, 0, watchCalls, nullptr, 0, nullptr);
    if (watcher == nullptr) {
        static_cast<void>(CloseHandle(watch.thread));
        static_cast<void>(CloseHandle(watch.wake));
        watch.thread = nullptr;
        watch.wake = nullptr;
        return false;
    }
    // It runs for as long as the process does.
    static_cast<void>(CloseHandle(watcher));
    started = true;
    return true;
}

void noteStopRequest() {
    *watch.stop = 1;
    static_cast<void>(SetEvent(watch.wake));
}

WriteOutcome watchedWrite(HANDLE handle, bool text, const void* data, DWORD size, Patience patience,
                          ULONGLONG deadline) {
    WriteOutcome outcome;
    bool watched = beginWatched(patience, deadline);
    outcome.ok = (text ? WriteConsoleW(handle, data, size, &outcome.written, nullptr)
                       : WriteFile(handle, data, size, &outcome.written, nullptr)) != 0;
    outcome.error = outcome.ok ? 0 : GetLastError();
    outcome.cancelled =
        endWatched(watched) && !outcome.ok && outcome.error == ERROR_OPERATION_ABORTED;
    return outcome;
}

DWORD sizeOfWrite(std::size_t length) {
    return static_cast<DWORD>(length < writeLimit ? length : writeLimit);
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}
