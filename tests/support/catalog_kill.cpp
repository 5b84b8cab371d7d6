/*
 * Searches a list of calls for the rename that finishes the named catalog, then plants the store
 * and runs the program with a kill set at that call's index.
 */
#include "catalog_kill.h"

#include "program.h"

#include <gtest/gtest.h>

#include <csignal>

namespace storechecks {

void plantAndKillAfterCatalogInPlace(const TempStore& store, const Fixture& fixture,
                                     const std::vector<Call>& calls, const std::string& catalog) {
    const Call* inPlace = nullptr;
    for (const Call& call : calls) {
        if (call.kind == "rename" && call.phase == Phase::catalog &&
            fixture.catalogs[call.catalog].name == catalog) {
            // No break here: of several matching renames the last one counts.
            inPlace = &call;
        }
    }
    ASSERT_NE(inPlace, nullptr);
    fixture.plant(store);
    RunOptions options = faultAtCall("rename", inPlace->index, "ACTION=kill-after");
    ASSERT_EQ(runProgram(store.path(), {"30"}, options).status, 128 + SIGKILL);
}

} // namespace storechecks
