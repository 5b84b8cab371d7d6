// The run as the options ask for it: in the directory of -C, with the store
// lock held, the mode that the options chose.
#pragma once

#include "run/options.h"
#include "run/program.h"

// Enters the directory of -C, takes the store lock (shared for the modes
// that only read, a purge without arguments included, exclusive for those
// that write) from before the header is read until after the last write,
// waited for as long as --wait says, and runs the mode. The console must
// have been started. Returns the exit status.
int runLocked(Program& program, const Options& options);
