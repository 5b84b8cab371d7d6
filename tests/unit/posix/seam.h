// The system's seam of calls for the unit tests that are the same on every
// system (unit/): POSIX's, and the names those tests give its calls.
#pragma once

#include "system_call_seam.h"

#include <cerrno>

namespace seamcall {
constexpr CallKind flush = CallKind::fsync; // a file's data to the disk
constexpr CallKind link = CallKind::link;   // a second name for a file

// The errors a call fails with: the disk's, and the answers of a file
// system without hard links.
constexpr int ioError = EIO;
constexpr int linkRefusals[] = {EXDEV, EPERM, EOPNOTSUPP, ENOSYS, EMLINK};
} // namespace seamcall
