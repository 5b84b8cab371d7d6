// The file services on POSIX (Linux): every call the program makes about
// files, through the table of system calls in store/system_calls_posix.h that
// tests can swap. A call that a signal interrupts is made again; every
// failure becomes an error value with the file it is about.
#include "store/file_system.h"
#include "store/file_traits_posix.h"
#include "store/files.h"
#include "store/system_calls_posix.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

// The real calls, each behind a function of the table's own type (open is
// variadic in the C library).
constexpr SystemCalls realSystemCalls{
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int fd) { return ::close(fd); },
    [](int fd, void* data, std::size_t size) { return ::read(fd, data, size); },
    [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
    [](int fd, struct stat* status) { return ::fstat(fd, status); },
    [](const char* path, struct stat* status) { return ::lstat(path, status); },
    [](int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); },
    [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    [](int fd) { return ::fsync(fd); },
    [](const char* existing, const char* newName) { return ::link(existing, newName); },
    [](const char* from, const char* to) { return ::rename(from, to); },
    [](const char* path) { return ::unlink(path); },
    [](const char* path) { return ::opendir(path); },
    [](DIR* directory) { return ::readdir(directory); },
    [](DIR* directory) { return ::closedir(directory); },
    [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
    [](int fd, const char* name, void* value, std::size_t size) {
        return ::fgetxattr(fd, name, value, size);
    },
    [](int fd, const char* name, const void* value, std::size_t size, int flags) {
        return ::fsetxattr(fd, name, value, size, flags);
    },
    [](int fd, const char* name) { return ::fremovexattr(fd, name); },
    [](int fd, int operation) { return ::flock(fd, operation); },
    [](const char* path) { return ::chdir(path); },
    [](int fd, struct statfs* status) { return ::fstatfs(fd, status); },
    [](int fd, void* data, std::size_t size, off_t offset) {
        return ::pread(fd, data, size, offset);
    },
    [](int from, off64_t* fromOffset, int to, off64_t* toOffset, std::size_t size, unsigned flags) {
        return ::copy_file_range(from, fromOffset, to, toOffset, size, flags);
    },
    [](clockid_t clock, struct timespec* now) { return ::clock_gettime(clock, now); },
    [](clockid_t clock, int flags, const struct timespec* until, struct timespec* left) {
        return ::clock_nanosleep(clock, flags, until, left);
    },
};

SystemCalls systemCalls = realSystemCalls;

namespace {

int descriptor(const FileHandle& file) {
    return static_cast<int>(file.native);
}

FileHandle handleOf(int fd) {
    return FileHandle{fd};
}

bool isInterrupted(ssize_t result) {
    return result < 0 && errno == EINTR;
}

// The failure that errno tells of, about the file.
FileError failureOf(int code, const char* file) {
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

// The extended attribute that holds a file's access ACL.
constexpr const char* accessAclName = "system.posix_acl_access";

// The answers that mean "this file system has no such attribute here"
// (ENOTSUP is EOPNOTSUPP on Linux).
bool noAttribute(int error) {
    return error == ENODATA || error == EOPNOTSUPP;
}

// The answers of a file system that has no permission bits or owners to
// set (FAT: EPERM from the kernel's own, ENOSYS through FUSE).
bool cannotBeSet(int error) {
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// Sets the file's permission bits. Where they cannot be set but the file
// has them already (FAT gives every file the same), that is no failure.
FileError setMode(int fd, mode_t mode, const char* file) {
    if (systemCalls.fchmod(fd, mode) == 0) {
        return {};
    }
    int error = errno;
    struct stat status {};
    if (cannotBeSet(error) && systemCalls.fstat(fd, &status) == 0 &&
        (status.st_mode & 07777U) == mode) {
        return {};
    }
    return failureOf(error, file);
}

// Sets the file's owner and group, likewise; ownerNotKept when this user
// may not give them.
FileError setOwner(int fd, uid_t owner, gid_t group, const char* file) {
    if (systemCalls.fchown(fd, owner, group) == 0) {
        return {};
    }
    int error = errno;
    struct stat status {};
    if (cannotBeSet(error) && systemCalls.fstat(fd, &status) == 0 && status.st_uid == owner &&
        status.st_gid == group) {
        return {};
    }
    return error == EPERM ? refusal(FileFailure::ownerNotKept, file, error)
                          : failureOf(error, file);
}

// After an interrupted close the descriptor is gone on Linux: no retry.
bool closeDescriptor(int fd) {
    return systemCalls.close(fd) == 0 || errno == EINTR;
}

// Whether the file's own flags keep it from being renamed over, linked or
// written: immutable or append-only. A file system without such flags says
// so with one of these answers, and has none.
bool refusesChange(int fd, bool& refuses) {
    int flags = 0;
    refuses = false;
    if (systemCalls.getFlags(fd, &flags) != 0) {
        return errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
    }
    refuses = (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    return true;
}

// Creates a new file for writing; fails when any file (or symbolic link)
// of that exact name exists. O_EXCL with O_CREAT never follows a symbolic
// link of that name.
int openNew(const char* name, unsigned mode) {
    return systemCalls.open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            static_cast<mode_t>(mode & 07777));
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void noteVersion(const struct stat& entry, FileVersion& version) {
    version.volume = static_cast<std::uint64_t>(entry.st_dev);
    version.index = static_cast<std::uint64_t>(entry.st_ino);
    version.size = static_cast<long long>(entry.st_size);
    version.modified = nanoseconds(entry.st_mtim);
    version.changed = nanoseconds(entry.st_ctim);
}

// A read of the stream's file, made again while a signal interrupts it.
template <typename Read> FileError readRetried(FileStream& stream, std::size_t& got, Read read) {
    for (;;) {
        ssize_t done = read();
        if (isInterrupted(done)) {
            continue;
        }
        if (done < 0) {
            return failureOf(errno, stream.name);
        }
        got = static_cast<std::size_t>(done);
        return {};
    }
}

// Opens the current directory itself, for a sync or the store lock.
FileError openDirectory(int& fd) {
    fd = systemCalls.open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    return fd < 0 ? failureOf(errno, "") : FileError{};
}

} // namespace

FileError systemError(const char* file) {
    return failureOf(errno, file);
}

const char* systemErrorText(int code) {
    return std::strerror(code);
}

int missingFileCode() {
    return ENOENT;
}

FileError ioError(const char* file) {
    return refusal(FileFailure::system, file, EIO);
}

FileError readSome(FileStream& stream, unsigned char* data, std::size_t size, std::size_t& got) {
    return readRetried(stream, got,
                       [&] { return systemCalls.read(descriptor(stream.file), data, size); });
}

FileError readSomeAt(FileStream& stream, unsigned char* data, std::size_t size,
                     std::uint64_t offset, std::size_t& got) {
    return readRetried(stream, got, [&] {
        return systemCalls.pread(descriptor(stream.file), data, size, static_cast<off_t>(offset));
    });
}

FileError writeSome(FileStream& stream, const unsigned char* data, std::size_t size,
                    std::size_t& written) {
    for (;;) {
        ssize_t done = systemCalls.write(descriptor(stream.file), data, size);
        if (isInterrupted(done)) {
            continue;
        }
        if (done < 0) {
            return systemError(stream.name);
        }
        if (done == 0) {
            return ioError(stream.name);
        }
        written = static_cast<std::size_t>(done);
        return {};
    }
}

FileError flushToDisk(FileStream& stream) {
    return systemCalls.fsync(descriptor(stream.file)) == 0 ? FileError{} : systemError(stream.name);
}

FileError closeHandle(FileHandle& file) {
    int fd = descriptor(file);
    file = FileHandle{};
    return fd < 0 || closeDescriptor(fd) ? FileError{} : systemError("");
}

FileError createEmpty(const char* name) {
    int fd = openNew(name, 0600);
    if (fd < 0) {
        return systemError(name);
    }
    if (closeDescriptor(fd)) {
        return {};
    }
    FileError error = systemError(name);
    systemCalls.unlink(name);
    return error;
}

FileError listDirectory(void (*each)(const char* name, void* context), void* context) {
    DIR* directory = systemCalls.opendir(".");
    if (directory == nullptr) {
        return systemError("");
    }
    for (;;) {
        errno = 0;
        const dirent* entry = systemCalls.readdir(directory);
        if (entry == nullptr) {
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            each(entry->d_name, context);
        }
    }
    int readError = errno;
    bool closed = systemCalls.closedir(directory) == 0;
    if (readError != 0) {
        return failureOf(readError, "");
    }
    return closed ? FileError{} : systemError("");
}

FileError openForReading(FileStream& stream, const char* name) {
    // Non-blocking, so that a FIFO in the catalog's place cannot hang the run.
    // A symbolic link is never followed: its target is not the store's file.
    int fd = systemCalls.open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP says that the name itself is a link.
        return errno == ELOOP ? refusal(FileFailure::symbolicLink, name) : systemError(name);
    }
    struct stat status {};
    if (systemCalls.fstat(fd, &status) != 0) {
        FileError error = systemError(name);
        closeDescriptor(fd);
        return error;
    }
    if (!S_ISREG(status.st_mode)) {
        closeDescriptor(fd);
        return refusal(FileFailure::notAFile, name, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    }
    stream.file = handleOf(fd);
    makeFileName(stream.name, name, "");
    noteVersion(status, stream.opened);
    stream.error = FileError{};
    stream.start = 0;
    stream.end = 0;
    return {};
}

FileError createExclusive(FileStream& stream, const char* name, const FileTraits& traits) {
    auto mode = static_cast<mode_t>(posixTraits(traits).mode & 07777);
    int fd = openNew(name, mode);
    if (fd < 0) {
        return systemError(name);
    }
    // The mode given to open is cut by the umask; the copy must carry the
    // original's bits exactly.
    FileError error = setMode(fd, mode, name);
    if (failed(error)) {
        closeDescriptor(fd);
        systemCalls.unlink(name);
        return error;
    }
    stream.file = handleOf(fd);
    makeFileName(stream.name, name, "");
    stream.error = FileError{};
    stream.start = 0;
    stream.end = 0;
    return {};
}

FileError readTraits(const FileStream& stream, FileTraits& traits) {
    int fd = descriptor(stream.file);
    struct stat entry {};
    if (systemCalls.fstat(fd, &entry) != 0) {
        return systemError(stream.name);
    }
    bool unchangeable = false;
    if (!refusesChange(fd, unchangeable)) {
        return systemError(stream.name);
    }
    if (unchangeable) {
        return refusal(FileFailure::unchangeable, stream.name);
    }
    PosixTraits posix;
    posix.mode = static_cast<unsigned>(entry.st_mode) & 07777U;
    posix.owner = entry.st_uid;
    posix.group = entry.st_gid;
    posix.hasOwner = true;
    ssize_t size = systemCalls.fgetxattr(fd, accessAclName, posix.acl, sizeof posix.acl);
    if (size < 0) {
        if (!noAttribute(errno)) {
            // An ACL that cannot be read (or is too long to keep) is not dropped.
            return systemError(stream.name);
        }
        size = 0;
    }
    posix.aclSize = static_cast<std::size_t>(size);
    traits = fileTraits(posix);
    return {};
}

void newFileTraits(FileTraits& traits) {
    PosixTraits posix;
    posix.mode = 0644;
    traits = fileTraits(posix);
}

FileError giveTraits(FileStream& stream, const FileTraits& traits) {
    int fd = descriptor(stream.file);
    PosixTraits posix = posixTraits(traits);
    if (posix.hasOwner) {
        FileError error = setOwner(fd, static_cast<uid_t>(posix.owner),
                                   static_cast<gid_t>(posix.group), stream.name);
        if (failed(error)) {
            return error;
        }
    }
    // Again after the owner: a change of owner can clear the set-id bits.
    FileError error = setMode(fd, static_cast<mode_t>(posix.mode & 07777U), stream.name);
    if (failed(error)) {
        return error;
    }
    if (posix.aclSize > 0) {
        return systemCalls.fsetxattr(fd, accessAclName, posix.acl, posix.aclSize, 0) == 0
                   ? FileError{}
                   : systemError(stream.name);
    }
    // A default ACL of the directory may have given the new file one that
    // the original does not have.
    if (systemCalls.fremovexattr(fd, accessAclName) == 0 || noAttribute(errno)) {
        return {};
    }
    return systemError(stream.name);
}

FileError openFileSize(const FileStream& stream, long long& size) {
    struct stat entry {};
    if (systemCalls.fstat(descriptor(stream.file), &entry) != 0) {
        return systemError(stream.name);
    }
    size = static_cast<long long>(entry.st_size);
    return {};
}

FileError appendFromNowOn(FileStream& stream) {
    int fd = descriptor(stream.file);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
        return systemError(stream.name);
    }
    return {};
}

void pauseBriefly() {
    // A pause, not a file call: the fault matrices leave it alone. A signal
    // that cuts it short shortens the pause, no more.
    timespec pause{0, 250000};
    ::nanosleep(&pause, nullptr);
}

FileError openFileVersion(const FileStream& stream, FileVersion& version) {
    struct stat entry {};
    if (systemCalls.fstat(descriptor(stream.file), &entry) != 0) {
        return systemError(stream.name);
    }
    noteVersion(entry, version);
    return {};
}

FileError removeFile(const char* name) {
    return systemCalls.unlink(name) == 0 ? FileError{} : systemError(name);
}

FileError linkFile(const char* existing, const char* newName) {
    if (systemCalls.link(existing, newName) == 0) {
        return {};
    }
    // A kernel that protects hard links (EPERM), a file system without them
    // (EPERM, EOPNOTSUPP; ENOSYS through FUSE), another device, or a file
    // with all the links it can have.
    int error = errno;
    if (error == EPERM || error == EXDEV || error == EOPNOTSUPP || error == ENOSYS ||
        error == EMLINK) {
        return refusal(FileFailure::linksRefused, existing, error);
    }
    return failureOf(error, error == EEXIST ? newName : existing);
}

FileError renameFile(const char* from, const char* to) {
    if (systemCalls.rename(from, to) == 0) {
        return {};
    }
    // A directory does not take the name of a file: the reason is that it
    // is one.
    if (errno == ENOTDIR) {
        return refusal(FileFailure::notAFile, from, EISDIR);
    }
    return systemError(from);
}

FileError renameOverHeld(const char* from, const char* to, FileStream& /*held*/) {
    // A name is taken from an open file as from any other.
    return renameFile(from, to);
}

FileError fileVersionOf(const char* name, FileVersion& version) {
    struct stat entry {};
    if (systemCalls.lstat(name, &entry) != 0) {
        return systemError(name);
    }
    noteVersion(entry, version);
    return {};
}

FileError syncDirectory() {
    int fd = -1;
    FileError error = openDirectory(fd);
    if (failed(error)) {
        return error;
    }
    // Some file systems cannot sync a directory and say EINVAL: their
    // renames are as durable as they get.
    if (systemCalls.fsync(fd) != 0 && errno != EINVAL) {
        error = systemError("");
    }
    if (!closeDescriptor(fd) && !failed(error)) {
        error = systemError("");
    }
    return error;
}

FileError enterDirectory(const char* path) {
    return systemCalls.chdir(path) == 0 ? FileError{} : refusal(FileFailure::system, "", errno);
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

namespace {

// How long a run that waits for the store lock sleeps between two tries.
// There is no flock with a time limit, and a blocking flock ended by an
// alarm would keep a stop that came just before it waiting for the alarm:
// the wait is a sleep between tries instead, short enough that the run
// starts soon after the other one ends and that a stop ends it at once,
// long enough to cost nothing.
constexpr long retryNanoseconds = 100L * 1000 * 1000;
constexpr long nanosecondsPerSecond = 1000L * 1000 * 1000;

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

int tryLock(int fd, int operation) {
    int result = 0;
    do {
        result = systemCalls.flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Sleeps until the next try, or the deadline if that comes first: none to
// try again, storeBusy when the time is up, stopped after a stop signal
// (no handler of the run restarts the sleep).
FileError pauseBeforeRetry(const timespec& deadline, const volatile std::sig_atomic_t* stop) {
    if (stopRequested(stop)) {
        return refusal(FileFailure::stopped, "", EINTR);
    }
    timespec now{};
    if (systemCalls.clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return systemError("");
    }
    if (!earlier(now, deadline)) {
        return refusal(FileFailure::storeBusy, "", EWOULDBLOCK);
    }
    timespec wake = now;
    wake.tv_nsec += retryNanoseconds;
    if (wake.tv_nsec >= nanosecondsPerSecond) {
        wake.tv_nsec -= nanosecondsPerSecond;
        ++wake.tv_sec;
    }
    if (earlier(deadline, wake)) {
        wake = deadline;
    }
    // clock_nanosleep answers with the error, not through errno.
    int error = systemCalls.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    if (error != 0 && error != EINTR) {
        return refusal(FileFailure::system, "", error);
    }
    return stopRequested(stop) ? refusal(FileFailure::stopped, "", EINTR) : FileError{};
}

// Tries the lock until it is free, the deadline has passed or a stop came.
FileError waitForLock(int fd, int operation, int waitSeconds,
                      const volatile std::sig_atomic_t* stop) {
    timespec deadline{};
    if (waitSeconds > 0 && systemCalls.clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        return systemError("");
    }
    deadline.tv_sec += waitSeconds;
    for (;;) {
        if (tryLock(fd, operation) == 0) {
            return {};
        }
        int code = errno;
        if (code != EWOULDBLOCK) {
            // File systems without locks: NFS without its lock service,
            // some FUSE file systems.
            bool noLocks = code == ENOLCK || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS;
            return refusal(noLocks ? FileFailure::noLocks : FileFailure::system, "", code);
        }
        if (waitSeconds == 0) {
            return refusal(FileFailure::storeBusy, "", code);
        }
        FileError paused = pauseBeforeRetry(deadline, stop);
        if (failed(paused)) {
            return paused;
        }
    }
}

} // namespace

FileError lockStore(StoreLock& lock, LockMode mode, int waitSeconds,
                    const volatile std::sig_atomic_t* stop) {
    lock.held = FileHandle{};
    // The lock is on the directory itself, through an open descriptor of it.
    int fd = -1;
    FileError error = openDirectory(fd);
    if (failed(error)) {
        return error;
    }
    error = waitForLock(fd, mode == LockMode::shared ? LOCK_SH : LOCK_EX, waitSeconds, stop);
    if (failed(error)) {
        closeDescriptor(fd);
        return error;
    }
    lock.held = handleOf(fd);
    return {};
}

void releaseStoreLock(StoreLock& lock) {
    // Closing the only descriptor of the open directory ends the lock; a
    // failed close has ended it too.
    closeHandle(lock.held);
}

namespace {

// The file systems whose kernel copies share blocks, by the magic number
// that statfs gives.
constexpr std::uint32_t xfsMagic = 0x58465342;
constexpr std::uint32_t btrfsMagic = 0x9123683E;

// A larger block than this is not taken for the unit of sharing.
constexpr std::uint64_t largestSharingBlock = std::uint64_t{64} * 1024;

// The most that one copy_file_range is asked for (the kernel copies at most
// about 2 GiB a call).
constexpr std::uint64_t largestKernelCopy = std::uint64_t{1} << 30;

// The answers of a kernel that cannot copy between the two files: the call
// is missing, the files are on two file systems, or theirs does not take it.
bool isRefusal(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

bool sameFileSystem(const struct statfs& one, const struct statfs& other) {
    return one.f_type == other.f_type &&
           std::memcmp(&one.f_fsid, &other.f_fsid, sizeof one.f_fsid) == 0;
}

} // namespace

std::size_t sharingBlockSize(const FileStream& from, const FileStream& to) {
    struct statfs source {};
    struct statfs target {};
    if (systemCalls.fstatfs(descriptor(from.file), &source) != 0 ||
        systemCalls.fstatfs(descriptor(to.file), &target) != 0 || !sameFileSystem(source, target)) {
        return 0;
    }
    auto type = static_cast<std::uint32_t>(target.f_type);
    if (type != xfsMagic && type != btrfsMagic) {
        return 0;
    }
    auto block = static_cast<std::uint64_t>(target.f_bsize);
    bool powerOfTwo = block != 0 && (block & (block - 1)) == 0;
    return powerOfTwo && block <= largestSharingBlock ? static_cast<std::size_t>(block) : 0;
}

TransferStatus copyByKernel(FileStream& from, std::uint64_t offset, FileStream& to,
                            std::uint64_t size, std::uint64_t& copied) {
    copied = 0;
    if (!writeOutPending(to)) {
        return TransferStatus::writeFailed;
    }
    auto position = static_cast<off64_t>(offset);
    while (copied < size) {
        std::uint64_t piece = size - copied < largestKernelCopy ? size - copied : largestKernelCopy;
        // No offset for the copy: the bytes go where its writes have got to,
        // and its position moves past them for the writes that follow.
        ssize_t done =
            systemCalls.copy_file_range(descriptor(from.file), &position, descriptor(to.file),
                                        nullptr, static_cast<std::size_t>(piece), 0);
        if (isInterrupted(done)) {
            continue;
        }
        if (done < 0) {
            if (isRefusal(errno)) {
                return TransferStatus::refused;
            }
            to.error = systemError(to.name);
            return TransferStatus::writeFailed;
        }
        if (done == 0) {
            // The file ends before bytes that were read from it: it was cut
            // meanwhile.
            from.error = ioError(from.name);
            return TransferStatus::readFailed;
        }
        copied += static_cast<std::uint64_t>(done);
    }
    return TransferStatus::done;
}
