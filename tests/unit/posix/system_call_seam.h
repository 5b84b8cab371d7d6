// Fault injection through the file services' table of system calls: while a
// SystemCallSeam lives, every call of the table goes through it, is logged
// with the file it is about, and chosen calls fail with an errno, as a disk,
// a full file system or one without hard links would fail them. It can also
// make the directory's file system look like one that shares blocks between
// files, and log the kernel's copies. The real calls are put back when it
// ends.
#pragma once

#include "store/system_calls_posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

enum class CallKind {
    open,
    close,
    read,
    write,
    fstat,
    lstat,
    getflags,
    fchmod,
    fsync,   // of a file
    dirsync, // of the directory
    fcntl,
    link,
    rename,
    unlink,
    opendir,
    readdir,
    closedir,
    fchown,
    fgetxattr,
    fsetxattr,
    fremovexattr,
    flock,
    chdir,
    fstatfs,
    pread,
    copy_file_range,
    clock_gettime,
    clock_nanosleep,
    nanosleep,
};
constexpr int callKinds = static_cast<int>(CallKind::nanosleep) + 1;

inline const char* kindName(CallKind kind) {
    static const char* const names[callKinds] = {
        "open",      "close",           "read",          "write",           "fstat",    "lstat",
        "getflags",  "fchmod",          "fsync",         "dirsync",         "fcntl",    "link",
        "rename",    "unlink",          "opendir",       "readdir",         "closedir", "fchown",
        "fgetxattr", "fsetxattr",       "fremovexattr",  "flock",           "chdir",    "fstatfs",
        "pread",     "copy_file_range", "clock_gettime", "clock_nanosleep", "nanosleep"};
    return names[static_cast<int>(kind)];
}

struct SeenCall {
    CallKind kind;
    int index;        // from 1 within its kind
    std::string path; // the file it is about: for a descriptor, the name it was opened by
};

// One call of copy_file_range: where it read, how much it was asked for,
// and where the copy's position stood.
struct KernelCall {
    std::uint64_t from;
    std::uint64_t size;
    std::uint64_t to;
    bool operator==(const KernelCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const KernelCall& call) {
    return out << "{from " << call.from << ", size " << call.size << ", to " << call.to << "}";
}

// statfs's magic numbers of two file systems: one whose kernel copies share
// blocks, one whose copy every byte.
constexpr std::uint32_t xfsType = 0x58465342;
constexpr std::uint32_t ext4Type = 0xEF53;

class SystemCallSeam {
  public:
    SystemCallSeam() {
        EXPECT_EQ(active(), nullptr) << "two seams at once";
        active() = this;
        SystemCalls& calls = systemCalls;
        calls.open = seamOpen;
        calls.close = seamClose;
        calls.read = seamRead;
        calls.write = seamWrite;
        calls.fstat = seamFstat;
        calls.lstat = seamLstat;
        calls.getFlags = seamGetFlags;
        calls.fchmod = seamFchmod;
        calls.fsync = seamFsync;
        calls.fcntl = seamFcntl;
        calls.link = seamLink;
        calls.rename = seamRename;
        calls.unlink = seamUnlink;
        calls.opendir = seamOpendir;
        calls.readdir = seamReaddir;
        calls.closedir = seamClosedir;
        calls.fchown = seamFchown;
        calls.fgetxattr = seamFgetxattr;
        calls.fsetxattr = seamFsetxattr;
        calls.fremovexattr = seamFremovexattr;
        calls.flock = seamFlock;
        calls.chdir = seamChdir;
        calls.fstatfs = seamFstatfs;
        calls.pread = seamPread;
        calls.copy_file_range = seamCopy;
        calls.clock_gettime = seamClockGettime;
        calls.clock_nanosleep = seamClockNanosleep;
        calls.nanosleep = seamNanosleep;
    }
    ~SystemCallSeam() {
        systemCalls = realSystemCalls;
        active() = nullptr;
    }
    SystemCallSeam(const SystemCallSeam&) = delete;
    SystemCallSeam& operator=(const SystemCallSeam&) = delete;

