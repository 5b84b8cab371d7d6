// What each operating system provides to the file services, and all that it
// provides: each system's files (files_posix.cpp and the other *_posix.cpp
// of store/, files_windows.cpp and the other *_windows.cpp) implement every
// function declared here, and nothing else of the file services asks the
// system about files. The first part is what the rest of the program calls
// (through files.h, which includes this list); the second part is what the
// portable code of the store is made of: the streams and names
// (file_names.cpp, file_stream.cpp) and the wait for the store lock
// (store_lock.cpp). What a system keeps in the values (store/file_values.h)
// is its own. Names are UTF-8 plain names in the current directory (the store's directory). On
// Windows a name that the system keeps for a device
// ("con.cat") is refused (deviceName) by every call that is given one,
// before the system sees it.
#pragma once

#include "store/file_values.h"

#include <cstddef>
#include <cstdint>

// ---- The services that the program calls

// Calls each with every entry's name of the current directory but "." and
// "..", in the directory's order.
FileError listDirectory(void (*each)(const char* name, void* context), void* context);

// Opens an existing regular file for reading. A symbolic link (on Windows
// any reparse point: a symbolic link, a junction) is refused
// (symbolicLink), and so are a directory, FIFO or device (notAFile),
// without blocking.
FileError openForReading(FileStream& stream, const char* name);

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

// Renames, replacing whatever newName named.
FileError renameFile(const char* from, const char* to);

// Renames over the file that held (open for reading) reads: as renameFile,
// and held stays open on the old file where the system can keep it so
// (POSIX; Windows renaming the POSIX way). Where it cannot (Windows
// renaming the old way, which takes no name of an open file), held is
// closed first.
FileError renameOverHeld(const char* from, const char* to, FileStream& held);

// The version that the name holds now, the name itself if it is a symbolic
// link.
FileError fileVersionOf(const char* name, FileVersion& version);

// Flushes the directory's entries (after renames) to the disk.
FileError syncDirectory();

// Makes the directory the current one, so that the store's names are looked
// up in it.
FileError enterDirectory(const char* path);

// Copies of kept bytes from one file to another that the kernel makes, which
// can share the file's blocks instead of writing them again.

// The block size on which the file system of both streams' files shares
// blocks between files when the kernel copies (XFS with reflink, btrfs): a
// range that starts on a block boundary in both files and whose length is a
// multiple of it can be shared. 0 where the two are on different file
// systems, on one that copies every byte (ext4, tmpfs), where the system has
// no such copies, or where it cannot be told; the copy is then written.
std::size_t sharingBlockSize(const FileStream& from, const FileStream& to);

// Writes out what `to` holds, then has the kernel append size bytes of the
// file that `from` reads, from offset on, to the file that `to` writes.
// copied tells how many it appended, also when it refused part way; the
// rest is the caller's to write. from's own reading is not disturbed.
TransferStatus copyByKernel(FileStream& from, std::uint64_t offset, FileStream& to,
                            std::uint64_t size, std::uint64_t& copied);

// ---- What the portable code is made of

// What the store lock is held through, opened: on POSIX the directory
// itself; on Windows, which locks byte ranges of files and not
// directories, the catalog list (one byte of it far past its end, which no
// read or write of the store's own program comes near). Where the lock is
// held through the list, a store without one (none, several spellings, a
// link, no file) has no lock to take: the answer is none with target not
// open. Such a store is one that no run changes (a purge and a new count
// of the counters stop at the list, and say why).
FileError openLockTarget(FileHandle& target);

// Tries the store lock once, through the open target: none when taken,
// storeBusy when another run holds it in a mode that excludes this one,
// noLocks where the file system has none.
FileError tryStoreLock(const FileHandle& target, LockMode mode);

// The system's monotonic clock, for waits bounded in time: microseconds
// from a moment of its own choosing, never set back.
FileError monotonicTime(std::int64_t& microseconds);

// Sleeps until the monotonic clock reads at least until; a signal may end
// the sleep sooner.
FileError sleepUntil(std::int64_t until);

// The error of the system call that just failed, about the file.
FileError systemError(const char* file);

// The system's words for one of its error codes.
const char* systemErrorText(int code);

// The words of a refusal that only this system makes (readOnly,
// deviceName: Windows'); null for any other.
const char* systemReasonText(FileFailure failure);

// The system's code for a file that is not there, for its words.
int missingFileCode();

// An input/output error about the file where no call said why: a file that
// ends before bytes that were read from it, a write that took nothing.
FileError ioError(const char* file);

// Reads what the file gives, at most size bytes, where it has got to; got 0
// at its end.
FileError readSome(FileStream& stream, unsigned char* data, std::size_t size, std::size_t& got);

// Reads at most size bytes from offset on, without moving where the stream
// has got to; got 0 at the end of the file.
FileError readSomeAt(FileStream& stream, unsigned char* data, std::size_t size,
                     std::uint64_t offset, std::size_t& got);

// Writes some of the bytes, at least one.
FileError writeSome(FileStream& stream, const unsigned char* data, std::size_t size,
                    std::size_t& written);

// Flushes what was written to the file to the disk.
FileError flushToDisk(FileStream& stream);

// Closes the file; the handle is closed (and no longer open) whatever the
// answer.
FileError closeHandle(FileHandle& file);

// Creates an empty file of that name exclusively, with whatever access the
// file system gives it, and closes it: nameTaken when the name is taken.
FileError createEmpty(const char* name);
