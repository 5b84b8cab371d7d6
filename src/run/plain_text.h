// The plain reports of the modes that draw nothing (--check, --fix-counters,
// --undo): written through the console's plain writer (PlainOutput), and
// ended here, where a failure to write them is told.
#pragma once

#include "run/program.h"

// Ends a report: false, with the reason on standard error, when standard
// output did not take all of it; a stop request that made it give up has
// cut the report short.
bool finishPrinting(Program& program, PlainOutput& printer);
