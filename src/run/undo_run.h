// --undo: the last run of the receipt undone, catalog by catalog (see
// ageing/undo.h), the counters raised by what comes back, a new receipt
// that describes the undo, so that a second --undo redoes the run; -n
// --undo reports what would come back and changes nothing. --check lists
// the receipt from here too. Plain reports on standard output.
#pragma once

#include "run/plain_text.h"
#include "run/program.h"

// Runs the undo, or with dryRun the report of what it would do. The
// console must have been started. Returns the exit status.
int runUndo(Program& program, bool dryRun);

// --check: the receipt, whether it matches the store, and for each of its
// catalogs whether the backup is the version before that run and how many
// records an undo would bring back. Nothing when there is no receipt.
void printReceiptCheck(Program& program, PlainOutput& printer);
