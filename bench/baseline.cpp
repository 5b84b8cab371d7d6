// baseline: the least that rewriting a whole store costs. Run in a store's
// directory, it does to every catalog what a purge that removes nothing has
// to do, with nothing in the way: the catalog file is copied to a new file by
// a plain read/write loop with a large buffer, the copy is flushed to disk and
// renamed over the original, and the directory is synced. The header file is
// read and written back as well. No record is looked at.
//
// baseline --share: the least that a run which keeps every record costs
// where the file system shares blocks between files (XFS with reflink,
// btrfs). Every byte of a catalog is read, as a purge must to see each date
// and mark, but nothing is written: the kernel copies the whole file
// (copy_file_range), then the copy is flushed, renamed and the directory
// synced as above. On a file system that does not share, the kernel copies
// the bytes, and this measures nothing in particular.
#include "store/header.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t bufferSize = 1U << 20U;
unsigned char buffer[bufferSize];
char list[64 * 1024];

const char* const temporaryName = "baseline.$$$";

bool fail(const char* what, const char* name) {
    std::fprintf(stderr, "baseline: %s %s: %s\n", what, name, std::strerror(errno));
    return false;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Reads up to `capacity` bytes of the file; the count read, or -1.
ssize_t readFile(const char* name, unsigned char* into, std::size_t capacity) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open", name);
        return -1;
    }
    std::size_t used = 0;
    while (used < capacity) {
        const ssize_t got = read(fd, into + used, capacity - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail("cannot read", name);
            close(fd);
            return -1;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    if (close(fd) != 0) {
        fail("cannot close", name);
        return -1;
    }
    return static_cast<ssize_t>(used);
}

// Reads the whole file in pieces of `piece` bytes, each written to `to`
// unless that is -1.
bool readThrough(int from, std::size_t piece, int to, const char* name) {
    for (;;) {
        const ssize_t got = read(from, buffer, piece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail("cannot read", name);
        }
        if (got == 0) {
            return true;
        }
        if (to >= 0 && !writeAll(to, buffer, static_cast<std::size_t>(got))) {
            return fail("cannot write", temporaryName);
        }
    }
}

// Reads in pieces of this size when sharing: on the XFS loop mount reads of
// 256 KiB (lotager's own size) measured faster than reads of 1 MiB.
constexpr std::size_t shareReadSize = std::size_t{256} * 1024;

// Reads the whole file, then has the kernel copy it.
bool shareData(int from, int to, const char* name) {
    if (!readThrough(from, shareReadSize, -1, name)) {
        return false;
    }
    off_t offset = 0;
    for (;;) {
        const ssize_t done = copy_file_range(from, &offset, to, nullptr, std::size_t{1} << 30U, 0);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            return fail("cannot copy", name);
        }
        if (done == 0) {
            return true;
        }
    }
}

bool rewriteCatalog(const char* name, int directory, bool share) {
    const int from = open(name, O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return fail("cannot open", name);
    }
    struct stat info {};
    if (fstat(from, &info) != 0) {
        close(from);
        return fail("cannot stat", name);
    }
    const int to =
        open(temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777U);
    if (to < 0) {
        close(from);
        return fail("cannot create", temporaryName);
    }
    bool ok = share ? shareData(from, to, name) : readThrough(from, bufferSize, to, name);
    ok = ok && (fsync(to) == 0 || fail("cannot sync", temporaryName));
    ok = (close(to) == 0 || fail("cannot close", temporaryName)) && ok;
    ok = (close(from) == 0 || fail("cannot close", name)) && ok;
    if (!ok) {
        unlink(temporaryName);
        return false;
    }
    if (rename(temporaryName, name) != 0) {
        return fail("cannot rename to", name);
    }
    return fsync(directory) == 0 || fail("cannot sync", ".");
}

bool rewriteHeader() {
    unsigned char header[storeHeaderSize];
    const ssize_t got = readFile("warelot.dat", header, sizeof header);
    if (got < 0) {
        return false;
    }
    const int fd = open("warelot.dat", O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return fail("cannot open", "warelot.dat");
    }
    const bool written = writeAll(fd, header, static_cast<std::size_t>(got));
    const bool closed = close(fd) == 0;
    return (written && closed) || fail("cannot write", "warelot.dat");
}

} // namespace

int main(int argc, char** argv) {
    const bool share = argc == 2 && std::strcmp(argv[1], "--share") == 0;
    if (argc > 1 && !share) {
        std::fprintf(stderr, "usage: baseline [--share]\n");
        return 2;
    }
    const ssize_t length =
        readFile("warelot.cat", reinterpret_cast<unsigned char*>(list), sizeof list - 1);
    if (length < 0) {
        return 1;
    }
    const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        fail("cannot open", ".");
        return 1;
    }
    // Every complete line names a catalog before its first comma.
    char* line = list;
    char* const end = list + length;
    int status = 0;
    while (status == 0 && line < end && *line != '\x1a') {
        char* lineEnd =
            static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (lineEnd == nullptr) {
            break;
        }
        char* comma =
            static_cast<char*>(std::memchr(line, ',', static_cast<std::size_t>(lineEnd - line)));
        const std::size_t nameLength =
            comma == nullptr ? 0 : static_cast<std::size_t>(comma - line);
        if (nameLength == 0 || nameLength > 8) {
            std::fprintf(stderr, "baseline: bad line in warelot.cat\n");
            status = 1;
            break;
        }
        char name[16];
        std::memcpy(name, line, nameLength);
        std::memcpy(name + nameLength, ".cat", 5);
        if (!rewriteCatalog(name, directory, share)) {
            status = 1;
        }
        line = lineEnd + 1;
    }
    if (close(directory) != 0) {
        fail("cannot close", ".");
        status = 1;
    }
    if (status == 0 && !rewriteHeader()) {
        status = 1;
    }
    return status;
}
