// The file services on POSIX (Linux): every call the program makes about
// files, through the table of system calls in store/system_calls_posix.h that
// tests can swap; the store lock in store_lock_posix.cpp, the kernel's copies
// in kernel_copy_posix.cpp. A call that a signal interrupts is made again;
// every failure becomes an error value with the file it is about.
#include "store/files_posix.h"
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
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .close = [](int fd) { return ::close(fd); },
    .read = [](int fd, void* data, std::size_t size) { return ::read(fd, data, size); },
    .write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
    .fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); },
    .lstat = [](const char* path, struct stat* status) { return ::lstat(path, status); },
    .getFlags = [](int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); },
    .fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    .fsync = [](int fd) { return ::fsync(fd); },
    .fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
    .link = [](const char* existing, const char* newName) { return ::link(existing, newName); },
    .rename = [](const char* from, const char* to) { return ::rename(from, to); },
    .unlink = [](const char* path) { return ::unlink(path); },
    .opendir = [](const char* path) { return ::opendir(path); },
    .readdir = [](DIR* directory) { return ::readdir(directory); },
    .closedir = [](DIR* directory) { return ::closedir(directory); },
    .fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
    .fgetxattr = [](int fd, const char* name, void* value,
                    std::size_t size) { return ::fgetxattr(fd, name, value, size); },
    .fsetxattr = [](int fd, const char* name, const void* value, std::size_t size,
                    int flags) { return ::fsetxattr(fd, name, value, size, flags); },
    .fremovexattr = [](int fd, const char* name) { return ::fremovexattr(fd, name); },
    .flock = [](int fd, int operation) { return ::flock(fd, operation); },
    .chdir = [](const char* path) { return ::chdir(path); },
    .fstatfs = [](int fd, struct statfs* status) { return ::fstatfs(fd, status); },
    .pread = [](int fd, void* data, std::size_t size,
                off_t offset) { return ::pread(fd, data, size, offset); },
    .copy_file_range =
        [](int from, off64_t* fromOffset, int to, off64_t* toOffset, std::size_t size,
           unsigned flags) {
            return ::copy_file_range(from, fromOffset, to, toOffset, size, flags);
        },
    .clock_gettime = [](clockid_t clock,
                        struct timespec* now) { return ::clock_gettime(clock, now); },
    .clock_nanosleep =
        [](clockid_t clock, int flags, const struct timespec* until, struct timespec* left) {
            return ::clock_nanosleep(clock, flags, until, left);
        },
    .nanosleep = [](const struct timespec* pause,
                    struct timespec* left) { return ::nanosleep(pause, left); },
};

SystemCalls systemCalls = realSystemCalls;

namespace {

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

} // namespace

FileError systemError(const char* file) {
    return failureOf(errno, file);
}

const char* systemErrorText(int code) {
    return std::strerror(code);
}

// Every refusal of POSIX's own has its words in the portable part.
const char* systemReasonText(FileFailure /*failure*/) {
    return nullptr;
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
    startStream(stream, handleOf(fd), name);
    noteVersion(status, stream.opened);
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
    startStream(stream, handleOf(fd), name);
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
    int flags = systemCalls.fcntl(fd, F_GETFL, 0);
    if (flags < 0 || systemCalls.fcntl(fd, F_SETFL, flags | O_APPEND) != 0) {
        return systemError(stream.name);
    }
    return {};
}

void pauseBriefly() {
    // Its one failure here, a signal that cuts it short, shortens the
    // pause, no more: the next look comes sooner, and the looks go on.
    timespec pause{0, 250000};
    static_cast<void>(systemCalls.nanosleep(&pause, nullptr));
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
