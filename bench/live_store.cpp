// live_store: runs lotager again and again on a store that another program
// keeps writing to, as the store's own program does while it is in use, and
// counts what that program's writes lost.
//
//   live_store PROGRAM DIR RUNS HOLD_US [NAME=VALUE...]
//
// Each run plants a store in DIR (a header, one catalog of 200 items, half
// of them old enough to go, so that every run keeps a backup) and starts a
// writer that adds an item every 2 ms as the store's program does: the
// record appended to the catalog (open with O_APPEND, wait HOLD_US
// microseconds, write, close), then the header's item counter raised in
// place (open, read, write, close). PROGRAM runs with "30" in DIR, the
// NAME=VALUE entries added to its environment (LD_PRELOAD=... with the
// fault injector's FAULTINJECT_NOLINK=EPERM forces the copied backup). The
// writer goes on for 10 ms after the run, then the store is read:
//   records lost: added items that are not in the catalog;
//   header updates lost: the header's item counter below what the catalog
//   holds (a raise that went to a header that was replaced);
//   lowerings lost: the counter above it (the writer put back a counter
//   that it read before the run lowered it).
// Prints one line of totals; with LIVE_STORE_VERBOSE set, a line for each
// run that lost something or did not end with status 0.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t recordSize = 304;
constexpr std::size_t headerSize = 94;
constexpr int plantedItems = 200;

struct Record {
    unsigned char bytes[recordSize] = {};
};

