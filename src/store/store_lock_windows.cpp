// The store lock on Windows: a byte of the catalog list, tried through
// LockFileEx, and the clock and the sleep of the wait for it.
#include "store/catalog_list.h"
#include "store/files_windows.h"
#include "store/system_calls_windows.h"

#include <windows.h>

#include <cstdint>

namespace {

// The store lock is one byte of the catalog list, far past its end. Every
// run opens the list, lotager never replaces it, and no read or write of
// the store's own program comes near that byte.
constexpr DWORD lockOffsetHigh = 0x40000000; // 2^62

// Whether a list that could not be opened leaves the store to a run
// without the lock: a list that is not there, is ambiguous, is a link or
// no file at all is no list to a run either, and a run without one
// changes nothing (a purge and a new count of the counters stop at it,
// and say why). A failure of the system to open it (access, sharing, the
// disk) may pass: then the store is not locked, and the run stops.
bool runsWithoutLock(const FileError& error) {
    switch (error.failure) {
    case FileFailure::missing:
    case FileFailure::severalFiles:
    case FileFailure::symbolicLink:
    case FileFailure::notAFile:
        return true;
    default:
        break;
    }
    return false;
}

} // namespace

FileError openLockTarget(FileHandle& target) {
    FileStream list{};
    FileName actual{};
    FileError error = openExisting(list, catalogListFileName, actual);
    if (failed(error)) {
        return runsWithoutLock(error) ? FileError{} : error;
    }
    target = list.file;
    return {};
}

FileError tryStoreLock(const FileHandle& target, LockMode mode) {
    DWORD flags =
        (mode == LockMode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    OVERLAPPED at{};
    at.OffsetHigh = lockOffsetHigh;
    if (systemCalls.lockFileEx(nativeOf(target), flags, 0, 1, 0, &at)) {
        return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) {
        return refusal(FileFailure::storeBusy, "", code);
    }
    // Volumes without locks: some shares and redirectors.
    bool noLocks = code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
    return refusal(noLocks ? FileFailure::noLocks : FileFailure::system, "", code);
}

FileError monotonicTime(std::int64_t& microseconds) {
    microseconds = static_cast<std::int64_t>(systemCalls.getTickCount64()) * 1000;
    return {};
}

FileError sleepUntil(std::int64_t until) {
    std::int64_t now = static_cast<std::int64_t>(systemCalls.getTickCount64()) * 1000;
    if (until > now) {
        // Whole milliseconds, rounded up: a sleep never ends before its time.
        systemCalls.sleep(static_cast<DWORD>((until - now + 999) / 1000));
    }
    return {};
}
