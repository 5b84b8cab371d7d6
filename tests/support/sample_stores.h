// Small stores and catalogs that the tests of several parts of the program
// plant, each with what a run with the day count 30 makes of it.
#pragma once

#include "temp_store.h"

#include <string>

// A store that a purge of 30 days changes: one catalog, autos, of three
// items of which two go, with an earlier backup; its files dated far back
// so that any rewrite shows.
void writeOldStore(const TempStore& store);

// A catalog's three items of which a run with the day count 30 removes two:
// one 60 days old, one 45 days old and sold (fill 'o'), and the one it
// keeps, 3 days old (fill 'r').
std::string purgeableRecords();
// What that run leaves of it.
std::string purgedRecords();
