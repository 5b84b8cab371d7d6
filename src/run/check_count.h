// What --check and --fix-counters share: the count of the listed catalogs
// against the header's counters. Private to check.cpp and
// fix_counters.cpp.
#pragma once

#include "run/plain_text.h"
#include "run/program.h"

#include <cstdint>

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
    int haltSlot = 0;  // the first catalog at which a purge halts; 0: none
};

// Counts every catalog of the table once, printing a row for each line when
// printer is given.
CatalogCount countCatalogs(Program& program, PlainOutput* printer, bool diagnoseFailures);
