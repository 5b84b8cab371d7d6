// The store's file services: the only code of the program that calls the
// operating system about files. Every name is a plain name in the current
// directory (the store's directory). Each call answers with a status and
// leaves errno as the failing call set it; the callers decide what it means.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Copies of kept bytes from one file to another that the kernel makes, which
// can share the file's blocks instead of writing them again.

// The block size on which the file system of both streams' files shares
// blocks between files when the kernel copies (XFS with reflink, btrfs): a
// range that starts on a block boundary in both files and whose length is a
// multiple of it can be shared. 0 where the two are on different file
// systems, on one that copies every byte (ext4, tmpfs), or where it cannot be
// told; the copy is then written.
std::size_t sharingBlockSize(const FileStream& from, const FileStream& to);

enum class TransferStatus {
    done,
    refused,    // the kernel does not copy between these files: nothing failed
    readFailed, // the file read from could not be read
    writeFailed // the file written to could not be written
};

// Writes out what `to` holds, then has the kernel append size bytes of the
// file that `from` reads, from offset on, to the file that `to` writes.
// copied tells how many it appended, also when it refused part way; the
// rest is the caller's to write. from's own reading is not disturbed.
TransferStatus copyByKernel(FileStream& from, std::uint64_t offset, FileStream& to,
                            std::uint64_t size, std::uint64_t& copied);

// Appends size bytes of the file that `from` reads, from offset on, to `to`
// through its buffer, as writeBlock would; from's own reading is not
// disturbed.
TransferStatus copyThroughBuffer(FileStream& from, std::uint64_t offset, FileStream& to,
                                 std::uint64_t size);
