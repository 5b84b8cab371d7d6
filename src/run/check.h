// The store's counters against its catalogs: --check reports them, and
// --fix-counters sets the header's counters to what the catalogs hold.
// Both print plain text on standard output, lines ended by a line feed.
#pragma once

#include "run/program.h"

// Reads the store and reports, for each listed catalog, its records, its
// marks, a trailing piece and whether it has a backup; the totals beside
// the header's counters and a header that is not 94 bytes long; leftover
// temporary files; refused list lines; what a purge would refuse (an
// ambiguous name, a link) and the file at which it would halt. A line that
// names an earlier line's catalog is the same file, counted once. Writes
// nothing. Status 0 when the counters match, every listed catalog could be
// read and nothing would be refused, 1 otherwise.
int checkStore(Program& program);

// Sets the header's three counters to what the catalogs hold (each file
// counted once), cut to 16 bits, the header's other bytes kept, through the
// header's safe replacement; prints the old and the new values. Nothing is
// written unless the whole list is well formed and every catalog could be
// read.
int fixCounters(Program& program);
