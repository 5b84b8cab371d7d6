// The Win32 calls that the file services make about files, in one table.
// The program runs on the real calls; a test may put its own function in an
// entry (and must put the real one back) to make that call fail the way a
// disk, a full volume, another program holding a file or a volume without
// hard links would: the function sets the error (SetLastError) and answers
// as the call does when it fails. Nothing but the Windows file services
// (files_windows.h) calls through it.
#pragma once

#include <windows.h>

#include <aclapi.h>

struct SystemCalls {
    HANDLE(*createFile)
    (const wchar_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
     DWORD disposition, DWORD flags, HANDLE templateFile);
    BOOL (*closeHandle)(HANDLE handle);
    BOOL (*readFile)(HANDLE file, void* data, DWORD size, DWORD* got, OVERLAPPED* at);
    BOOL (*writeFile)(HANDLE file, const void* data, DWORD size, DWORD* written, OVERLAPPED* at);
    // Where a read has got to, to read elsewhere and come back.
    BOOL(*setFilePointerEx)
    (HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method);
    BOOL (*flushFileBuffers)(HANDLE file); // of a file and of the directory alike
    DWORD (*getFileType)(HANDLE file);     // a disk file, or a device or pipe
    // The volume, the file's number there, its size, links and times.
    BOOL (*getFileInformationByHandle)(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
    // Its attributes and its change time (FileBasicInfo).
    BOOL(*getFileInformationByHandleEx)
    (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size);
    // Its attributes, or a rename of it the POSIX way (FileRenameInfoEx).
    BOOL(*setFileInformationByHandle)
    (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* data, DWORD size);
    // The file's security descriptor (owner, group, DACL), self-relative,
    // into a buffer of the caller's.
    BOOL(*getKernelObjectSecurity)
    (HANDLE file, SECURITY_INFORMATION wanted, PSECURITY_DESCRIPTOR descriptor, DWORD size,
     DWORD* needed);
    // Answers with the error, not through GetLastError.
    DWORD(*setSecurityInfo)
    (HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION given, PSID owner, PSID group,
     PACL dacl, PACL sacl);
    // A second handle to an open file, with other access (to give its owner).
    HANDLE (*reOpenFile)(HANDLE file, DWORD access, DWORD share, DWORD flags);
    BOOL (*moveFileEx)(const wchar_t* from, const wchar_t* to, DWORD flags);
    BOOL(*createHardLink)
    (const wchar_t* newName, const wchar_t* existing, SECURITY_ATTRIBUTES* security);
    BOOL (*deleteFile)(const wchar_t* name);
    HANDLE (*findFirstFile)(const wchar_t* pattern, WIN32_FIND_DATAW* entry);
    BOOL (*findNextFile)(HANDLE search, WIN32_FIND_DATAW* entry);
    BOOL (*findClose)(HANDLE search);
    BOOL (*setCurrentDirectory)(const wchar_t* path);
    BOOL(*lockFileEx)
    (HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
     OVERLAPPED* at); // the store lock
    // The monotonic clock in milliseconds and a sleep, for a run that waits
    // for the store lock.
    ULONGLONG (*getTickCount64)();
    void (*sleep)(DWORD milliseconds);
};

// The operating system's own calls.
extern const SystemCalls realSystemCalls;

// The calls that the file services make: the real ones, unless a test has
// swapped some of them.
extern SystemCalls systemCalls;
