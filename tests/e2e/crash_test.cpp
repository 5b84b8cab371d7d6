// The process is killed at every file call of a complete run, before the
// call, after it, and after a torn write: no kill costs a record, and the
// next run finishes the job. What a kill can cost is the counters of the
// catalogs finished before it, since the header is written at the end.
#include "catalog_kill.h"
#include "store_checks.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace storechecks;

constexpr int killedStatus = 128 + SIGKILL;

struct Ending {
    const char* action;
    bool shortWrite;
};

class Crashes : public FaultStoreTest {
  protected:
    // Kills a run at the call, checks the store, then runs again without the
    // injector and checks that the second run finished the job.
    static void killAt(const Call& call, const Ending& ending) {
        const Fixture& fixture = *fixture_;
        TempStore store;
        fixture.plant(store);
        RunOptions options =
            faultAtCall(call.kind, call.index, std::string("ACTION=") + ending.action);
        if (ending.shortWrite) {
            options.environment.emplace_back("FAULTINJECT_SHORT=1");
        }
        RunResult killed = runProgram(store.path(), {"30"}, options);
        ASSERT_EQ(killed.status, killedStatus) << "the run was not killed there";

        StoreState afterKill = inspectStore(store, fixture, LeftBy::kill);
        // The header is written only at the end: never torn, and either the
        // old one or the one of the complete run.
        if (call.phase == Phase::headerWrite || call.phase == Phase::receipt) {
            EXPECT_TRUE(afterKill.header == fixture.header() ||
                        afterKill.header == fixture.fullyLoweredHeader())
                << describeCounts(afterKill.header);
        } else {
            EXPECT_EQ(afterKill.header, fixture.header()) << describeCounts(afterKill.header);
        }
        std::map<std::string, std::string> leftovers;
        for (const std::string& name : afterKill.temporaries) {
            leftovers[name] = store.read(name);
        }

        RunResult again = runProgram(store.path(), {"30"});
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(again.out, "");
        StoreState afterRun = inspectStore(store, fixture, LeftBy::kill);
        for (std::size_t i = 0; i < fixture.catalogs.size(); ++i) {
            EXPECT_TRUE(afterRun.rewritten[i] || fixture.catalogs[i].removedItems() == 0)
                << fixture.catalogs[i].name << " does not hold the records it should keep";
        }
        // The second run lowers the counters for what it removed itself; the
        // catalogs finished before the kill are not counted again.
        std::vector<bool> leftForSecondRun;
        for (bool done : afterKill.rewritten) {
            leftForSecondRun.push_back(!done);
        }
        std::string expectedHeader = afterKill.header;
        if (afterKill.header == fixture.header()) {
            expectedHeader = fixture.loweredHeader(leftForSecondRun);
        }
        EXPECT_EQ(afterRun.header, expectedHeader)
            << "header " << describeCounts(afterRun.header) << ", expected "
            << describeCounts(expectedHeader);
        // A temporary file left by the kill is never used again: the next
        // run takes the next free name and leaves it as it was.
        std::map<std::string, std::string> stillThere;
        for (const std::string& name : afterRun.temporaries) {
            stillThere[name] = store.read(name);
        }
        EXPECT_EQ(stillThere, leftovers);
    }
};

void killAtEveryCall(const std::vector<Call>& calls, const Fixture& fixture, const Ending& ending,
                     void (*check)(const Call&, const Ending&)) {
    int killed = 0;
    for (const Call& call : calls) {
        if (ending.shortWrite && call.kind != "write" && call.kind != "copy_file_range") {
            continue;
        }
        ++killed;
        SCOPED_TRACE(std::string("ended with ") + ending.action +
                     (ending.shortWrite ? " after a short write" : "") + " at " +
                     call.describe(fixture));
        check(call, ending);
    }
    EXPECT_GT(killed, 0);
}

TEST_F(Crashes, KilledBeforeEveryCall) {
    killAtEveryCall(*calls_, *fixture_, {"kill", false}, killAt);
}

TEST_F(Crashes, KilledAfterEveryCall) {
    killAtEveryCall(*calls_, *fixture_, {"kill-after", false}, killAt);
}

TEST_F(Crashes, KilledAfterATornWrite) {
    killAtEveryCall(*calls_, *fixture_, {"kill-after", true}, killAt);
}

// The cost of a kill, spelled out: killed right after the third catalog
// (gamma) was put in place, the store keeps every record, but the next run
// lowers the counters only for what is left to remove (delta's item): the
// items that alpha and gamma lost are still counted.
TEST_F(Crashes, AKillCostsTheCountersOfTheCatalogsFinishedBeforeIt) {
    const Fixture& fixture = *fixture_;
    TempStore store;
    ASSERT_NO_FATAL_FAILURE(plantAndKillAfterCatalogInPlace(store, fixture, *calls_, "gamma"));
    ASSERT_EQ(runProgram(store.path(), {"30"}).status, 0);

    for (const FixtureCatalog& catalog : fixture.catalogs) {
        EXPECT_EQ(store.read(catalog.name + ".cat"), catalog.newContent()) << catalog.name;
    }
    EXPECT_EQ(store.read("alpha.bak"), fixture.catalogs[0].oldContent());
    EXPECT_EQ(store.read("gamma.bak"), fixture.catalogs[2].oldContent());
    std::string header = store.read("warelot.dat");
    EXPECT_EQ(header, storeHeader(11 - 1, 3 - 1, 3 - 1)) << describeCounts(header);
    EXPECT_NE(header, fixture.fullyLoweredHeader());
}

} // namespace
