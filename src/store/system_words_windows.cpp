// Windows' error codes in words: those that both systems know in the POSIX
// system's words, so that a report reads the same wherever it was made,
// the rest in Windows' own.
#include "store/files_windows.h"

#include <windows.h>

#include <cstdio>

namespace {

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

} // namespace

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
