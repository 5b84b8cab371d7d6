// The file services on Windows: every call the program makes about files,
// through the table of Win32 calls in store/system_calls_windows.h that
// tests can swap. Names reach the system as UTF-16, and a name that Windows
// keeps for a device never reaches it. Every file is opened so that the
// store's own program can go on reading and writing it while lotager runs
// (shared for reading, writing and deletion), and read and written as
// bytes, without any translation. Every failure becomes an error value with
// the file it is about. What a new version keeps is in
// file_traits_windows.cpp, the store lock in store_lock_windows.cpp, the
// words for Windows' codes in system_words_windows.cpp.
#include "store/files_windows.h"
#include "store/device_names_windows.h"
#include "store/file_system.h"
#include "store/files.h"
#include "store/names.h"
#include "store/system_calls_windows.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

// The real calls, each behind a function of the table's own type.
constexpr SystemCalls realSystemCalls{
    .createFile =
        [](const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
           DWORD disposition, DWORD flags, HANDLE templateFile) {
            return ::CreateFileW(name, access, share, security, disposition, flags, templateFile);
        },
    .closeHandle = [](HANDLE handle) { return ::CloseHandle(handle); },
    .readFile = [](HANDLE file, void* data, DWORD size, DWORD* got,
                   OVERLAPPED* at) { return ::ReadFile(file, data, size, got, at); },
    .writeFile = [](HANDLE file, const void* data, DWORD size, DWORD* written,
                    OVERLAPPED* at) { return ::WriteFile(file, data, size, written, at); },
    .setFilePointerEx =
        [](HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
            return ::SetFilePointerEx(file, distance, position, method);
        },
    .flushFileBuffers = [](HANDLE file) { return ::FlushFileBuffers(file); },
    .getFileType = [](HANDLE file) { return ::GetFileType(file); },
    .getFileInformationByHandle =
        [](HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
            return ::GetFileInformationByHandle(file, information);
        },
    .getFileInformationByHandleEx =
        [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size) {
            return ::GetFileInformationByHandleEx(file, kind, data, size);
        },
    .setFileInformationByHandle =
        [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size) {
            return ::SetFileInformationByHandle(file, kind, data, size);
        },
    .getKernelObjectSecurity =
        [](HANDLE file, SECURITY_INFORMATION wanted, PSECURITY_DESCRIPTOR descriptor, DWORD size,
           DWORD* needed) {
            return ::GetKernelObjectSecurity(file, wanted, descriptor, size, needed);
        },
    .setSecurityInfo =
        [](HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION given, PSID owner, PSID group,
           PACL dacl,
           PACL sacl) { return ::SetSecurityInfo(file, type, given, owner, group, dacl, sacl); },
    .reOpenFile = [](HANDLE file, DWORD access, DWORD share,
                     DWORD flags) { return ::ReOpenFile(file, access, share, flags); },
    .moveFileEx = [](const wchar_t* from, const wchar_t* to,
                     DWORD flags) { return ::MoveFileExW(from, to, flags); },
    .createHardLink =
        [](const wchar_t* newName, const wchar_t* existing, SECURITY_ATTRIBUTES* security) {
            return ::CreateHardLinkW(newName, existing, security);
        },
    .deleteFile = [](const wchar_t* name) { return ::DeleteFileW(name); },
    .findFirstFile = [](const wchar_t* pattern,
                        WIN32_FIND_DATAW* entry) { return ::FindFirstFileW(pattern, entry); },
    .findNextFile = [](HANDLE search,
                       WIN32_FIND_DATAW* entry) { return ::FindNextFileW(search, entry); },
    .findClose = [](HANDLE search) { return ::FindClose(search); },
    .setCurrentDirectory = [](const wchar_t* path) { return ::SetCurrentDirectoryW(path); },
    .lockFileEx =
        [](HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
           OVERLAPPED* at) {
            return ::LockFileEx(file, flags, reserved, lengthLow, lengthHigh, at);
        },
    .getTickCount64 = [] { return ::GetTickCount64(); },
    .sleep = [](DWORD milliseconds) { ::Sleep(milliseconds); },
};

SystemCalls systemCalls = realSystemCalls;

