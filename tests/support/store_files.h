// Test support: stores on real files in temporary directories, and whole
// runs of the built program.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its files when the
// object goes.
class TempStore {
  public:
    TempStore();
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const; // throws if missing
    bool exists(const std::string& name) const;
    std::vector<std::string> names() const; // sorted directory entries

  private:
    std::string path_;
};

// Byte images of the store's files.
struct Item {
    int month = 1;
    int day = 1;
    int year = 93; // years since 1900
    int pack = 0;
    int sold = 0;
    int permanent = 0;
    char fill = 'x'; // the bytes the program must pass through
};
std::string itemRecord(const Item& item);
std::string storeHeader(int itemCount, int soldCount, int packCount);
std::int16_t headerCounter(const std::string& header, int offset); // 2 item, 4 sold, 6 pack

// Item dated the given number of days before today (local date).
Item itemDaysAgo(int daysAgo);

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error: the final screen without a terminal
};

struct RunOptions {
    std::vector<std::string> environment; // extra NAME=value entries
    bool fakeTime = false;                // preload libfaketime (FAKETIME must be given)
    std::string preload;                  // further library to preload
};

// Runs the built lotager in dir with the arguments, without a controlling
// terminal (its own session), standard input from /dev/null.
RunResult runLotager(const std::string& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options = {});

// Starts a run like runLotager's, its standard output and error going to
// the files outPath and errPath, and returns at once with its process id
// (-1 when fork failed). With alarmSeconds not 0, a hung run ends by the
// alarm, with SIGALRM, after that many seconds.
pid_t startLotager(const std::string& dir, const std::vector<std::string>& arguments,
                   const RunOptions& options, const std::string& outPath,
                   const std::string& errPath, unsigned alarmSeconds);

// Pointers to the strings, then a null pointer: an argument or environment
// list for exec. It is good while the strings are.
std::vector<char*> execList(std::vector<std::string>& strings);

// Paths of the built programs and libraries, set by the build.
const char* lotagerPath();
const char* mkstorePath();
const char* faketimeLibrary();    // empty when libfaketime is not installed
const char* faultInjectPreload(); // LD_PRELOAD value that loads the fault injector
