// What the files of the Windows file services share: how the store's files
// are opened, a HANDLE in the opaque FileHandle, and the failures as error
// values. Private to files_windows.cpp, file_traits_windows.cpp,
// store_lock_windows.cpp and system_words_windows.cpp.
#pragma once

#include "store/file_system.h"
#include "store/files.h"
#include "windows_errors.h"

#include <windows.h>

// Others may read, write, rename and remove the store's files while a run
// has them open: the store's own program works on as it did.
inline constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A HANDLE in the opaque FileHandle: INVALID_HANDLE_VALUE is -1, a closed
// handle's value.
inline HANDLE nativeOf(const FileHandle& file) {
    // The handle that the system gave, back from the integer that holds it.
    return reinterpret_cast<HANDLE>(file.native); // NOLINT(performance-no-int-to-ptr)
}

// The failure that the system's error code tells of, about the file.
inline FileError failureOf(DWORD code, const char* file) {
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
