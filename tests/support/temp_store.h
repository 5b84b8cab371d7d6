// Files on disk for tests: whole-file reading and writing, what a directory
// holds, and a fresh directory for a store that goes with its files when the
// test is done. Nothing here needs the built program, so unit tests and
// whole-program tests share it. What both systems do alike is in
// temp_store.cpp, the rest in temp_store_posix.cpp and temp_store_windows.cpp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// All a descriptor gives until its end; nothing when a read fails.
std::optional<std::string> readAll(int fd);
// The whole file; nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);
// Every byte to the descriptor; false when a write fails.
bool writeAll(int fd, const std::string& bytes);
// The file holding exactly the bytes, made if it is not there (mode 0666
// less the umask); false when any step fails.
bool writeFile(const std::string& path, const std::string& bytes);

// Whether there is an entry of the name (a link counts, wherever it leads).
bool pathExists(const std::string& path);
// The directory's entries but "." and "..", sorted.
std::vector<std::string> directoryNames(const std::string& dir);

// The path of the entry of the directory, in the system's spelling.
std::string pathIn(const std::string& dir, const std::string& name);
// Removes the entry and, for a directory, all in it (read-only or without
// rights as it may be); what cannot go stays.
void removeTree(const std::string& path);
// Where temporary directories go: $TMPDIR (or /tmp), Windows' own.
std::string temporaryBase();

// The program's temporary files are "TMP<n>.$$$", spelled in any case.
bool isTemporaryName(const std::string& name);
std::vector<std::string> temporaryNames(const std::string& dir);

// What a run could change about a directory's entries.
struct EntryState {
    mode_t type = 0;           // S_IFREG, S_IFDIR, S_IFLNK, ...
    std::string bytes;         // a file's content, a link's target
    std::uint64_t inode = 0;   // a file replaced by another shows here
    std::int64_t modified = 0; // nanoseconds
    bool operator==(const EntryState&) const = default;
};
using Snapshot = std::map<std::string, EntryState>;
Snapshot snapshot(const std::string& dir);
// Dates every entry (not what a link leads to) far back, so that a rewrite
// shows in its time stamp even when the bytes are the same.
void ageEntries(const std::string& dir);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. The members that read and write report a failure
// of the test when they cannot.
class TempStore {
  public:
    TempStore(); // throws std::runtime_error when no directory can be made
    explicit TempStore(const std::string& under); // there, not under $TMPDIR
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const; // "" when it cannot be read
    bool exists(const std::string& name) const;
    std::vector<std::string> names() const;
    // Removes everything in the directory, for the next case of a table; a
    // failure of the test when anything stays.
    void clear() const;

  private:
    std::string path_;
};

// Makes the directory the current one while the object lives, then goes
// back; a failure either way is a failure of the test.
class InDirectory {
  public:
    explicit InDirectory(const std::string& dir);
    ~InDirectory();
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

    bool entered() const { return previous_ >= 0; }

  private:
    int previous_ = -1; // the directory to go back to (on Windows: which of those saved)
};

// Dates the store's entries and its directory itself far back, so that any
// change shows, an entry made and removed again included.
void ageStore(const TempStore& store);

// A fixture whose every test runs in a TempStore of its own, as the program
// runs in the store's directory.
class InTempStore : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(inside_.entered()); }
    const TempStore& store() const { return store_; }

  private:
    TempStore store_;
    InDirectory inside_{store_.path()};
};
