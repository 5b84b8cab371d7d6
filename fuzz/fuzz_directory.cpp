#include "fuzz_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char directoryPath[4096];
bool created = false;
int startDirectory = -1; // the current directory before the first entry

[[noreturn]] void systemFailure(const char* what) {
    std::fprintf(stderr, "fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void removeDirectory() {
    if (!created) {
        return;
    }
    created = false;
    if (chdir(directoryPath) == 0) {
        emptyDirectory();
    }
    if (fchdir(startDirectory) != 0 || rmdir(directoryPath) != 0) {
        std::fprintf(stderr, "fuzz: cannot remove %s: %s\n", directoryPath, std::strerror(errno));
    }
}

bool isDotEntry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Calls visit with the name of every entry of the current directory but
// "." and "..".
template <typename Visit> void forEachEntry(Visit visit) {
    DIR* directory = opendir(".");
    if (directory == nullptr) {
        systemFailure("opendir");
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                systemFailure("readdir");
            }
            break;
        }
        if (!isDotEntry(entry->d_name)) {
            visit(entry->d_name);
        }
    }
    if (closedir(directory) != 0) {
        systemFailure("closedir");
    }
}

} // namespace

void enterPrivateDirectory() {
    if (created) {
        if (chdir(directoryPath) != 0) {
            systemFailure("chdir");
        }
        return;
    }
    startDirectory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startDirectory < 0) {
        systemFailure("open the current directory");
    }
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') {
        base = "/tmp";
    }
    int length = std::snprintf(directoryPath, sizeof directoryPath, "%s/lotager-fuzz-XXXXXX", base);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof directoryPath) {
        errno = ENAMETOOLONG;
        systemFailure("temporary directory name");
    }
    if (mkdtemp(directoryPath) == nullptr) {
        systemFailure("mkdtemp");
    }
    created = true;
    if (std::atexit(removeDirectory) != 0) {
        systemFailure("atexit");
    }
    if (chdir(directoryPath) != 0) {
        systemFailure("chdir");
    }
}

void leavePrivateDirectory() {
    if (fchdir(startDirectory) != 0) {
        systemFailure("fchdir");
    }
}

void emptyDirectory() {
    forEachEntry([](const char* name) {
        if (unlink(name) != 0 && errno != ENOENT) {
            systemFailure("unlink");
        }
    });
}

void writeWholeFile(const char* name, const unsigned char* data, std::size_t size) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        systemFailure("open for writing");
    }
    std::size_t done = 0;
    while (done < size) {
        ssize_t written = write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            systemFailure("write");
        }
        done += static_cast<std::size_t>(written);
    }
    if (close(fd) != 0) {
        systemFailure("close");
    }
}

bool readWholeFile(const char* name, unsigned char* data, std::size_t capacity, std::size_t& size) {
    size = 0;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return false;
        }
        systemFailure("open for reading");
    }
    for (;;) {
        if (size == capacity) {
            unsigned char extra = 0;
            ssize_t more = read(fd, &extra, 1);
            if (more != 0) {
                fuzzFault(); // larger than anything the target wrote
            }
            break;
        }
        ssize_t got = read(fd, data + size, capacity - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            systemFailure("read");
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    if (close(fd) != 0) {
        systemFailure("close");
    }
    return true;
}

bool entryExists(const char* name) {
    struct stat status {};
    if (lstat(name, &status) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        systemFailure("lstat");
    }
    return false;
}

int countEntries(const char* prefix) {
    std::size_t length = std::strlen(prefix);
    int count = 0;
    forEachEntry([prefix, length, &count](const char* name) {
        if (std::strncmp(name, prefix, length) == 0) {
            ++count;
        }
    });
    return count;
}
