// A run of the fault store killed right after one catalog's new version took
// its name: what such a kill costs, and how the store is mended afterwards.
#pragma once

#include "store_checks.h"
#include "temp_store.h"

#include <string>
#include <vector>

namespace storechecks {

// Plants the fault store and runs it with the day count 30, killed right
// after the rename that puts the named catalog's new version in place. A
// fatal failure of the test when the calls hold no such rename or the run
// was not killed there.
void plantAndKillAfterCatalogInPlace(const TempStore& store, const Fixture& fixture,
                                     const std::vector<Call>& calls, const std::string& catalog);

} // namespace storechecks
