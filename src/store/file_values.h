// The values that the file services and their callers hand each other: a
// file's name, a failure and why, an open file, the version of a file, a
// buffered stream, what a new version keeps of the old one, and the store
// lock. What a system keeps in them (a descriptor or a HANDLE, owners or a
// security descriptor) is the system's file alone to look at.
#pragma once

#include "file_traits_size.h" // the system's own, from its directory

#include <cstddef>
#include <cstdint>
#include <cstring>

// A DOS name is at most 8 + 1 + 3 characters; an entry that matches one
// without regard to case has the same length.
constexpr std::size_t fileNameSize = 16;

using FileName = char[fileNameSize];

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
    readOnly,           // Windows: the file is marked read-only (no rename over it gets past)
    deviceName,         // Windows: the name is one that it keeps for a device (CON, ...)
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

inline bool isOpen(const FileStream& stream) {
    return stream.file.native != -1;
}

// The version of the file that the stream reads, as it was opened.
inline const FileVersion& openedVersion(const FileStream& stream) {
    return stream.opened;
}

// What a new version of a file takes over from the old one: its owner, its
// access rights and what else the system keeps with a file (on POSIX the
// owner and group, the permission bits and the access ACL; on Windows the
// security descriptor and the attributes). Only the file services look
// inside. Its size is each system's own (file_traits_size.h, in the
// system's directory that the build puts on the include path).
struct FileTraits {
    alignas(8) unsigned char opaque[fileTraitsSize] = {};
};

// A system's own traits (PosixTraits, WindowsTraits) out of the opaque
// value, and into one: for the system's file services and their tests.
template <typename SystemTraits> SystemTraits systemTraits(const FileTraits& traits) {
    static_assert(sizeof(SystemTraits) <= fileTraitsSize);
    SystemTraits own;
    std::memcpy(&own, traits.opaque, sizeof own);
    return own;
}

template <typename SystemTraits> FileTraits fileTraits(const SystemTraits& own) {
    static_assert(sizeof(SystemTraits) <= fileTraitsSize);
    FileTraits traits;
    std::memcpy(traits.opaque, &own, sizeof own);
    return traits;
}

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

enum class TransferStatus {
    done,
    refused,    // the kernel does not copy between these files: nothing failed
    readFailed, // the file read from could not be read (from.error says why)
    writeFailed // the file written to could not be written (to.error says why)
};
