// The store lock, the same on every system: what it is held through is
// opened once, then tried until it is free, the wait's time is up or a stop
// came, over the system's try, its monotonic clock and its sleep
// (store/file_system.h).
#include "store/files.h"

#include <csignal>
#include <cstdint>

namespace {

// How long a run that waits for the store lock sleeps between two tries.
// No system's lock call waits for a limited time, and a blocking one ended
// by an alarm would keep a stop that came just before it waiting for the
// alarm: the wait is a sleep between tries instead, short enough that the
// run starts soon after the other one ends and that a stop ends it at once,
// long enough to cost nothing.
constexpr std::int64_t retryMicroseconds = std::int64_t{100} * 1000;
constexpr std::int64_t microsecondsPerSecond = std::int64_t{1000} * 1000;

FileError stoppedWaiting() {
    FileError error;
    error.failure = FileFailure::stopped;
    return error;
}

// Sleeps until the next try, or the deadline if that comes first: none to
// try again, busy (the last try's answer) when the time is up, stopped
// after a stop request (no handler of the run restarts the sleep).
FileError pauseBeforeRetry(std::int64_t deadline, const FileError& busy,
                           const volatile std::sig_atomic_t* stop) {
    if (stopRequested(stop)) {
        return stoppedWaiting();
    }
    std::int64_t now = 0;
    FileError error = monotonicTime(now);
    if (failed(error)) {
        return error;
    }
    if (now >= deadline) {
        return busy;
    }
    error = sleepUntil(now + retryMicroseconds < deadline ? now + retryMicroseconds : deadline);
    if (failed(error)) {
        return error;
    }
    return stopRequested(stop) ? stoppedWaiting() : FileError{};
}

// Tries the lock until it is free, the deadline has passed or a stop came.
FileError waitForLock(const FileHandle& target, LockMode mode, int waitSeconds,
                      const volatile std::sig_atomic_t* stop) {
    std::int64_t deadline = 0;
    if (waitSeconds > 0) {
        FileError error = monotonicTime(deadline);
        if (failed(error)) {
            return error;
        }
        deadline += waitSeconds * microsecondsPerSecond;
    }
    for (;;) {
        FileError tried = tryStoreLock(target, mode);
        if (tried.failure != FileFailure::storeBusy || waitSeconds == 0) {
            return tried;
        }
        FileError paused = pauseBeforeRetry(deadline, tried, stop);
        if (failed(paused)) {
            return paused;
        }
    }
}

} // namespace

FileError lockStore(StoreLock& lock, LockMode mode, int waitSeconds,
                    const volatile std::sig_atomic_t* stop) {
    lock.held = FileHandle{};
    FileHandle target;
    FileError error = openLockTarget(target);
    if (failed(error) || target.native == -1) {
        return error;
    }
    error = waitForLock(target, mode, waitSeconds, stop);
    if (failed(error)) {
        // The lock was not taken: the close changes nothing.
        closeHandle(target);
        return error;
    }
    lock.held = target;
    return {};
}

void releaseStoreLock(StoreLock& lock) {
    // Closing the only handle of what the lock is held through ends the
    // lock; a failed close has ended it too.
    closeHandle(lock.held);
}
