// The plain reports of the modes that draw nothing (--check, --fix-counters,
// --undo): text on standard output, lines ended by a line feed, or held for
// -q; the first failure is kept.
#pragma once

#include "attributes.h"
#include "run/program.h"

struct Printer {
    HeldOutput* held = nullptr;
    bool failed = false;
    int error = 0;
};

void print(Printer& printer, const char* format, ...) LOTAGER_PRINTF(2, 3);

// Ends a report: false, with the reason on standard error, when standard
// output did not take all of it; a stop request that made it give up has
// cut the report short.
bool finishPrinting(Program& program, Printer& printer);
