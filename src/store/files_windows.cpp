// The file services on Windows: every call the program makes about files,
// through the table of Win32 calls in store/system_calls_windows.h that
// tests can swap. Names reach the system as UTF-16, and a name that Windows
// keeps for a device never reaches it. Every file is opened so that the
// store's own program can go on reading and writing it while lotager runs
// (shared for reading, writing and deletion), and read and written as
// bytes, without any translation. Every failure becomes an error value with
// the file it is about.
#include "store/catalog_list.h"
#include "store/device_names.h"
#include "store/file_system.h"
#include "store/file_traits_windows.h"
#include "store/files.h"
#include "store/names.h"
#include "store/system_calls_windows.h"

#include <windows.h>

#include <aclapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

// The real calls, each behind a function of the table's own type.
constexpr SystemCalls realSystemCalls{
    [](const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
       DWORD disposition, DWORD flags, HANDLE templateFile) {
        return ::CreateFileW(name, access, share, security, disposition, flags, templateFile);
    },
    [](HANDLE handle) { return ::CloseHandle(handle); },
    [](HANDLE file, void* data, DWORD size, DWORD* got, OVERLAPPED* at) {
        return ::ReadFile(file, data, size, got, at);
    },
    [](HANDLE file, const void* data, DWORD size, DWORD* written, OVERLAPPED* at) {
        return ::WriteFile(file, data, size, written, at);
    },
    [](HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
        return ::SetFilePointerEx(file, distance, position, method);
    },
    [](HANDLE file) { return ::FlushFileBuffers(file); },
    [](HANDLE file) { return ::GetFileType(file); },
    [](HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
        return ::GetFileInformationByHandle(file, information);
    },
    [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size) {
        return ::GetFileInformationByHandleEx(file, kind, data, size);
    },
    [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size) {
        return ::SetFileInformationByHandle(file, kind, data, size);
    },
    [](HANDLE file, SECURITY_INFORMATION wanted, PSECURITY_DESCRIPTOR descriptor, DWORD size,
       DWORD* needed) { return ::GetKernelObjectSecurity(file, wanted, descriptor, size, needed); },
    [](HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION given, PSID owner, PSID group,
       PACL dacl,
       PACL sacl) { return ::SetSecurityInfo(file, type, given, owner, group, dacl, sacl); },
    [](HANDLE file, DWORD access, DWORD share, DWORD flags) {
        return ::ReOpenFile(file, access, share, flags);
    },
    [](const wchar_t* from, const wchar_t* to, DWORD flags) {
        return ::MoveFileExW(from, to, flags);
    },
    [](const wchar_t* newName, const wchar_t* existing, SECURITY_ATTRIBUTES* security) {
        return ::CreateHardLinkW(newName, existing, security);
    },
    [](const wchar_t* name) { return ::DeleteFileW(name); },
    [](const wchar_t* pattern, WIN32_FIND_DATAW* entry) {
        return ::FindFirstFileW(pattern, entry);
    },
    [](HANDLE search, WIN32_FIND_DATAW* entry) { return ::FindNextFileW(search, entry); },
    [](HANDLE search) { return ::FindClose(search); },
    [](const wchar_t* path) { return ::SetCurrentDirectoryW(path); },
    [](HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
       OVERLAPPED* at) { return ::LockFileEx(file, flags, reserved, lengthLow, lengthHigh, at); },
    [] { return ::GetTickCount64(); },
    [](DWORD milliseconds) { ::Sleep(milliseconds); },
};

SystemCalls systemCalls = realSystemCalls;

