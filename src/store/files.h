// The store's file services: the only code of the program that calls the
// operating system about files. Every name is a plain name in the current
// directory (the store's directory). Each call answers with a status and
// leaves errno as the failing call set it; the callers decide what it means.
#pragma once

#include <cstddef>

// A DOS name is at most 8 + 1 + 3 characters; an entry that matches one
// without regard to case has the same length.
constexpr std::size_t fileNameSize = 16;

using FileName = char[fileNameSize];

// Joins a base name and an extension ("autos" and ".cat"); false when the
// result would not fit.
bool makeFileName(FileName& name, const char* base, const char* extension);

enum class Lookup {
    found,   // actual holds the entry's own spelling
    missing, // no entry matches (or several match and none exactly)
    failed   // the directory could not be read
};

// Finds the entry for a store name: the exact spelling first, otherwise the
// one entry that matches without regard to case.
Lookup findFile(const char* wanted, FileName& actual);

// Whether any entry of the directory matches the name without regard to
// case: found when at least one does (however many), missing when none does.
Lookup findAnySpelling(const char* name);

// A buffered byte stream over one open file, reading or writing. The buffer
// belongs to the caller (program-wide storage), so nothing is allocated.
struct FileStream {
    int fd = -1;
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t start = 0; // reading: next unread byte
    std::size_t end = 0;   // reading: end of the bytes held; writing: bytes pending
};

void attachBuffer(FileStream& stream, unsigned char* buffer, std::size_t capacity);

// Opens an existing regular file for reading. A directory, FIFO, device or a
// link that leads nowhere is refused without blocking.
bool openForReading(FileStream& stream, const char* name);

enum class OpenStatus {
    opened,  // actual holds the entry's own spelling; the stream reads it
    missing, // no entry for the name (errno ENOENT)
    failed   // the directory could not be read or the file not opened
};

// Finds the entry for a store name (as findFile does) and opens it for
// reading.
OpenStatus openExisting(FileStream& stream, const char* wanted, FileName& actual);

// Creates a new file for writing with the given permission bits; fails when
// any file (or symbolic link) of that exact name exists.
bool createExclusive(FileStream& stream, const char* name, unsigned mode);

// Creates the first free temporary name "TMP<n>.$$$" (n from 1 upward, free
// meaning that no entry matches it without regard to case) exclusively.
bool createTemporary(FileStream& stream, FileName& name, unsigned mode);

enum class ReadStatus { whole, end, failed };

// Reads exactly size bytes; a shorter rest of the file counts as its end.
ReadStatus readBlock(FileStream& stream, void* data, std::size_t size);

// Reads one byte into byte.
ReadStatus readByte(FileStream& stream, unsigned char& byte);

bool writeBlock(FileStream& stream, const void* data, std::size_t size);

// Writes out what the stream holds, flushes the file to the disk and closes
// it. The stream is closed whatever the outcome.
bool finishWriting(FileStream& stream);

// Closes a stream without further writing (reading done, or abandoning).
bool closeStream(FileStream& stream);

// What a new version of a file takes over from the old one.
struct FileStatus {
    unsigned mode = 0; // permission bits
};

// The status of the file that the name leads to (a symbolic link followed).
bool fileStatus(const char* name, FileStatus& status);

// The status of the open file.
bool openFileStatus(const FileStream& stream, FileStatus& status);

bool removeFile(const char* name);

enum class LinkStatus { linked, unsupported, failed };

// Gives the existing file a second name; unsupported where the file system
// has no hard links.
LinkStatus linkFile(const char* existing, const char* newName);

// Renames, replacing whatever newName named.
bool renameFile(const char* from, const char* to);

// Flushes the directory's entries (after renames) to the disk.
bool syncDirectory();

// Makes the directory the current one, so that the store's names are looked
// up in it.
bool enterDirectory(const char* path);

// The store lock keeps two runs of lotager from working on one store at once.
// It is an advisory lock (flock) on the store's directory, held through an
// open descriptor of it: it ends with the process that holds it, however the
// process ends, and binds only programs that ask for it. Runs that only read
// take it shared and may run side by side; a run that writes takes it
// exclusive.
enum class LockMode { shared, exclusive };

enum class LockStatus {
    held,        // held until releaseStoreLock (or the end of the process)
    busy,        // another run holds it in a mode that excludes this one
    unsupported, // the file system has no locks: nothing is held (errno says why)
    failed       // the directory could not be opened or locked (errno)
};

struct StoreLock {
    int fd = -1; // the directory, open while the lock is held
};

// Takes the lock on the current directory without waiting for it.
LockStatus lockStore(StoreLock& lock, LockMode mode);

// Gives the lock up; nothing when none is held.
void releaseStoreLock(StoreLock& lock);

// The size in bytes of the open file.
bool openFileSize(const FileStream& stream, long long& size);

// Calls each with every entry's name of the current directory but "." and
// "..", in the directory's order; false (errno) when it could not be read.
bool listDirectory(void (*each)(const char* name, void* context), void* context);