namespace {

// A new version is read, renamed or removed by others at most; nobody
// writes into it but the run that makes it.
constexpr DWORD shareNew = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The most that one ReadFile or WriteFile is asked for.
constexpr std::size_t largestTransfer = std::size_t{1} << 30;

FileHandle handleOf(HANDLE handle) {
    return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

DWORD transferSize(std::size_t size) {
    return static_cast<DWORD>(size < largestTransfer ? size : largestTransfer);
}

// A name as the system takes it.
struct WideName {
    wchar_t text[MAX_PATH];
};

// The name in UTF-16 for the system. A name that Windows keeps for a
// device is refused before any call is given it.
FileError systemName(const char* name, WideName& wide) {
    if (isDeviceName(name)) {
        return refusal(FileFailure::deviceName, name);
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide.text, MAX_PATH) == 0) {
        return systemError(name);
    }
    return {};
}

// Both names of a link or a rename, as the system takes them.
FileError systemNames(const char* one, WideName& first, const char* other, WideName& second) {
    FileError error = systemName(one, first);
    return failed(error) ? error : systemName(other, second);
}

std::uint64_t wide64(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// A FILETIME (100 ns units from 1601) in nanoseconds from 1970. The
// versions only compare them; a time the volume does not keep (0) stays
// apart from any other.
std::int64_t nanosecondsOf(std::uint64_t ticks) {
    constexpr std::uint64_t unixEpoch = 116444736000000000;
    return static_cast<std::int64_t>((ticks - unixEpoch) * 100);
}

// Which version of a file the open handle reads, and its attributes.
FileError lookAt(HANDLE file, const char* name, FileVersion& version, DWORD& attributes) {
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO basic{};
    if (!systemCalls.getFileInformationByHandle(file, &information) ||
        !systemCalls.getFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return systemError(name);
    }
    version.volume = information.dwVolumeSerialNumber;
    version.index = wide64(information.nFileIndexHigh, information.nFileIndexLow);
    version.size =
        static_cast<long long>(wide64(information.nFileSizeHigh, information.nFileSizeLow));
    const FILETIME& written = information.ftLastWriteTime;
    version.modified = nanosecondsOf(wide64(written.dwHighDateTime, written.dwLowDateTime));
    version.changed = nanosecondsOf(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
    attributes = information.dwFileAttributes;
    return {};
}

// Closes a handle that was only looked at, on a way out that has its own
// answer already: the handle is gone whatever the close says.
void closeQuietly(HANDLE handle) {
    systemCalls.closeHandle(handle);
}

// Creates a new file for writing, its name as the system took it in wide;
// fails when any entry of that exact name exists (CREATE_NEW never follows
// a reparse point of that name).
FileError openNew(const char* name, WideName& wide, HANDLE& file) {
    FileError error = systemName(name, wide);
    if (failed(error)) {
        return error;
    }
    file = systemCalls.createFile(wide.text, GENERIC_WRITE | READ_CONTROL | WRITE_DAC, shareNew,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? systemError(name) : FileError{};
}

// What a directory listing gives of an entry, to each in UTF-8: its name,
// and the short (8.3) name that the volume may keep beside it, which opens
// the same file, so that a store name that is taken by either is taken. A
// name that UTF-8 cannot hold (a lone surrogate) is no store name and is
// passed over.
void passEntry(const WIN32_FIND_DATAW& entry, void (*each)(const char* name, void* context),
               void* context) {
    if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0) {
        return;
    }
    char name[MAX_PATH * 3 + 1];
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, entry.cFileName, -1, name, sizeof name,
                            nullptr, nullptr) == 0) {
        return;
    }
    each(name, context);
    char shortName[sizeof entry.cAlternateFileName * 3 + 1];
    if (entry.cAlternateFileName[0] != L'\0' &&
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, entry.cAlternateFileName, -1, shortName,
                            sizeof shortName, nullptr, nullptr) != 0 &&
        !equalIgnoringCase(shortName, name)) {
        each(shortName, context);
    }
}

// The answers of a directory that cannot be flushed: a volume that does
// not (FAT, a share), or a user who may not open the directory for writing.
bool cannotFlushDirectory(DWORD code) {
    return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
           code == ERROR_ACCESS_DENIED;
}

} // namespace

FileError systemError(const char* file) {
    return failureOf(GetLastError(), file);
}

int missingFileCode() {
    return ERROR_FILE_NOT_FOUND;
}

FileError ioError(const char* file) {
    return refusal(FileFailure::system, file, ERROR_IO_DEVICE);
}

