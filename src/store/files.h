// The store's file services: the only code of the program that asks the
// operating system about files. Every name is a plain name in the current
// directory (the store's directory). What the system is lies behind this
// header: a file is an opaque handle, what a new version keeps of the old
// one an opaque value, and every failure an error value that says why and
// which file, worded by fileErrorText. file_names.cpp and file_stream.cpp
// hold what every system shares; files_posix.cpp (or files_windows.cpp)
// the calls of one system. Names are UTF-8. On Windows a name that the
// system keeps for a device ("con.cat") is refused (deviceName) by every
// call that is given one, before the system sees it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// A DOS name is at most 8 + 1 + 3 characters; an entry that matches one
// without regard to case has the same length.
constexpr std::size_t fileNameSize = 16;

using FileName = char[fileNameSize];

// Joins a base name and an extension ("autos" and ".cat"); false when the
// result would not fit.
bool makeFileName(FileName& name, const char* base, const char* extension);

// Why a call of the file services did not do what it was asked.
enum class FileFailure : unsigned char {
    none,
    missing,            // no entry of that name
    nameTaken,          // an entry of that name exists (an exclusive create)
    severalFiles,       // several entries match the name without regard to case
    symbolicLink,       // the name is a symbolic link (or another redirection)
    notAFile,           // a directory, FIFO or device where a file was asked for
    ownerNotKept,       // the new version cannot have the file's owner and group
    unchangeable,       // the file is immutable or append-only
    readOnly,           // the file is marked read-only (Windows: no rename over it gets past)
    deviceName,         // the name is one that the system keeps for a device (Windows: CON, ...)
    keptChanging,       // another program kept changing a catalog while it was purged
    keptChangingHeader, // ... the header while it was written
    linksRefused,       // no hard link can be made here: the file system has none
    storeBusy,          // another run holds the store lock
    noLocks,            // the file system has no locks
    stopped,            // a stop request ended the wait for the store lock
    system              // any other refusal of the system: code says why
};

// A failure as a value: what it was, the system's own code behind it (0
// where the store itself refused), and the file it is about ("" for the
// directory).
struct FileError {
    FileFailure failure = FileFailure::none;
    int code = 0;
    FileName file{};
};

inline bool failed(const FileError& error) {
    return error.failure != FileFailure::none;
}

// Whether the store itself refused, for a reason of its own (an ambiguous
// name, a link, an owner that cannot be kept, ...), where the words say all
// there is; otherwise a system call failed, and its words follow what the
// program was doing.
bool isStoreReason(const FileError& error);

// What went wrong, in words: the store's own reason, or the system's text
// for its code.
const char* fileErrorText(const FileError& error);

// Finds the entry for a store name. A store name is a DOS name: it matches
// every entry that is equal to it without regard to case, and no spelling is
// preferred, the exact one included. One match is the file (actual holds its
// own spelling); none is missing; two or more are severalFiles.
FileError findFile(const char* wanted, FileName& actual);

// Whether any entry of the directory matches the name without regard to
// case: none when at least one does (however many), missing when none does.
FileError findAnySpelling(const char* name);

// Calls each with every entry's name of the current directory but "." and
// "..", in the directory's order.
FileError listDirectory(void (*each)(const char* name, void* context), void* context);

// An open file, as the system knows it; nothing but the file services looks
// inside.
struct FileHandle {
    std::intptr_t native = -1;
};

// Which version of a file a name holds: the file itself (its volume and its
// number there), its size and the times of its last change of content and
// of status. Another program's write, or a new file put in its place, shows
// in them.
struct FileVersion {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    long long size = 0;
    std::int64_t modified = 0; // nanoseconds
    std::int64_t changed = 0;  // nanoseconds: content, owner, rights, links
};

// A buffered byte stream over one open file, reading or writing. The buffer
// belongs to the caller (program-wide storage), so nothing is allocated. A
// call on the stream that fails leaves its reason in error.
struct FileStream {
    FileHandle file;
    FileName name{};    // the file, as it was opened or created
    FileVersion opened; // reading: the version of the file as it was opened
    FileError error;    // why the last call on the stream failed
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t start = 0; // reading: next unread byte
    std::size_t end = 0;   // reading: end of the bytes held; writing: bytes pending
};

void attachBuffer(FileStream& stream, unsigned char* buffer, std::size_t capacity);

inline bool isOpen(const FileStream& stream) {
    return stream.file.native != -1;
}

