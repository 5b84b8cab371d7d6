// The test side's files on POSIX (temp_store.h).
#include "temp_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// Where temporary directories go.
std::string temporaryBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

std::string pathIn(const std::string& dir, const std::string& name) {
    std::string path = dir;
    path.append("/").append(name);
    return path;
}

void removeTree(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700);
    for (const std::string& name : directoryNames(path)) {
        removeTree(pathIn(path, name));
    }
    rmdir(path.c_str());
}

std::optional<std::string> readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> bytes = readAll(fd);
    if (close(fd) != 0) {
        return std::nullopt;
    }
    return bytes;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    bool written = writeAll(fd, bytes);
    return close(fd) == 0 && written;
}

bool pathExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> directoryNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* directory = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(directory);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Snapshot snapshot(const std::string& dir) {
    Snapshot entries;
    for (const std::string& name : directoryNames(dir)) {
        std::string path = pathIn(dir, name);
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            ADD_FAILURE() << "cannot stat " << path;
            continue;
        }
        EntryState state;
        state.type = status.st_mode & S_IFMT;
        if (S_ISREG(status.st_mode)) {
            state.bytes = readFile(path).value_or("(unreadable)");
        } else if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            ssize_t length = readlink(path.c_str(), target, sizeof target);
            state.bytes.assign(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        }
        state.inode = status.st_ino;
        state.modified = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
        entries[name] = state;
    }
    return entries;
}

void ageEntries(const std::string& dir) {
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string& name : directoryNames(dir)) {
        EXPECT_EQ(utimensat(AT_FDCWD, pathIn(dir, name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
            << name;
    }
}

TempStore::TempStore(const std::string& under) {
    std::string pattern = under + "/lotager-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::string message = "mkdtemp ";
        message.append(pattern).append(": ").append(std::strerror(errno));
        throw std::runtime_error(message);
    }
    path_ = pattern;
}

TempStore::~TempStore() {
    removeTree(path_);
}

InDirectory::InDirectory(const std::string& dir) {
    int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous < 0) {
        ADD_FAILURE() << "the current directory: " << std::strerror(errno);
        return;
    }
    if (chdir(dir.c_str()) != 0) {
        ADD_FAILURE() << "entering " << dir << ": " << std::strerror(errno);
        close(previous);
        return;
    }
    previous_ = previous;
}

InDirectory::~InDirectory() {
    if (previous_ >= 0) {
        EXPECT_EQ(fchdir(previous_), 0) << "going back: " << std::strerror(errno);
        close(previous_);
    }
}

void ageStore(const TempStore& store) {
    ageEntries(store.path());
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, store.path().c_str(), times, 0), 0);
}
