// The system's seam of calls for the unit tests that are the same on every
// system (unit/): POSIX's, and the names those tests give its calls.
#pragma once

#include "system_call_seam.h"

namespace seamcall {
constexpr CallKind flush = CallKind::fsync; // a file's data to the disk
} // namespace seamcall