FileError readSome(FileStream& stream, unsigned char* data, std::size_t size, std::size_t& got) {
    DWORD done = 0;
    if (!systemCalls.readFile(nativeOf(stream.file), data, transferSize(size), &done, nullptr)) {
        return systemError(stream.name);
    }
    got = done;
    return {};
}

FileError readSomeAt(FileStream& stream, unsigned char* data, std::size_t size,
                     std::uint64_t offset, std::size_t& got) {
    HANDLE file = nativeOf(stream.file);
    LARGE_INTEGER here{};
    if (!systemCalls.setFilePointerEx(file, LARGE_INTEGER{}, &here, FILE_CURRENT)) {
        return systemError(stream.name);
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    bool read = systemCalls.readFile(file, data, transferSize(size), &done, &at) != FALSE;
    // Past the end, a read at an offset answers ERROR_HANDLE_EOF.
    DWORD code = read ? ERROR_SUCCESS : GetLastError();
    // A read at an offset moves the file's position too: it goes back.
    if (!systemCalls.setFilePointerEx(file, here, nullptr, FILE_BEGIN) && code == ERROR_SUCCESS) {
        return systemError(stream.name);
    }
    if (code != ERROR_SUCCESS && code != ERROR_HANDLE_EOF) {
        return failureOf(code, stream.name);
    }
    got = code == ERROR_SUCCESS ? done : 0;
    return {};
}

FileError writeSome(FileStream& stream, const unsigned char* data, std::size_t size,
                    std::size_t& written) {
    DWORD done = 0;
    if (!systemCalls.writeFile(nativeOf(stream.file), data, transferSize(size), &done, nullptr)) {
        return systemError(stream.name);
    }
    if (done == 0) {
        return ioError(stream.name);
    }
    written = done;
    return {};
}

FileError flushToDisk(FileStream& stream) {
    return systemCalls.flushFileBuffers(nativeOf(stream.file)) ? FileError{}
                                                               : systemError(stream.name);
}

FileError closeHandle(FileHandle& file) {
    HANDLE handle = nativeOf(file);
    file = FileHandle{};
    return handle == INVALID_HANDLE_VALUE || systemCalls.closeHandle(handle) ? FileError{}
                                                                             : systemError("");
}

FileError createEmpty(const char* name) {
    WideName wide{};
    HANDLE file = INVALID_HANDLE_VALUE;
    FileError error = openNew(name, wide, file);
    if (failed(error)) {
        return error;
    }
    if (systemCalls.closeHandle(file)) {
        return {};
    }
    error = systemError(name);
    systemCalls.deleteFile(wide.text);
    return error;
}

FileError listDirectory(void (*each)(const char* name, void* context), void* context) {
    WIN32_FIND_DATAW entry{};
    HANDLE search = systemCalls.findFirstFile(L"*", &entry);
    if (search == INVALID_HANDLE_VALUE) {
        // The empty root of a drive has not even "." and "..".
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? FileError{} : failureOf(code, "");
    }
    DWORD readError = ERROR_SUCCESS;
    for (;;) {
        passEntry(entry, each, context);
        if (!systemCalls.findNextFile(search, &entry)) {
            DWORD code = GetLastError();
            readError = code == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : code;
            break;
        }
    }
    bool closed = systemCalls.findClose(search) != FALSE;
    DWORD closeError = closed ? ERROR_SUCCESS : GetLastError();
    if (readError != ERROR_SUCCESS) {
        return failureOf(readError, "");
    }
    return closed ? FileError{} : failureOf(closeError, "");
}

FileError openForReading(FileStream& stream, const char* name) {
    WideName wide{};
    FileError error = systemName(name, wide);
    if (failed(error)) {
        return error;
    }
    // The reparse point itself is opened, never what it leads to; backup
    // semantics let a directory open too, to be told apart.
    HANDLE file = systemCalls.createFile(wide.text, GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS |
                                             FILE_FLAG_SEQUENTIAL_SCAN,
                                         nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return systemError(name);
    }
    SetLastError(ERROR_SUCCESS);
    DWORD type = systemCalls.getFileType(file);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS) {
        error = systemError(name);
        closeQuietly(file);
        return error;
    }
    if (type != FILE_TYPE_DISK) {
        closeQuietly(file);
        return refusal(FileFailure::notAFile, name, ERROR_CANT_ACCESS_FILE);
    }
    FileVersion version;
    DWORD attributes = 0;
    error = lookAt(file, name, version, attributes);
    if (!failed(error) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A symbolic link or a junction, or a file that a filter of the
        // system makes up: not the store's own bytes.
        error = refusal(FileFailure::symbolicLink, name);
    } else if (!failed(error) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = refusal(FileFailure::notAFile, name, directoryNotSupported);
    }
    if (failed(error)) {
        closeQuietly(file);
        return error;
    }
    startStream(stream, handleOf(file), name);
    stream.opened = version;
    return {};
}

