// What --check and --fix-counters share: the plain report on standard
// output, and the count of the listed catalogs against the header's
// counters. Private to check.cpp and fix_counters.cpp.
#pragma once

#include "attributes.h"
#include "run/program.h"

#include <cstdint>

// Standard output for the plain reports, or what holds it for -q; the
// first failure is kept.
struct Printer {
    HeldOutput* held = nullptr;
    bool failed = false;
    int error = 0;
};

// Prints a line of the report (lines end with a line feed); after a
// failure nothing more.
LOTAGER_PRINTF(2, 3) void print(Printer& printer, const char* format, ...);

// Ends a report: false, with the reason on standard error, when standard
// output did not take all of it; a stop request that made it give up has
// cut the report short.
bool finishPrinting(Program& program, Printer& printer);

// The store's totals, wide, and as the header's 16 bits hold them.
struct Totals {
    long long records = 0;
    long long sold = 0;
    long long pack = 0;
    long long permanent = 0;
};

// A total as the header's 16 bits hold it.
std::int16_t cut16(long long value);

bool countersMatch(const StoreHeader& header, const Totals& totals);

// What counting the listed catalogs found.
struct CatalogCount {
    Totals totals;
    int uncounted = 0; // catalogs that could not be counted
    int stopSlot = 0;  // the first catalog at which a purge stops; 0: none
};

// Counts every catalog of the table once, printing a row for each line when
// printer is given.
CatalogCount countCatalogs(Program& program, Printer* printer, bool diagnoseFailures);
