// Windows' error codes in words: those that both systems know in the POSIX
// system's words (windows_errors.h), so that a report reads the same
// wherever it was made, the rest in Windows' own.
#include "store/files_windows.h"
#include "windows_errors.h"

#include <windows.h>

#include <cstdio>

const char* systemErrorText(int code) {
    const WindowsError* shared = windowsError(static_cast<DWORD>(code));
    if (shared != nullptr && shared->words != nullptr) {
        return shared->words;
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

const char* systemReasonText(FileFailure failure) {
    switch (failure) {
    case FileFailure::readOnly:
        return "it is read-only";
    case FileFailure::deviceName:
        return "is the name of a device";
    default:
        break;
    }
    return nullptr;
}