    // The nth call of the kind fails with the errno (several may be set).
    void failAt(CallKind kind, int nth, int error) { faults_[{kind, nth}] = error; }

    // Every call of the kind that is not a chosen fault fails with the
    // errno; these are not counted as faults met.
    void refuse(CallKind kind, int error) { refusals_[static_cast<int>(kind)] = error; }

    // Every link fails with the errno, as on a file system without hard
    // links.
    void refuseLinks(int error) { refuse(CallKind::link, error); }

    // Every fchown, or every fchmod, fails with the errno, as on a file
    // system without owners or permission bits (FAT).
    void refuseOwners(int error) { refuse(CallKind::fchown, error); }
    void refuseModes(int error) { refuse(CallKind::fchmod, error); }

    // The files' file system reads as one of the type and block size (say
    // XFS, which shares blocks between files when the kernel copies), while
    // the files stay where they are; separate: every descriptor's file on a
    // file system of its own.
    void pretendFileSystem(std::uint32_t type, long block, bool separate = false) {
        pretendType_ = type;
        pretendBlock_ = block;
        separate_ = separate;
    }

    // Each copy_file_range copies at most this much.
    void copyAtMost(std::size_t bytes) { copyAtMost_ = bytes; }

    // The copies that the kernel was asked for, in order.
    const std::vector<KernelCall>& copies() const { return copies_; }

    // How many calls of the kind were made.
    int count(CallKind kind) const { return counts_[static_cast<int>(kind)]; }

    // Every clock_gettime and clock_nanosleep goes to these instead (a test
    // clock), after the seam has logged it.
    void useClock(int (*gettime)(clockid_t, timespec*),
                  int (*sleep)(clockid_t, int, const timespec*, timespec*)) {
        clockGettime_ = gettime;
        clockSleep_ = sleep;
    }

    // Calls the function with every call, before the call is made (or
    // fails), to look at the files at that moment.
    void beforeEachCall(std::function<void(const SeenCall&)> look) { look_ = std::move(look); }

    // Every write writes half of what it is given (at least one byte).
    void shortenWrites() { shortWrites_ = true; }

    const std::vector<SeenCall>& calls() const { return calls_; }

    // How many of the chosen faults were met.
    int faultsMet() const { return met_; }

    // Descriptors and directory streams opened through the seam and not
    // closed.
    std::vector<std::string> stillOpen() const {
        std::vector<std::string> open;
        for (const auto& [fd, path] : descriptors_) {
            open.push_back(path + " (fd " + std::to_string(fd) + ")");
        }
        for (std::size_t i = 0; i < directories_.size(); ++i) {
            open.emplace_back("a directory stream");
        }
        return open;
    }

  private:
    static SystemCallSeam*& active() {
        static SystemCallSeam* seam = nullptr;
        return seam;
    }

    // Logs the call; true (with errno set) when it is to fail.
    static bool fails(CallKind kind, const std::string& path) {
        SystemCallSeam& seam = *active();
        int index = ++seam.counts_[static_cast<int>(kind)];
        seam.calls_.push_back({kind, index, path});
        if (seam.look_) {
            int saved = errno;
            seam.look_(seam.calls_.back());
            errno = saved;
        }
        auto fault = seam.faults_.find({kind, index});
        if (fault != seam.faults_.end()) {
            ++seam.met_;
            errno = fault->second;
            return true;
        }
        int refusal = seam.refusals_[static_cast<int>(kind)];
        if (refusal != 0) {
            errno = refusal;
            return true;
        }
        return false;
    }
    static std::string pathOf(int fd) {
        auto found = active()->descriptors_.find(fd);
        return found == active()->descriptors_.end() ? "(fd " + std::to_string(fd) + ")"
                                                     : found->second;
    }

