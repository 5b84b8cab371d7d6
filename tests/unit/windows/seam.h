// The system's seam of calls for the unit tests that are the same on every
// system (unit/): Windows', and the names those tests give its calls.
#pragma once

#include "system_call_seam_windows.h"

namespace seamcall {
constexpr CallKind flush = CallKind::flushFileBuffers; // a file's data to the disk
} // namespace seamcall
