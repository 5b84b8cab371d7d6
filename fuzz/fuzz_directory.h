// Helpers shared by the fuzz targets: a private working directory for the
// targets that go through the store's files, and small file utilities that
// stop the process on any failure of the system (never the program's fault).
#pragma once

#include <cstddef>

// A fault found by a target: stops the process so that libFuzzer keeps the
// input that led to it.
[[noreturn]] inline void fuzzFault() {
    __builtin_trap();
}

inline void fuzzCheck(bool condition) {
    if (!condition) {
        fuzzFault();
    }
}

// Makes the process's private directory the current one, creating it under
// $TMPDIR (or /tmp) on the first call; it is removed with its contents when
// the process exits normally. Each input leaves it again at its end, so that
// libFuzzer's own relative paths (corpus, artifacts) keep working; an input
// that crashes stays inside it, so -artifact_prefix should be absolute.
void enterPrivateDirectory();

// Goes back to the directory that was current before enterPrivateDirectory.
void leavePrivateDirectory();

// Removes every entry of the current directory.
void emptyDirectory();

// Writes a whole file of that name, replacing any old one.
void writeWholeFile(const char* name, const unsigned char* data, std::size_t size);

// Reads a whole file into data (at most capacity bytes); false when there is
// no such file. A file larger than capacity is a fault.
bool readWholeFile(const char* name, unsigned char* data, std::size_t capacity, std::size_t& size);

// Whether an entry of that name exists (without following a symbolic link).
bool entryExists(const char* name);

// Counts the entries of the current directory whose names start with prefix.
int countEntries(const char* prefix);