// The traits are given by giveTraits, which follows every create: a new
// file has the directory's own until then, and nothing is written to it
// before.
FileError createExclusive(FileStream& stream, const char* name, const FileTraits& /*traits*/) {
    WideName wide{};
    HANDLE file = INVALID_HANDLE_VALUE;
    FileError error = openNew(name, wide, file);
    if (failed(error)) {
        return error;
    }
    startStream(stream, handleOf(file), name);
    return {};
}

FileError openFileSize(const FileStream& stream, long long& size) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!systemCalls.getFileInformationByHandle(nativeOf(stream.file), &information)) {
        return systemError(stream.name);
    }
    size = static_cast<long long>(wide64(information.nFileSizeHigh, information.nFileSizeLow));
    return {};
}

FileError appendFromNowOn(FileStream& /*stream*/) {
    // The new file shares no writing while the stream's handle is open: no
    // other program writes to it before the stream is closed, so the
    // stream's place is the file's end.
    return {};
}

void pauseBriefly() {
    systemCalls.sleep(1);
}

FileError openFileVersion(const FileStream& stream, FileVersion& version) {
    DWORD attributes = 0;
    return lookAt(nativeOf(stream.file), stream.name, version, attributes);
}

FileError removeFile(const char* name) {
    WideName wide{};
    FileError error = systemName(name, wide);
    if (failed(error)) {
        return error;
    }
    return systemCalls.deleteFile(wide.text) ? FileError{} : systemError(name);
}

namespace {

// The answers of a volume without hard links (FAT32, exFAT: invalid
// function; a share that does not make them: not supported), of two
// volumes, and of a file with all the links it can have. Access denied is
// among them: Wine gives it for a file system without links, and Windows
// where this user may not link the file. A copy is then made in its place
// by the same user: it keeps the old version as a link would, and where
// access was truly refused, the copy or the replacement meets the refusal
// again and fails with it, leaving the store as it was.
bool noLinkHere(DWORD code) {
    return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
           code == ERROR_NOT_SAME_DEVICE || code == ERROR_TOO_MANY_LINKS ||
           code == ERROR_ACCESS_DENIED;
}

} // namespace

FileError linkFile(const char* existing, const char* newName) {
    WideName from{};
    WideName to{};
    FileError error = systemNames(existing, from, newName, to);
    if (failed(error)) {
        return error;
    }
    if (systemCalls.createHardLink(to.text, from.text, nullptr)) {
        return {};
    }
    DWORD code = GetLastError();
    if (noLinkHere(code)) {
        return refusal(FileFailure::linksRefused, existing, code);
    }
    bool taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    return failureOf(code, taken ? newName : existing);
}

namespace {

// FILE_RENAME_INFO as Windows 10 has it, with its flags (FileRenameInfoEx),
// which the headers of some compilers keep back, and room for a name.
struct RenameInformation {
    DWORD flags;
    HANDLE rootDirectory; // none: the same directory
    DWORD nameBytes;
    wchar_t name[MAX_PATH];
};
static_assert(offsetof(RenameInformation, rootDirectory) ==
              offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInformation, name) == offsetof(FILE_RENAME_INFO, FileName));

constexpr auto fileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD renameReplacing = 0x1; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD renamePosixWay = 0x2;  // FILE_RENAME_FLAG_POSIX_SEMANTICS

// The answers of a system or volume that renames only the old way: Windows
// before 10, Wine, FAT and shares.
bool noPosixRename(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
           code == ERROR_INVALID_FUNCTION;
}

// Renames the open file the POSIX way, replacing whatever the name holds
// even while another program has that file open (it goes on reading the
// old one, as on Linux); renamed false, and the system's code in code,
// where the system cannot.
bool renameThePosixWay(HANDLE file, const WideName& to, DWORD& code) {
    RenameInformation rename{};
    rename.flags = renameReplacing | renamePosixWay;
    rename.rootDirectory = nullptr;
    std::size_t length = std::wcslen(to.text);
    rename.nameBytes = static_cast<DWORD>(length * sizeof(wchar_t));
    std::memcpy(rename.name, to.text, (length + 1) * sizeof(wchar_t));
    if (systemCalls.setFileInformationByHandle(file, fileRenameInfoEx, &rename, sizeof rename)) {
        return true;
    }
    code = GetLastError();
    return false;
}

} // namespace

