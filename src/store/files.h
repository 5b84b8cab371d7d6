// The store's file services: the only code of the program that asks the
// operating system about files. Every name is a plain name in the current
// directory (the store's directory). What the system is lies behind this
// header: a file is an opaque handle, what a new version keeps of the old
// one an opaque value, and every failure an error value that says why and
// which file, worded by fileErrorText. What each system provides is listed
// in store/file_system.h (files_posix.cpp, files_windows.cpp); what every
// system shares, declared here, is built on it (file_names.cpp,
// file_stream.cpp). Names are UTF-8.
#pragma once

#include "stop_request.h"
#include "store/file_system.h"
#include "store/file_values.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

// Joins a base name and an extension ("autos" and ".cat"); false when the
// result would not fit.
bool makeFileName(FileName& name, const char* base, const char* extension);

// A failure as a value about the file, without a system error behind it:
// the store's own refusal, or a plain outcome. code is the system's answer
// that told of it, where there was one (errno, or a Windows error code).
FileError refusal(FileFailure failure, const char* file, long long code = 0);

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

void attachBuffer(FileStream& stream, unsigned char* buffer, std::size_t capacity);

// Starts the stream, its buffer empty, on the file that a system's call has
// just opened or created under that name.
void startStream(FileStream& stream, const FileHandle& file, const char* name);

// Finds the entry for a store name (as findFile does) and opens it for
// reading; actual holds its spelling.
FileError openExisting(FileStream& stream, const char* wanted, FileName& actual);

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

// Reads one byte into byte.
ReadStatus readByte(FileStream& stream, unsigned char& byte);

bool writeBytes(FileStream& stream, const void* data, std::size_t size);

// Writes out what a writing stream holds in its buffer.
bool writeOutPending(FileStream& stream);

// Writes out what the stream holds and flushes the file to the disk; the
// stream stays open for more.
bool flushWriting(FileStream& stream);

// Writes out what the stream holds, flushes the file to the disk and closes
// it. The stream is closed whatever the outcome.
bool finishWriting(FileStream& stream);

// Closes a stream without further writing (reading done, or abandoning).
bool closeStream(FileStream& stream);

// Closes a stream that was only read. What was read is in memory, and a
// close cannot change the file: a failed close costs nothing, so its result
// is not looked at (stream.error still says why).
void closeAfterReading(FileStream& stream);

// Gives the existing file a second name, the first free temporary name
// "TMP<n>.$$$" (as createTemporary finds it), which name receives.
FileError linkToTemporary(const char* existing, FileName& name);

// Moves the file to the first free temporary name, which name receives: the
// name is taken by an empty file first, which the rename then replaces, so
// that no other file of that name can be lost to it. On a failure, name
// holds that empty file when it could not be removed ("" otherwise).
FileError moveToTemporary(const char* from, FileName& name);

// Whether two looks saw the same version. A link to the file (a backup made
// by linking) changes its status time and nothing else: withStatusTime
// leaves that time out of the comparison when false.
bool sameVersion(const FileVersion& one, const FileVersion& other, bool withStatusTime);

// Takes the lock on the current directory's store: none when held (until
// releaseStoreLock or the end of the process), storeBusy when another run
// holds it in a mode that excludes this one, noLocks where the file system
// has none (nothing is held). While another run holds it, tries again for up
// to waitSeconds (0: not at all), sleeping between the tries; a stop (*stop
// set by a signal) ends the wait (stopped). A store that the system cannot
// lock for want of a catalog list (openLockTarget) is none, with nothing
// held: isHeld tells.
FileError lockStore(StoreLock& lock, LockMode mode, int waitSeconds = 0,
                    const volatile std::sig_atomic_t* stop = nullptr);

// Gives the lock up; nothing when none is held.
void releaseStoreLock(StoreLock& lock);

// Appends size bytes of the file that `from` reads, from offset on, to `to`
// through its buffer, as writeBytes would; from's own reading is not
// disturbed.
TransferStatus copyThroughBuffer(FileStream& from, std::uint64_t offset, FileStream& to,
                                 std::uint64_t size);