void putInt16(unsigned char* at, int value) {
    at[0] = static_cast<unsigned char>(value & 0xff);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

int getInt16(const unsigned char* at) {
    return static_cast<std::int16_t>(at[0] | (at[1] << 8));
}

// An item dated daysAgo days back, its serial number in its text.
Record item(int daysAgo, std::uint32_t serial) {
    Record record;
    std::time_t when = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
    std::tm local{};
    localtime_r(&when, &local);
    putInt16(record.bytes + 0, local.tm_mon + 1);
    putInt16(record.bytes + 2, local.tm_mday);
    putInt16(record.bytes + 4, local.tm_year);
    std::memset(record.bytes + 6, daysAgo > 30 ? 'o' : 'k', 276);
    std::snprintf(reinterpret_cast<char*>(record.bytes + 6), 16, "#%u#", serial);
    return record;
}

bool writeWhole(const std::string& path, const void* data, std::size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    return close(fd) == 0 && written;
}

std::string readWhole(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[65536];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

bool plant(const std::string& dir) {
    unsigned char header[headerSize] = {};
    putInt16(header + 2, plantedItems);
    std::vector<Record> records;
    for (int i = 0; i < plantedItems; ++i) {
        records.push_back(item(i % 2 == 0 ? 60 : 3, 1000000 + static_cast<std::uint32_t>(i)));
    }
    // Removed first: FAT through fusefat cannot cut a file to nothing and
    // write it again.
    for (const char* name : {"warelot.dat", "warelot.cat", "autos.cat", "autos.bak", "TMP1.$$$",
                             "TMP2.$$$", "TMP3.$$$"}) {
        unlink((dir + "/" + name).c_str());
    }
    return writeWhole(dir + "/warelot.dat", header, headerSize) &&
           writeWhole(dir + "/warelot.cat", "autos,Cars\r\n", 12) &&
           writeWhole(dir + "/autos.cat", records.data(), records.size() * recordSize);
}

struct Writer {
    std::string dir;
    long holdMicroseconds = 0;
    std::atomic<bool> stop{false};
    std::uint32_t added = 0;
    int failures = 0;
};

// What the store's program does when an item is added.
void addItem(Writer& writer, std::uint32_t serial) {
    Record record = item(1, serial);
    int fd = open((writer.dir + "/autos.cat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        ++writer.failures;
        return;
    }
    if (writer.holdMicroseconds > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(writer.holdMicroseconds));
    }
    bool written = write(fd, record.bytes, recordSize) == static_cast<ssize_t>(recordSize);
    close(fd);
    if (!written) {
        ++writer.failures;
        return;
    }
    ++writer.added;
    fd = open((writer.dir + "/warelot.dat").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ++writer.failures;
        return;
    }
    unsigned char header[headerSize] = {};
    if (pread(fd, header, headerSize, 0) == static_cast<ssize_t>(headerSize)) {
        putInt16(header + 2, getInt16(header + 2) + 1);
        if (pwrite(fd, header, headerSize, 0) != static_cast<ssize_t>(headerSize)) {
            ++writer.failures;
        }
    } else {
        ++writer.failures;
    }
    close(fd);
}

void runWriter(Writer& writer, std::uint32_t firstSerial) {
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t serial = firstSerial; !writer.stop.load(); ++serial) {
        addItem(writer, serial);
        next += std::chrono::milliseconds(2);
        std::this_thread::sleep_until(next);
    }
}

int runProgram(const char* program, const std::string& dir, const std::vector<char*>& extra) {
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        for (char* entry : extra) {
            putenv(entry);
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        // LIVE_STORE_ERRORS=FILE: the runs' standard error appended there.
        const char* errors = std::getenv("LIVE_STORE_ERRORS");
        int error = errors != nullptr ? open(errors, O_WRONLY | O_CREAT | O_APPEND, 0644) : null;
        dup2(error < 0 ? null : error, 2);
        execl(program, "lotager", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How many of the added items (serials from first, count of them) the
// catalog holds, and how many items it holds.
void countCatalog(const std::string& catalog, std::uint32_t first, std::uint32_t count,
                  std::uint32_t& found, long& items) {
    found = 0;
    items = static_cast<long>(catalog.size() / recordSize);
    std::vector<bool> seen(count, false);
    for (std::size_t at = 0; at + recordSize <= catalog.size(); at += recordSize) {
        unsigned serial = 0;
        if (std::sscanf(catalog.c_str() + at + 6, "#%u#", &serial) == 1 && serial >= first &&
            serial < first + count && !seen[serial - first]) {
            seen[serial - first] = true;
            ++found;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: live_store PROGRAM DIR RUNS HOLD_US [NAME=VALUE...]\n");
        return 2;
    }
    const char* program = argv[1];
    std::string dir = argv[2];
    int runs = std::atoi(argv[3]);
    long hold = std::atol(argv[4]);
    std::vector<char*> extra(argv + 5, argv + argc);
    long added = 0;
    long lost = 0;
    long headerLost = 0;
    long loweringsLost = 0;
    int failedRuns = 0;
    int writerFailures = 0;
    for (int run = 0; run < runs; ++run) {
        if (!plant(dir)) {
            std::perror("planting the store");
            return 1;
        }
        Writer writer;
        writer.dir = dir;
        writer.holdMicroseconds = hold;
        std::uint32_t first = static_cast<std::uint32_t>(run) * 100000;
        std::thread thread(runWriter, std::ref(writer), first);
        // The run starts at a different moment of the writer's cycle.
        std::this_thread::sleep_for(std::chrono::microseconds(run * 397 % 2000));
        int status = runProgram(program, dir, extra);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writer.stop = true;
        thread.join();
        failedRuns += status == 0 ? 0 : 1;
        writerFailures += writer.failures;
        std::uint32_t found = 0;
        long items = 0;
        countCatalog(readWhole(dir + "/autos.cat"), first, writer.added, found, items);
        std::string header = readWhole(dir + "/warelot.dat");
        long counter = header.size() >= 4
                           ? getInt16(reinterpret_cast<const unsigned char*>(header.data()) + 2)
                           : 0;
        if (std::getenv("LIVE_STORE_VERBOSE") != nullptr &&
            (status != 0 || found != writer.added || counter != items)) {
            std::uint32_t inBackup = 0;
            long backupItems = 0;
            countCatalog(readWhole(dir + "/autos.bak"), first, writer.added, inBackup, backupItems);
            std::string catalog = readWhole(dir + "/autos.cat");
            for (std::uint32_t serial = first; serial < first + writer.added; ++serial) {
                char mark[16];
                std::snprintf(mark, sizeof mark, "#%u#", serial);
                if (catalog.find(mark) == std::string::npos) {
                    std::printf("  missing: the writer's item %u%s\n", serial - first,
                                readWhole(dir + "/autos.bak").find(mark) == std::string::npos
                                    ? ""
                                    : " (in the backup)");
                }
            }
            std::printf("run %d: status %d, added %u, found %u (backup %u), items %ld, counter "
                        "%ld\n",
                        run, status, writer.added, found, inBackup, items, counter);
        }
        added += writer.added;
        lost += static_cast<long>(writer.added - found);
        headerLost += counter < items ? items - counter : 0;
        loweringsLost += counter > items ? counter - items : 0;
    }
    std::printf("runs %d (not status 0: %d), items added %ld, records lost %ld, header updates "
                "lost %ld, lowerings lost %ld, writer's failed calls %d\n",
                runs, failedRuns, added, lost, headerLost, loweringsLost, writerFailures);
    return 0;
}
