// What the files of the POSIX file services share: a descriptor in the
// opaque FileHandle, the failures as error values, and the current
// directory opened. Private to files_posix.cpp, store_lock_posix.cpp and
// kernel_copy_posix.cpp.
#pragma once

#include "store/file_system.h"
#include "store/files.h"
#include "store/system_calls_posix.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <time.h>

inline int descriptor(const FileHandle& file) {
    return static_cast<int>(file.native);
}

inline FileHandle handleOf(int fd) {
    return FileHandle{fd};
}

inline bool isInterrupted(ssize_t result) {
    return result < 0 && errno == EINTR;
}

// The failure that errno tells of, about the file.
inline FileError failureOf(int code, const char* file) {
    switch (code) {
    case ENOENT:
        return refusal(FileFailure::missing, file, code);
    case EEXIST:
        return refusal(FileFailure::nameTaken, file, code);
    default:
        break;
    }
    return refusal(FileFailure::system, file, code);
}

inline std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Opens the current directory itself, for a sync or the store lock.
inline FileError openDirectory(int& fd) {
    fd = systemCalls.open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    return fd < 0 ? failureOf(errno, "") : FileError{};
}