// Opens an existing regular file for reading. A symbolic link (on Windows
// any reparse point: a symbolic link, a junction) is refused
// (symbolicLink), and so are a directory, FIFO or device (notAFile),
// without blocking.
FileError openForReading(FileStream& stream, const char* name);

// Finds the entry for a store name (as findFile does) and opens it for
// reading; actual holds its spelling.
FileError openExisting(FileStream& stream, const char* wanted, FileName& actual);

// The version of the file that the stream reads, as it was opened.
inline const FileVersion& openedVersion(const FileStream& stream) {
    return stream.opened;
}

// What a new version of a file takes over from the old one: its owner, its
// access rights and what else the system keeps with a file (on POSIX the
// owner and group, the permission bits and the access ACL; on Windows the
// security descriptor and the attributes). Only the file services look
// inside.
constexpr std::size_t fileTraitsSize = 4096;
struct FileTraits {
    alignas(8) unsigned char opaque[fileTraitsSize] = {};
};

// The traits of the open file. A file that may not be replaced at all
// (immutable or append-only, which no rename over it or link to it gets
// past) is unchangeable; on Windows one marked read-only is readOnly.
// Traits that cannot be known whole (an ACL that cannot be read, or is
// larger than the value holds) are a failure.
FileError readTraits(const FileStream& stream, FileTraits& traits);

// The traits of a file made where there was none: the runner's own, with
// the access of a store file (read and write for the owner, read for the
// rest).
void newFileTraits(FileTraits& traits);

// Gives the open file (a new version, before it takes the old one's name)
// the traits: the owner first, then the access rights (a change of owner can
// clear the set-id bits), then the rest. ownerNotKept when this user may not
// give the owner (a user other than root, rewriting another user's file). On
// a file system without owners or permission bits (FAT), where they cannot
// be set but the file has them already, that is no failure.
FileError giveTraits(FileStream& stream, const FileTraits& traits);

// Creates a new file for writing with the access rights of the traits;
// nameTaken when any file (or symbolic link) of that exact name exists.
FileError createExclusive(FileStream& stream, const char* name, const FileTraits& traits);

// Creates the first free temporary name "TMP<n>.$$$" (n from 1 upward, free
// meaning that no entry matches it without regard to case) exclusively.
FileError createTemporary(FileStream& stream, FileName& name, const FileTraits& traits);

enum class ReadStatus { whole, end, failed };

// Reads exactly size bytes; a shorter rest of the file counts as its end.
ReadStatus readBytes(FileStream& stream, void* data, std::size_t size);

// The whole units of size bytes (records) that the buffer holds next, at
// least one: when it holds less than one, the rest moves to its start and
// the file is read after it. They count as read and stay where they lie
// until the stream is read again; first points at them. A rest shorter than
// a unit at the end of the file is no unit: end.
ReadStatus viewUnits(FileStream& stream, std::size_t size, const unsigned char*& first,
                     std::size_t& count);

// Reads up to size bytes from offset on (fewer at the end of the file: got
// says how many), without moving where the stream has got to.
FileError readAt(FileStream& stream, void* data, std::size_t size, std::uint64_t offset,
                 std::size_t& got);

// Reads exactly size bytes from offset on, without moving where the
// stream has got to; a file that ends first is an input/output error.
bool readBytesAt(FileStream& stream, std::uint64_t offset, unsigned char* data, std::size_t size);

// Reads one byte into byte.
ReadStatus readByte(FileStream& stream, unsigned char& byte);

bool writeBytes(FileStream& stream, const void* data, std::size_t size);

// Writes out what the stream holds and flushes the file to the disk; the
// stream stays open for more.
bool flushWriting(FileStream& stream);

// Writes out what the stream holds, flushes the file to the disk and closes
// it. The stream is closed whatever the outcome.
bool finishWriting(FileStream& stream);

// Closes a stream without further writing (reading done, or abandoning).
bool closeStream(FileStream& stream);

// The size in bytes of the open file.
FileError openFileSize(const FileStream& stream, long long& size);

// Makes every later write of the writing stream go to the end of its file,
// wherever another program that writes to the file by then has put it (once
// the file has taken a name that such programs open).
FileError appendFromNowOn(FileStream& stream);

// Sleeps a short while: about a quarter of a millisecond (on Windows a
// millisecond or more), for a look at a file that another program may
// still be writing to.
void pauseBriefly();

// The version of the open file now: what another program wrote to it, or a
// link made to it, shows, whatever name it has by then.
FileError openFileVersion(const FileStream& stream, FileVersion& version);