    static int seamOpen(const char* path, int flags, mode_t mode) {
        if (fails(CallKind::open, path)) {
            return -1;
        }
        int fd = realSystemCalls.open(path, flags, mode);
        if (fd >= 0) {
            active()->descriptors_[fd] = path;
        }
        return fd;
    }
    // A failing close still closes the descriptor, as Linux does.
    static int seamClose(int fd) {
        bool failing = fails(CallKind::close, pathOf(fd));
        int error = errno;
        active()->descriptors_.erase(fd);
        int result = realSystemCalls.close(fd);
        if (failing) {
            errno = error;
            return -1;
        }
        return result;
    }
    static ssize_t seamRead(int fd, void* data, std::size_t size) {
        return fails(CallKind::read, pathOf(fd)) ? -1 : realSystemCalls.read(fd, data, size);
    }
    static ssize_t seamWrite(int fd, const void* data, std::size_t size) {
        if (fails(CallKind::write, pathOf(fd))) {
            return -1;
        }
        if (active()->shortWrites_ && size > 1) {
            size /= 2;
        }
        return realSystemCalls.write(fd, data, size);
    }
    static int seamFstat(int fd, struct stat* status) {
        return fails(CallKind::fstat, pathOf(fd)) ? -1 : realSystemCalls.fstat(fd, status);
    }
    static int seamLstat(const char* path, struct stat* status) {
        return fails(CallKind::lstat, path) ? -1 : realSystemCalls.lstat(path, status);
    }
    static int seamGetFlags(int fd, int* flags) {
        return fails(CallKind::getflags, pathOf(fd)) ? -1 : realSystemCalls.getFlags(fd, flags);
    }
    static int seamFchmod(int fd, mode_t mode) {
        return fails(CallKind::fchmod, pathOf(fd)) ? -1 : realSystemCalls.fchmod(fd, mode);
    }
    // What reaches the disk is not what these tests look at: the syncs are
    // logged and may fail, but are not made, which keeps the tests fast.
    static int seamFsync(int fd) {
        std::string path = pathOf(fd);
        return fails(path == "." ? CallKind::dirsync : CallKind::fsync, path) ? -1 : 0;
    }
    static int seamFcntl(int fd, int command, int argument) {
        return fails(CallKind::fcntl, pathOf(fd)) ? -1
                                                  : realSystemCalls.fcntl(fd, command, argument);
    }
    static int seamLink(const char* existing, const char* newName) {
        return fails(CallKind::link, std::string(existing) + " -> " + newName)
                   ? -1
                   : realSystemCalls.link(existing, newName);
    }
    static int seamRename(const char* from, const char* to) {
        return fails(CallKind::rename, std::string(from) + " -> " + to)
                   ? -1
                   : realSystemCalls.rename(from, to);
    }
    static int seamUnlink(const char* path) {
        return fails(CallKind::unlink, path) ? -1 : realSystemCalls.unlink(path);
    }
    static DIR* seamOpendir(const char* path) {
        if (fails(CallKind::opendir, path)) {
            return nullptr;
        }
        DIR* directory = realSystemCalls.opendir(path);
        if (directory != nullptr) {
            active()->directories_.insert(directory);
        }
        return directory;
    }
    static dirent* seamReaddir(DIR* directory) {
        return fails(CallKind::readdir, ".") ? nullptr : realSystemCalls.readdir(directory);
    }
    static int seamClosedir(DIR* directory) {
        bool failing = fails(CallKind::closedir, ".");
        int error = errno;
        active()->directories_.erase(directory);
        int result = realSystemCalls.closedir(directory);
        if (failing) {
            errno = error;
            return -1;
        }
        return result;
    }

    static int seamFchown(int fd, uid_t owner, gid_t group) {
        return fails(CallKind::fchown, pathOf(fd)) ? -1 : realSystemCalls.fchown(fd, owner, group);
    }
    static ssize_t seamFgetxattr(int fd, const char* name, void* value, std::size_t size) {
        return fails(CallKind::fgetxattr, pathOf(fd))
                   ? -1
                   : realSystemCalls.fgetxattr(fd, name, value, size);
    }
    static int seamFsetxattr(int fd, const char* name, const void* value, std::size_t size,
                             int flags) {
        return fails(CallKind::fsetxattr, pathOf(fd))
                   ? -1
                   : realSystemCalls.fsetxattr(fd, name, value, size, flags);
    }
    static int seamFremovexattr(int fd, const char* name) {
        return fails(CallKind::fremovexattr, pathOf(fd)) ? -1
                                                         : realSystemCalls.fremovexattr(fd, name);
    }

