// The operating-system calls that the file services make, in one table. The
// program runs on the real calls; a test may put its own function in an
// entry (and must put the real one back) to make that call fail the way a
// disk, a full file system or a file system without hard links would.
// Nothing but the POSIX file services (files_posix.h) calls through it.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* data, std::size_t size);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fstat)(int fd, struct stat* status);
    int (*lstat)(const char* path, struct stat* status); // a name, never followed
    // The file's own flags (immutable, append-only); ENOTTY and the like
    // where the file system has none.
    int (*getFlags)(int fd, int* flags);
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd); // of a file and of the directory alike
    // fcntl with an int argument: the open file's status flags (F_GETFL,
    // F_SETFL), which turn a stream's writes into appends.
    int (*fcntl)(int fd, int command, int argument);
    int (*link)(const char* existing, const char* newName);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* directory);
    int (*closedir)(DIR* directory);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    // Extended attributes: the store's files carry their access ACL in one.
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    int (*flock)(int fd, int operation); // the store lock, on the directory
    int (*chdir)(const char* path);
    int (*fstatfs)(int fd, struct statfs* status);
    ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset);
    // Copies between two files inside the kernel, sharing their blocks where
    // the file system can; a null offset means the file's own position.
    ssize_t (*copy_file_range)(int from, off64_t* fromOffset, int to, off64_t* toOffset,
                               std::size_t size, unsigned flags);
    // The monotonic clock and a sleep on it, for a run that waits for the
    // store lock. clock_nanosleep answers with the error, not through errno.
    int (*clock_gettime)(clockid_t clock, struct timespec* now);
    int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec* until,
                           struct timespec* left);
    // A short pause on the real-time clock, which a signal may cut short.
    int (*nanosleep)(const struct timespec* pause, struct timespec* left);
};

// The operating system's own calls.
extern const SystemCalls realSystemCalls;

// The calls that the file services make: the real ones, unless a test has
// swapped some of them.
extern SystemCalls systemCalls;