FileError removeFile(const char* name);

// Gives the existing file a second name; linksRefused where none can be
// made here (no hard links on the file system, a kernel that refuses them,
// another device, too many links).
FileError linkFile(const char* existing, const char* newName);

// Gives the existing file a second name, the first free temporary name
// "TMP<n>.$$$" (as createTemporary finds it), which name receives.
FileError linkToTemporary(const char* existing, FileName& name);

// Renames, replacing whatever newName named.
FileError renameFile(const char* from, const char* to);

// Renames over the file that held (open for reading) reads: as renameFile,
// and held stays open on the old file where the system can keep it so
// (POSIX; Windows renaming the POSIX way). Where it cannot (Windows
// renaming the old way, which takes no name of an open file), held is
// closed first.
FileError renameOverHeld(const char* from, const char* to, FileStream& held);

// Moves the file to the first free temporary name, which name receives: the
// name is taken by an empty file first, which the rename then replaces, so
// that no other file of that name can be lost to it. On a failure, name
// holds that empty file when it could not be removed ("" otherwise).
FileError moveToTemporary(const char* from, FileName& name);

// The version that the name holds now, the name itself if it is a symbolic
// link.
FileError fileVersionOf(const char* name, FileVersion& version);

// Whether two looks saw the same version. A link to the file (a backup made
// by linking) changes its status time and nothing else: withStatusTime
// leaves that time out of the comparison when false.
bool sameVersion(const FileVersion& one, const FileVersion& other, bool withStatusTime);

// Flushes the directory's entries (after renames) to the disk.
FileError syncDirectory();

// Makes the directory the current one, so that the store's names are looked
// up in it.
FileError enterDirectory(const char* path);

// The system's monotonic clock, for waits bounded in time: microseconds
// from a moment of its own choosing, never set back.
FileError monotonicTime(std::int64_t& microseconds);

// Sleeps until the monotonic clock reads at least until; a signal may end
// the sleep sooner.
FileError sleepUntil(std::int64_t until);

// The store lock keeps two runs of lotager from working on one store at
// once. It is an advisory lock held through an open handle: it ends with the
// process that holds it, however the process ends, and binds only programs
// that ask for it. Runs that only read take it shared and may run side by
// side; a run that writes takes it exclusive.
enum class LockMode { shared, exclusive };

struct StoreLock {
    FileHandle held; // open while the lock is held
};

inline bool isHeld(const StoreLock& lock) {
    return lock.held.native != -1;
}

// Takes the lock on the current directory's store: none when held (until
// releaseStoreLock or the end of the process), storeBusy when another run
// holds it in a mode that excludes this one, noLocks where the file system
// has none (nothing is held). While another run holds it, tries again for up
// to waitSeconds (0: not at all), sleeping between the tries; a stop (*stop
// set by a signal) ends the wait (stopped).
FileError lockStore(StoreLock& lock, LockMode mode, int waitSeconds = 0,
                    const volatile std::sig_atomic_t* stop = nullptr);

// Gives the lock up; nothing when none is held.
void releaseStoreLock(StoreLock& lock);

// Copies of kept bytes from one file to another that the kernel makes, which
// can share the file's blocks instead of writing them again.

// The block size on which the file system of both streams' files shares
// blocks between files when the kernel copies (XFS with reflink, btrfs): a
// range that starts on a block boundary in both files and whose length is a
// multiple of it can be shared. 0 where the two are on different file
// systems, on one that copies every byte (ext4, tmpfs), where the system has
// no such copies, or where it cannot be told; the copy is then written.
std::size_t sharingBlockSize(const FileStream& from, const FileStream& to);

enum class TransferStatus {
    done,
    refused,    // the kernel does not copy between these files: nothing failed
    readFailed, // the file read from could not be read (from.error says why)
    writeFailed // the file written to could not be written (to.error says why)
};

// Writes out what `to` holds, then has the kernel append size bytes of the
// file that `from` reads, from offset on, to the file that `to` writes.
// copied tells how many it appended, also when it refused part way; the
// rest is the caller's to write. from's own reading is not disturbed.
TransferStatus copyByKernel(FileStream& from, std::uint64_t offset, FileStream& to,
                            std::uint64_t size, std::uint64_t& copied);

// Appends size bytes of the file that `from` reads, from offset on, to `to`
// through its buffer, as writeBytes would; from's own reading is not
// disturbed.
TransferStatus copyThroughBuffer(FileStream& from, std::uint64_t offset, FileStream& to,
                                 std::uint64_t size);