namespace {

// Renames from over to; held (null: none) reads the file that to names, and
// is closed before a rename the old way, which takes no name of an open
// file.
FileError renameClosingHeld(const char* from, const char* to, FileStream* held) {
    WideName source{};
    WideName target{};
    FileError error = systemNames(from, source, to, target);
    if (failed(error)) {
        return error;
    }
    HANDLE file = systemCalls.createFile(
        source.text, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return systemError(from);
    }
    // A directory does not take the name of a file (Windows refuses, Wine
    // does not): the reason is that it is one. A file marked read-only (a
    // previous backup, set aside) would be moved but could not be removed:
    // it stays as it is, as a read-only catalog does.
    FILE_BASIC_INFO basic{};
    if (!systemCalls.getFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        error = systemError(from);
    } else if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = refusal(FileFailure::notAFile, from, directoryNotSupported);
    } else if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        error = refusal(FileFailure::readOnly, from);
    }
    DWORD code = ERROR_SUCCESS;
    bool renamed = !failed(error) && renameThePosixWay(file, target, code);
    // Only renamed through: its close cannot undo the rename, and a
    // rename that stands must not be taken for one that failed.
    closeQuietly(file);
    if (failed(error) || renamed) {
        return error;
    }
    if (!noPosixRename(code)) {
        return failureOf(code, from);
    }
    if (held != nullptr && isOpen(*held)) {
        closeAfterReading(*held);
    }
    // The old way: no name of a file that another program holds open can
    // be replaced (the rename fails, and nothing changes). Write-through: a
    // rename that Windows makes as a copy is on the disk before the call
    // returns.
    return systemCalls.moveFileEx(source.text, target.text,
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? FileError{}
               : systemError(from);
}

} // namespace

FileError renameFile(const char* from, const char* to) {
    return renameClosingHeld(from, to, nullptr);
}

FileError renameOverHeld(const char* from, const char* to, FileStream& held) {
    return renameClosingHeld(from, to, &held);
}

FileError fileVersionOf(const char* name, FileVersion& version) {
    WideName wide{};
    FileError error = systemName(name, wide);
    if (failed(error)) {
        return error;
    }
    HANDLE file =
        systemCalls.createFile(wide.text, FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return systemError(name);
    }
    DWORD attributes = 0;
    error = lookAt(file, name, version, attributes);
    // The file was only looked at: what its close says changes nothing.
    closeQuietly(file);
    return error;
}

FileError syncDirectory() {
    // Windows flushes a directory only through a handle that may write it.
    HANDLE directory = systemCalls.createFile(L".", GENERIC_READ | GENERIC_WRITE, shareAll, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        // Where it cannot be flushed, the renames are as durable as the
        // volume makes them.
        DWORD code = GetLastError();
        return cannotFlushDirectory(code) ? FileError{} : failureOf(code, "");
    }
    FileError error;
    if (!systemCalls.flushFileBuffers(directory)) {
        DWORD code = GetLastError();
        if (!cannotFlushDirectory(code)) {
            error = failureOf(code, "");
        }
    }
    if (!systemCalls.closeHandle(directory) && !failed(error)) {
        error = systemError("");
    }
    return error;
}

FileError enterDirectory(const char* path) {
    // The current directory is at most MAX_PATH characters long: a longer
    // one is a name too long, not a buffer too small.
    wchar_t wide[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH) == 0) {
        DWORD code = GetLastError();
        return refusal(FileFailure::system, "",
                       code == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : code);
    }
    if (!systemCalls.setCurrentDirectory(wide)) {
        return refusal(FileFailure::system, "", GetLastError());
    }
    return {};
}

// Windows copies no ranges between files by sharing their blocks here: every
// kept byte is written.
std::size_t sharingBlockSize(const FileStream& /*from*/, const FileStream& /*to*/) {
    return 0;
}

TransferStatus copyByKernel(FileStream& /*from*/, std::uint64_t /*offset*/, FileStream& /*to*/,
                            std::uint64_t /*size*/, std::uint64_t& copied) {
    copied = 0;
    return TransferStatus::refused;
}
