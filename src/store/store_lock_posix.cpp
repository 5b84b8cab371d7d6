// The store lock on POSIX: flock on the store's directory itself, and the
// monotonic clock and the sleep of the wait for it.
#include "store/files_posix.h"
#include "store/system_calls_posix.h"

#include <cerrno>
#include <cstdint>
#include <sys/file.h>
#include <time.h>

FileError openLockTarget(FileHandle& target) {
    // The lock is on the directory itself, through an open descriptor of it.
    int fd = -1;
    FileError error = openDirectory(fd);
    if (!failed(error)) {
        target = handleOf(fd);
    }
    return error;
}

FileError tryStoreLock(const FileHandle& target, LockMode mode) {
    int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int result = 0;
    do {
        result = systemCalls.flock(descriptor(target), operation);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return {};
    }
    int code = errno;
    if (code == EWOULDBLOCK) {
        return refusal(FileFailure::storeBusy, "", code);
    }
    // File systems without locks: NFS without its lock service, some FUSE
    // file systems.
    bool noLocks = code == ENOLCK || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS;
    return refusal(noLocks ? FileFailure::noLocks : FileFailure::system, "", code);
}

FileError monotonicTime(std::int64_t& microseconds) {
    timespec now{};
    if (systemCalls.clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return systemError("");
    }
    microseconds = static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return {};
}

FileError sleepUntil(std::int64_t until) {
    timespec wake{};
    wake.tv_sec = static_cast<time_t>(until / 1000000);
    wake.tv_nsec = static_cast<long>(until % 1000000) * 1000;
    // clock_nanosleep answers with the error, not through errno.
    int error = systemCalls.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    return error == 0 || error == EINTR ? FileError{} : refusal(FileFailure::system, "", error);
}
