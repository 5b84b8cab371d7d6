// Windows' error codes in one table, for Windows alone: for each code that
// the POSIX system knows too, its words there, so that a report reads the
// same wherever it was made (the file services' words,
// store/system_words_windows.cpp), and the errno value by which the
// process's standard streams tell the C runtime's words
// (process/process_windows.cpp). A code without words here has Windows'
// own; a stream's failure without an errno value is an input/output error.
#pragma once

#include <windows.h>

#include <cerrno>

// ERROR_DIRECTORY_NOT_SUPPORTED ("An operation is not supported on a
// directory."), which the headers of some compilers lack.
inline constexpr DWORD directoryNotSupported = 336;

struct WindowsError {
    DWORD code;
    int errnoValue;    // 0: none of its own for the streams (EIO)
    const char* words; // null: Windows' own
};

inline constexpr WindowsError windowsErrors[] = {
    {ERROR_FILE_NOT_FOUND, 0, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, 0, "No such file or directory"},
    {ERROR_INVALID_DRIVE, 0, "No such file or directory"},
    {ERROR_ACCESS_DENIED, EACCES, "Permission denied"},
    {ERROR_WRITE_PROTECT, 0, "Read-only file system"},
    {ERROR_FILE_EXISTS, 0, "File exists"},
    {ERROR_ALREADY_EXISTS, 0, "File exists"},
    {ERROR_DISK_FULL, ENOSPC, "No space left on device"},
    {ERROR_HANDLE_DISK_FULL, ENOSPC, "No space left on device"},
    {directoryNotSupported, 0, "Is a directory"},
    {ERROR_DIRECTORY, 0, "Not a directory"}, // a name that should be a directory's, and is not
    {ERROR_SHARING_VIOLATION, 0, "Device or resource busy"},
    {ERROR_LOCK_VIOLATION, 0, "Device or resource busy"},
    {ERROR_NOT_SAME_DEVICE, 0, "Invalid cross-device link"},
    {ERROR_TOO_MANY_LINKS, 0, "Too many links"},
    {ERROR_IO_DEVICE, 0, "Input/output error"},
    {ERROR_CRC, 0, "Input/output error"},
    {ERROR_READ_FAULT, 0, "Input/output error"},
    {ERROR_WRITE_FAULT, 0, "Input/output error"},
    {ERROR_GEN_FAILURE, 0, "Input/output error"},
    {ERROR_NOT_SUPPORTED, 0, "Operation not supported"},
    {ERROR_INVALID_FUNCTION, 0, "Operation not supported"},
    {ERROR_INVALID_NAME, 0, "Invalid argument"},
    {ERROR_INVALID_PARAMETER, 0, "Invalid argument"},
    {ERROR_CANT_ACCESS_FILE, 0, "Invalid argument"}, // a device where a file was asked for
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM, "Cannot allocate memory"},
    {ERROR_OUTOFMEMORY, ENOMEM, "Cannot allocate memory"},
    {ERROR_DIR_NOT_EMPTY, 0, "Directory not empty"},
    {ERROR_FILENAME_EXCED_RANGE, 0, "File name too long"},
    {ERROR_BROKEN_PIPE, EPIPE, nullptr},
    {ERROR_NO_DATA, EPIPE, nullptr},
    {ERROR_PIPE_NOT_CONNECTED, EPIPE, nullptr},
    {ERROR_INVALID_HANDLE, EBADF, nullptr},
};

// The code's row; null for a code that the table does not hold.
inline const WindowsError* windowsError(DWORD code) {
    for (const WindowsError& error : windowsErrors) {
        if (error.code == code) {
            return &error;
        }
    }
    return nullptr;
}
