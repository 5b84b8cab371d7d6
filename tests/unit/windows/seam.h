// The system's seam of calls for the unit tests that are the same on every
// system (unit/): Windows', and the names those tests give its calls.
#pragma once

#include "system_call_seam_windows.h"

namespace seamcall {
constexpr CallKind flush = CallKind::flushFileBuffers; // a file's data to the disk
constexpr CallKind link = CallKind::createHardLink;    // a second name for a file

// The errors a call fails with: the disk's, and the answers of a volume
// without hard links (FAT, exFAT, a share, a file at its links' limit).
constexpr DWORD ioError = ERROR_IO_DEVICE;
constexpr DWORD linkRefusals[] = {ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED,
                                  ERROR_NOT_SAME_DEVICE, ERROR_TOO_MANY_LINKS};
} // namespace seamcall
