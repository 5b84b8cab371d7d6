// runs: what a run of kept bytes costs by the kernel and by writing, for
// the shortest run that lotager hands to the kernel. Run in a directory of
// the file system to measure, it writes a 64 MiB file and then, for each run
// length from 4 KiB up, puts that file into a new one as runs of that
// length, once with copy_file_range per run and once with write per run
// (from memory, as the purge writes from its buffer), each followed by
// fsync; the best of three of each is printed:
//
//   run_KiB  kernel_s  write_s  ratio
//
// Every run starts on a block boundary in both files, as those that lotager
// hands over do. The files are removed at the end.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t fileSize = std::size_t{64} << 20U;
unsigned char data[fileSize];

const char* const sourceName = "runs-source.$$$";
const char* const copyName = "runs-copy.$$$";

bool fail(const char* what) {
    std::fprintf(stderr, "runs: %s: %s\n", what, std::strerror(errno));
    return false;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool copyRun(int from, off64_t offset, int to, std::size_t size) {
    while (size > 0) {
        const ssize_t done = copy_file_range(from, &offset, to, nullptr, size, 0);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Seconds to make the copy as runs of the length, or a negative number.
double timeCopy(int source, std::size_t run, bool byKernel) {
    unlink(copyName);
    sync();
    const double start = now();
    const int to = open(copyName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
        fail("cannot create the copy");
        return -1;
    }
    bool ok = true;
    for (std::size_t offset = 0; ok && offset < fileSize; offset += run) {
        ok = byKernel ? copyRun(source, static_cast<off64_t>(offset), to, run)
                      : writeAll(to, data + offset, run);
    }
    ok = ok && fsync(to) == 0;
    ok = close(to) == 0 && ok;
    if (!ok) {
        fail(byKernel ? "copy_file_range" : "write");
        return -1;
    }
    return now() - start;
}

} // namespace

int main() {
    for (std::size_t i = 0; i < fileSize; ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    }
    const int source = open(sourceName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (source < 0) {
        fail("cannot create the source");
        return 1;
    }
    int status = 0;
    if (!writeAll(source, data, fileSize) || fsync(source) != 0) {
        fail("cannot write the source");
        status = 1;
    }
    std::printf("%8s %9s %9s %6s\n", "run_KiB", "kernel_s", "write_s", "ratio");
    for (std::size_t run = 4096; status == 0 && run <= std::size_t{1} << 20U; run *= 2) {
        double best[2] = {1e9, 1e9};
        for (int round = 0; status == 0 && round < 3; ++round) {
            for (int byKernel = 0; byKernel < 2; ++byKernel) {
                const double seconds = timeCopy(source, run, byKernel != 0);
                if (seconds < 0) {
                    status = 1;
                } else if (seconds < best[byKernel]) {
                    best[byKernel] = seconds;
                }
            }
        }
        if (status == 0) {
            std::printf("%8zu %9.4f %9.4f %6.2f\n", run / 1024, best[1], best[0],
                        best[1] / best[0]);
        }
    }
    if (close(source) != 0) {
        status = 1;
    }
    unlink(sourceName);
    unlink(copyName);
    return status;
}