    static int seamFlock(int fd, int operation) {
        return fails(CallKind::flock, pathOf(fd)) ? -1 : realSystemCalls.flock(fd, operation);
    }
    static int seamChdir(const char* path) {
        return fails(CallKind::chdir, path) ? -1 : realSystemCalls.chdir(path);
    }
    static int seamFstatfs(int fd, struct statfs* status) {
        SystemCallSeam& seam = *active();
        if (fails(CallKind::fstatfs, pathOf(fd)) || realSystemCalls.fstatfs(fd, status) != 0) {
            return -1;
        }
        if (seam.pretendType_ != 0) {
            status->f_type = seam.pretendType_;
            status->f_bsize = seam.pretendBlock_;
        }
        if (seam.separate_) {
            std::memcpy(&status->f_fsid, &fd, sizeof fd);
        }
        return 0;
    }
    static ssize_t seamPread(int fd, void* data, std::size_t size, off_t offset) {
        return fails(CallKind::pread, pathOf(fd)) ? -1
                                                  : realSystemCalls.pread(fd, data, size, offset);
    }
    static ssize_t seamCopy(int from, off64_t* fromOffset, int to, off64_t* toOffset,
                            std::size_t size, unsigned flags) {
        SystemCallSeam& seam = *active();
        EXPECT_NE(fromOffset, nullptr) << "the catalog's own position is its stream's";
        EXPECT_EQ(toOffset, nullptr) << "the copy is appended at its position";
        off_t position = lseek(to, 0, SEEK_CUR);
        seam.copies_.push_back(
            {static_cast<std::uint64_t>(fromOffset != nullptr ? *fromOffset : -1), size,
             static_cast<std::uint64_t>(position)});
        if (fails(CallKind::copy_file_range, pathOf(to))) {
            return -1;
        }
        if (seam.copyAtMost_ != 0 && size > seam.copyAtMost_) {
            size = seam.copyAtMost_;
        }
        return realSystemCalls.copy_file_range(from, fromOffset, to, toOffset, size, flags);
    }
    static int seamClockGettime(clockid_t clock, timespec* now) {
        SystemCallSeam& seam = *active();
        if (fails(CallKind::clock_gettime, "(clock)")) {
            return -1;
        }
        return (seam.clockGettime_ != nullptr ? seam.clockGettime_
                                              : realSystemCalls.clock_gettime)(clock, now);
    }
    // clock_nanosleep answers with the error, not through errno.
    static int seamClockNanosleep(clockid_t clock, int flags, const timespec* until,
                                  timespec* left) {
        SystemCallSeam& seam = *active();
        if (fails(CallKind::clock_nanosleep, "(clock)")) {
            return errno;
        }
        return (seam.clockSleep_ != nullptr ? seam.clockSleep_ : realSystemCalls.clock_nanosleep)(
            clock, flags, until, left);
    }

    static int seamNanosleep(const timespec* pause, timespec* left) {
        return fails(CallKind::nanosleep, "(pause)") ? -1 : realSystemCalls.nanosleep(pause, left);
    }

    std::map<std::pair<CallKind, int>, int> faults_;
    std::function<void(const SeenCall&)> look_;
    bool shortWrites_ = false;
    int refusals_[callKinds] = {};
    std::uint32_t pretendType_ = 0;
    long pretendBlock_ = 0;
    bool separate_ = false;
    std::size_t copyAtMost_ = 0;
    std::vector<KernelCall> copies_;
    int (*clockGettime_)(clockid_t, timespec*) = nullptr;
    int (*clockSleep_)(clockid_t, int, const timespec*, timespec*) = nullptr;
    int met_ = 0;
    int counts_[callKinds] = {};
    std::vector<SeenCall> calls_;
    std::map<int, std::string> descriptors_;
    std::set<DIR*> directories_;
};
