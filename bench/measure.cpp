// measure: runs one program headless and records its wall time, its peak
// resident memory and its exit status.
//
//   measure RESULT PROGRAM [ARG...]
//
// The program runs in a new session, so it has no controlling terminal; it
// inherits the working directory and the standard streams, which the caller
// redirects. RESULT receives one line: "<seconds> <peak KiB> <status>", the
// status being the exit status, or 128 plus the signal that ended it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double secondsOf(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool writeResult(const char* path, double seconds, long peakKiB, int status) {
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%.6f %ld %d\n", seconds, peakKiB, status);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "measure: cannot create %s: %s\n", path, std::strerror(errno));
        return false;
    }
    const bool written = write(fd, line, static_cast<std::size_t>(length)) == length;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "measure: cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: measure RESULT PROGRAM [ARG...]\n");
        return 1;
    }
    timespec start{};
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        std::perror("measure: clock_gettime");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("measure: fork");
        return 1;
    }
    if (child == 0) {
        if (setsid() < 0) {
            std::perror("measure: setsid");
            _exit(126);
        }
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int waitStatus = 0;
    rusage usage{};
    pid_t done = -1;
    do {
        done = wait4(child, &waitStatus, 0, &usage);
    } while (done < 0 && errno == EINTR);
    timespec end{};
    if (done != child || clock_gettime(CLOCK_MONOTONIC, &end) != 0) {
        std::perror("measure: wait4");
        return 1;
    }
    int status = 1;
    if (WIFEXITED(waitStatus)) {
        status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        status = 128 + WTERMSIG(waitStatus);
    }
    // On Linux ru_maxrss is in KiB.
    return writeResult(argv[1], secondsOf(end) - secondsOf(start), usage.ru_maxrss, status) ? 0 : 1;
}
