// Exercises every call the fault injector wraps, in a fixed order, inside the
// directory given as the argument, and prints one line per step:
// "<step> <result> <errno name or 0>". Its own output goes to fd 1 with
// write, which the injector must leave alone, as it must the pipe and
// /dev/tty the probe also touches. The steps go on after a failure so that
// one run shows the whole effect of one injected fault.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void emit(const char* text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t done = write(1, text, length);
        if (done <= 0) {
            return;
        }
        text += done;
        length -= (size_t)done;
    }
}

static void report(const char* step, long result, int error) {
    char line[128];
    const char* name = "0";
    if (result < 0) {
        name = strerrorname_np(error);
        if (name == NULL) {
            name = "?";
        }
    }
    snprintf(line, sizeof line, "%s %ld %s\n", step, result, name);
    emit(line);
}

#define STEP(name, call)                                                                           \
    do {                                                                                           \
        errno = 0;                                                                                 \
        long result_ = (long)(call);                                                               \
        report(name, result_, errno);                                                              \
    } while (0)

// Not a constant, so that a fortified build goes through __open_2.
static volatile int read_flags = O_RDONLY | O_CLOEXEC;
static volatile size_t read_size = 64;

int main(int argc, char** argv) {
    if (argc != 2 || chdir(argv[1]) != 0) {
        emit("usage: faultprobe DIRECTORY\n");
        return 2;
    }

    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0 && close(tty) != 0) {
        emit("cannot close /dev/tty\n");
    }

    int fd = open("a", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    report("create", fd, errno);
    STEP("write", write(fd, "0123456789", 10));
    STEP("fsync", fsync(fd));
    STEP("fchmod", fchmod(fd, 0640));

    // Opened while the first is still open, so that the two descriptors
    // differ and the log must tell them apart.
    char buffer[64];
    int reading = open("a", read_flags);
    report("open-read", reading, errno);
    STEP("close-write", close(fd));

    // A pipe most likely gets the fd number just freed; it must not count.
    int ends[2];
    if (pipe(ends) == 0) {
        if (write(ends[1], "x", 1) != 1) {
            emit("cannot write the pipe\n");
        }
        if (close(ends[0]) != 0 || close(ends[1]) != 0) {
            emit("cannot close the pipe\n");
        }
    }

    STEP("read", read(reading, buffer, read_size));
    STEP("close-read", close(reading));

    STEP("link", link("a", "b"));
    STEP("rename", rename("b", "c"));
    STEP("unlink-link", unlink("c"));

    errno = 0;
    DIR* directory = opendir(".");
    report("opendir", directory == NULL ? -1 : 0, errno);
    if (directory != NULL && closedir(directory) != 0) {
        emit("cannot close the directory stream\n");
    }

    fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    report("open-dir", fd, errno);
    STEP("dirsync", fsync(fd));
    STEP("close-dir", close(fd));

    STEP("unlink", unlink("a"));

    // Reading at an offset, and a copy that the kernel makes.
    fd = open("d", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    report("create-source", fd, errno);
    STEP("write-source", write(fd, "abcdefghij", 10));
    STEP("pread", pread(fd, buffer, read_size, 2));
    int copy = open("e", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    report("create-copy", copy, errno);
    off64_t from = 0;
    STEP("copy", copy_file_range(fd, &from, copy, NULL, 10, 0));
    STEP("close-source", close(fd));
    STEP("close-copy", close(copy));
    struct stat copied;
    report("copy-size", stat("e", &copied) == 0 ? (long)copied.st_size : -1, errno);
    STEP("unlink-source", unlink("d"));
    STEP("unlink-copy", unlink("e"));
    return 0;
}
