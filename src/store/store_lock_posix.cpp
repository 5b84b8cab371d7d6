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

FileError readMonotonicClock(std::int64_t& now) {
    timespec reading{};
    if (systemCalls.clock_gettime(CLOCK_MONOTONIC, &reading) != 0) {
        return systemError("");
    }
    now = nanoseconds(reading);
    return {};
}

FileError sleepFor(std::int64_t length) {
    constexpr std::int64_t perSecond = std::int64_t{1000} * 1000 * 1000;
    timespec time{};
    time.tv_sec = static_cast<time_t>(length / perSecond);
    time.tv_nsec = static_cast<long>(length % perSecond);
    // clock_nanosleep answers with the error, not through errno.
    int error = systemCalls.clock_nanosleep(CLOCK_MONOTONIC, 0, &time, nullptr);
    return error == 0 || error == EINTR ? FileError{} : refusal(FileFailure::system, "", error);
}