namespace {

// Others may read, write, rename and remove the store's files while a run
// has them open: the store's own program works on as it did.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A new version is read, renamed or removed by others at most; nobody
// writes into it but the run that makes it.
constexpr DWORD shareNew = FILE_SHARE_READ | FILE_SHARE_DELETE;

// The attributes that a new version keeps: how the file is shown and
// indexed. Read-only files are never replaced (readTraits), and the
// archive bit, which a new file has, says that the new content is yet to be
// backed up.
constexpr DWORD keptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr SECURITY_INFORMATION ownerAndGroup =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;

// ERROR_DIRECTORY_NOT_SUPPORTED ("An operation is not supported on a
// directory."), which the headers of some compilers lack.
constexpr DWORD directoryNotSupported = 336;

// The most that one ReadFile or WriteFile is asked for.
constexpr std::size_t largestTransfer = std::size_t{1} << 30;

// A HANDLE in the opaque FileHandle: INVALID_HANDLE_VALUE is -1, a closed
// handle's value.
HANDLE nativeOf(const FileHandle& file) {
    // The handle that the system gave, back from the integer that holds it.
    return reinterpret_cast<HANDLE>(file.native); // NOLINT(performance-no-int-to-ptr)
}

FileHandle handleOf(HANDLE handle) {
    return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

// The failure that the system's error code tells of, about the file.
FileError failureOf(DWORD code, const char* file) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return refusal(FileFailure::missing, file, code);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return refusal(FileFailure::nameTaken, file, code);
    default:
        break;
    }
    return refusal(FileFailure::system, file, code);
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

// Creates a new file for writing; fails when any entry of that exact name
// exists (CREATE_NEW never follows a reparse point of that name).
HANDLE openNew(const WideName& name) {
    return systemCalls.createFile(name.text, GENERIC_WRITE | READ_CONTROL | WRITE_DAC, shareNew,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file's security descriptor, self-relative: size 0 where the volume has
// none (FAT, exFAT). One larger than the buffer is a failure: it is not
// dropped.
FileError readDescriptor(HANDLE file, const char* name, unsigned char* buffer, DWORD capacity,
                         std::uint32_t& size) {
    size = 0;
    DWORD needed = 0;
    if (systemCalls.getKernelObjectSecurity(file, ownerAndGroup | DACL_SECURITY_INFORMATION, buffer,
                                            capacity, &needed)) {
        size = GetSecurityDescriptorLength(buffer);
        return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
        return {};
    }
    return failureOf(code, name);
}

// The parts of a descriptor that a new version takes over.
struct DescriptorParts {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    BOOL hasDacl = FALSE; // FALSE: no DACL at all, which grants everyone everything
    bool protectedDacl = false;
};

// The parts of a descriptor (none of a size 0), pointing into it.
bool partsOf(unsigned char* descriptor, std::uint32_t size, DescriptorParts& parts) {
    parts = DescriptorParts{};
    if (size == 0) {
        return true;
    }
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(descriptor, &parts.owner, &defaulted) ||
        !GetSecurityDescriptorGroup(descriptor, &parts.group, &defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &parts.hasDacl, &parts.dacl, &defaulted) ||
        !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        return false;
    }
    parts.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
    return true;
}

bool sameSid(PSID one, PSID other) {
    if (one == nullptr || other == nullptr) {
        return one == other;
    }
    return EqualSid(one, other) != FALSE;
}

bool sameDacl(const DescriptorParts& one, const DescriptorParts& other) {
    if (one.hasDacl != other.hasDacl || one.protectedDacl != other.protectedDacl) {
        return false;
    }
    if (one.dacl == nullptr || other.dacl == nullptr) {
        return one.dacl == other.dacl;
    }
    return one.dacl->AclSize == other.dacl->AclSize &&
           std::memcmp(one.dacl, other.dacl, one.dacl->AclSize) == 0;
}

// The answers of a system where this user may not give a file that owner:
// another user's, without the privilege to restore files.
bool ownerRefused(DWORD code) {
    return code == ERROR_INVALID_OWNER || code == ERROR_ACCESS_DENIED ||
           code == ERROR_PRIVILEGE_NOT_HELD;
}

// Gives the new file the owner and group, where it has others. The handle
// that writes the file may not give it away: a second one may, for as long
// as that takes. An owner that cannot be given is ownerNotKept. The primary
// group grants nothing on Windows: where only the group is another, one
// that this user may not give stays as the new file has it.
FileError giveOwner(HANDLE file, const DescriptorParts& wanted, const DescriptorParts& has,
                    const char* name) {
    bool ownerKept = sameSid(wanted.owner, has.owner);
    if (ownerKept && sameSid(wanted.group, has.group)) {
        return {};
    }
    DWORD code = ERROR_SUCCESS;
    HANDLE owning = systemCalls.reOpenFile(file, WRITE_OWNER, shareAll, 0);
    if (owning == INVALID_HANDLE_VALUE) {
        code = GetLastError();
    } else {
        SECURITY_INFORMATION given = (wanted.owner != nullptr ? OWNER_SECURITY_INFORMATION : 0U) |
                                     (wanted.group != nullptr ? GROUP_SECURITY_INFORMATION : 0U);
        code = systemCalls.setSecurityInfo(owning, SE_FILE_OBJECT, given, wanted.owner,
                                           wanted.group, nullptr, nullptr);
        if (!systemCalls.closeHandle(owning) && code == ERROR_SUCCESS) {
            code = GetLastError();
        }
    }
    if (code == ERROR_SUCCESS || (ownerKept && ownerRefused(code))) {
        return {};
    }
    return ownerRefused(code) ? refusal(FileFailure::ownerNotKept, name, code)
                              : failureOf(code, name);
}

// Gives the new file the descriptor's owner, group and DACL, each where it
// has another. A DACL that inherits keeps inheriting: Windows puts the
// directory's inheritable entries after its own.
FileError giveDescriptor(HANDLE file, unsigned char* descriptor, std::uint32_t size,
                         const char* name) {
    alignas(8) unsigned char present[descriptorCapacity];
    std::uint32_t presentSize = 0;
    FileError error = readDescriptor(file, name, present, sizeof present, presentSize);
    if (failed(error)) {
        return error;
    }
    DescriptorParts wanted;
    DescriptorParts has;
    if (!partsOf(descriptor, size, wanted) || !partsOf(present, presentSize, has)) {
        return systemError(name);
    }
    error = giveOwner(file, wanted, has, name);
    if (failed(error) || sameDacl(wanted, has)) {
        return error;
    }
    SECURITY_INFORMATION given =
        DACL_SECURITY_INFORMATION | (wanted.protectedDacl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD code = systemCalls.setSecurityInfo(file, SE_FILE_OBJECT, given, nullptr, nullptr,
                                             wanted.hasDacl ? wanted.dacl : nullptr, nullptr);
    return code == ERROR_SUCCESS ? FileError{} : failureOf(code, name);
}

// Gives the new file the kept attributes, where it has others.
FileError giveAttributes(HANDLE file, DWORD kept, const char* name) {
    FILE_BASIC_INFO basic{};
    if (!systemCalls.getFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return systemError(name);
    }
    DWORD wanted = (basic.FileAttributes & ~keptAttributes) | (kept & keptAttributes);
    if (wanted == basic.FileAttributes) {
        return {};
    }
    FILE_BASIC_INFO change{}; // times of 0 stay as they are
    change.FileAttributes = wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL;
    return systemCalls.setFileInformationByHandle(file, FileBasicInfo, &change, sizeof change)
               ? FileError{}
               : systemError(name);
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

// The words of the POSIX system for the failures that both systems know,
// so that a report reads the same wherever it was made; null for a code
// that has none, whose words are Windows' own.
const char* sharedWords(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    case ERROR_WRITE_PROTECT:
        return "Read-only file system";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "No space left on device";
    case directoryNotSupported:
        return "Is a directory";
    case ERROR_DIRECTORY: // a name that should be a directory's, and is not
        return "Not a directory";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "Device or resource busy";
    case ERROR_NOT_SAME_DEVICE:
        return "Invalid cross-device link";
    case ERROR_TOO_MANY_LINKS:
        return "Too many links";
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
        return "Input/output error";
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return "Operation not supported";
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_CANT_ACCESS_FILE: // a device where a file was asked for
        return "Invalid argument";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "Cannot allocate memory";
    case ERROR_DIR_NOT_EMPTY:
        return "Directory not empty";
    case ERROR_FILENAME_EXCED_RANGE:
        return "File name too long";
    default:
        break;
    }
    return nullptr;
}

const char* systemErrorText(int code) {
    const char* shared = sharedWords(static_cast<DWORD>(code));
    if (shared != nullptr) {
        return shared;
    }
    static char text[512];
    wchar_t words[256];
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, words, sizeof words / sizeof words[0], nullptr);
    // The system's words end with a line end.
    while (length > 0 && (words[length - 1] == L'\r' || words[length - 1] == L'\n' ||
                          words[length - 1] == L' ')) {
        --length;
    }
    int size = length == 0 ? 0
                           : WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(length), text,
                                                 sizeof text - 1, nullptr, nullptr);
    if (size <= 0) {
        return std::snprintf(text, sizeof text, "Windows error %d", code) > 0 ? text
                                                                              : "Windows error";
    }
    text[size] = '\0';
    return text;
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
    FileError error = systemName(name, wide);
    if (failed(error)) {
        return error;
    }
    HANDLE file = openNew(wide);
    if (file == INVALID_HANDLE_VALUE) {
        return systemError(name);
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
    stream.file = handleOf(file);
    makeFileName(stream.name, name, "");
    stream.opened = version;
    stream.error = FileError{};
    stream.start = 0;
    stream.end = 0;
    return {};
}

// The traits are given by giveTraits, which follows every create: a new
// file has the directory's own until then, and nothing is written to it
// before.
FileError createExclusive(FileStream& stream, const char* name, const FileTraits& /*traits*/) {
    WideName wide{};
    FileError error = systemName(name, wide);
    if (failed(error)) {
        return error;
    }
    HANDLE file = openNew(wide);
    if (file == INVALID_HANDLE_VALUE) {
        return systemError(name);
    }
    stream.file = handleOf(file);
    makeFileName(stream.name, name, "");
    stream.error = FileError{};
    stream.start = 0;
    stream.end = 0;
    return {};
}

FileError readTraits(const FileStream& stream, FileTraits& traits) {
    HANDLE file = nativeOf(stream.file);
    FILE_BASIC_INFO basic{};
    if (!systemCalls.getFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return systemError(stream.name);
    }
    // Windows lets no rename replace a read-only file, nor removes one: a
    // file that its owner marked so stays as it is, as on DOS.
    if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return refusal(FileFailure::readOnly, stream.name);
    }
    WindowsTraits windows;
    windows.attributes = basic.FileAttributes & keptAttributes;
    FileError error = readDescriptor(file, stream.name, windows.descriptor,
                                     sizeof windows.descriptor, windows.descriptorSize);
    if (failed(error)) {
        return error;
    }
    traits = fileTraits(windows);
    return {};
}

void newFileTraits(FileTraits& traits) {
    // Nothing to give: a new file has the runner's owner and what the
    // directory's inheritable entries grant, as every new file there.
    traits = fileTraits(WindowsTraits{});
}

FileError giveTraits(FileStream& stream, const FileTraits& traits) {
    HANDLE file = nativeOf(stream.file);
    WindowsTraits windows = windowsTraits(traits);
    if (windows.descriptorSize > 0) {
        FileError error =
            giveDescriptor(file, windows.descriptor, windows.descriptorSize, stream.name);
        if (failed(error)) {
            return error;
        }
    }
    return giveAttributes(file, windows.attributes, stream.name);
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

FileError monotonicTime(std::int64_t& microseconds) {
    microseconds = static_cast<std::int64_t>(systemCalls.getTickCount64()) * 1000;
    return {};
}

FileError sleepUntil(std::int64_t until) {
    std::int64_t now = static_cast<std::int64_t>(systemCalls.getTickCount64()) * 1000;
    if (until > now) {
        // Whole milliseconds, rounded up: a sleep never ends before its time.
        systemCalls.sleep(static_cast<DWORD>((until - now + 999) / 1000));
    }
    return {};
}

namespace {

// Windows locks byte ranges of files, not directories: the store lock is
// one byte of the catalog list, far past its end. Every run opens the list,
// lotager never replaces it, and no read or write of the store's own
// program comes near that byte.
constexpr DWORD lockOffsetHigh = 0x40000000; // 2^62

// How long a run that waits for the store lock sleeps between two tries:
// short enough that the run starts soon after the other one ends and that
// a stop ends it at once, long enough to cost nothing.
constexpr ULONGLONG retryMilliseconds = 100;

// Sleeps until the next try, or the deadline if that comes first: none to
// try again, storeBusy when the time is up, stopped after a stop request.
FileError pauseBeforeRetry(ULONGLONG deadline, const volatile std::sig_atomic_t* stop) {
    if (stopRequested(stop)) {
        return refusal(FileFailure::stopped, "", ERROR_OPERATION_ABORTED);
    }
    ULONGLONG now = systemCalls.getTickCount64();
    if (now >= deadline) {
        return refusal(FileFailure::storeBusy, "", ERROR_LOCK_VIOLATION);
    }
    ULONGLONG left = deadline - now;
    systemCalls.sleep(static_cast<DWORD>(left < retryMilliseconds ? left : retryMilliseconds));
    return stopRequested(stop) ? refusal(FileFailure::stopped, "", ERROR_OPERATION_ABORTED)
                               : FileError{};
}

// Tries the lock until it is free, the deadline has passed or a stop came.
FileError waitForLock(HANDLE file, DWORD mode, int waitSeconds,
                      const volatile std::sig_atomic_t* stop) {
    ULONGLONG deadline = 0;
    if (waitSeconds > 0) {
        deadline = systemCalls.getTickCount64() + static_cast<ULONGLONG>(waitSeconds) * 1000;
    }
    for (;;) {
        OVERLAPPED at{};
        at.OffsetHigh = lockOffsetHigh;
        if (systemCalls.lockFileEx(file, mode | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            return {};
        }
        DWORD code = GetLastError();
        if (code != ERROR_LOCK_VIOLATION) {
            // Volumes without locks: some shares and redirectors.
            bool noLocks = code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
            return refusal(noLocks ? FileFailure::noLocks : FileFailure::system, "", code);
        }
        if (waitSeconds == 0) {
            return refusal(FileFailure::storeBusy, "", code);
        }
        FileError paused = pauseBeforeRetry(deadline, stop);
        if (failed(paused)) {
            return paused;
        }
    }
}

// Whether a list that could not be opened leaves the store to a run
// without the lock: a list that is not there, is ambiguous, is a link or
// no file at all is no list to a run either, and a run without one
// changes nothing (a purge and a new count of the counters stop at it,
// and say why). A failure of the system to open it (access, sharing, the
// disk) may pass: then the store is not locked, and the run stops.
bool runsWithoutLock(const FileError& error) {
    switch (error.failure) {
    case FileFailure::missing:
    case FileFailure::severalFiles:
    case FileFailure::symbolicLink:
    case FileFailure::notAFile:
        return true;
    default:
        break;
    }
    return false;
}

} // namespace

FileError lockStore(StoreLock& lock, LockMode mode, int waitSeconds,
                    const volatile std::sig_atomic_t* stop) {
    lock.held = FileHandle{};
    FileStream list{};
    FileName actual{};
    FileError error = openExisting(list, catalogListFileName, actual);
    if (failed(error)) {
        return runsWithoutLock(error) ? FileError{} : error;
    }
    error =
        waitForLock(nativeOf(list.file), mode == LockMode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0,
                    waitSeconds, stop);
    if (failed(error)) {
        closeHandle(list.file);
        return error;
    }
    lock.held = list.file;
    return {};
}

void releaseStoreLock(StoreLock& lock) {
    // Closing the handle ends the lock; a failed close has ended it too.
    closeHandle(lock.held);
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
