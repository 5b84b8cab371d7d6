// --max-delete=N, or N%: a purge that would remove more than N items over the
// whole run (or more than N percent of the store's records, rounded down)
// removes nothing. The store is read first as a dry run reads it; a purge
// over the limit shows the dry run's report instead, ends with status 1 and
// says why, before any file is changed. Within the limit the purge is the
// one that a run without the option makes.
#include "program.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// Three catalogs of ten records in all, of which a run of 30 days removes
// four: two of autos, one of pcs and one of boats.
void tenRecords(const TempStore& store) {
    store.write("warelot.dat", storeHeader(10, 1, 0));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\nboats,Boats\r\n");
    store.write("autos.cat", records({itemAged(40, 'a'), itemAged(3, 'b'), itemAged(45, 'c', 0, 1),
                                      itemAged(2, 'd')}));
    store.write("pcs.cat", records({itemAged(60, 'e'), itemAged(1, 'f'), itemAged(5, 'g')}));
    store.write("boats.cat", records({itemAged(10, 'h'), itemAged(31, 'i'), itemAged(20, 'j')}));
}

// The same store, its list naming autos a second time: the file's items
// are counted once, as the purge removes them once.
void autosListedTwice(const TempStore& store) {
    tenRecords(store);
    store.write("warelot.cat",
                "autos,Cars and Trucks\r\npcs,Computers\r\nAUTOS,Cars again\r\nboats,Boats\r\n");
}

// The last catalog missing: the purge stops there, after removing three.
void boatsMissing(const TempStore& store) {
    tenRecords(store);
    EXPECT_EQ(unlink(store.file("boats.cat").c_str()), 0);
}

const std::string dryNote = "Dry run: nothing was changed";
const std::string refusedNote = "Over --max-delete: nothing was changed";

// The reason of a refusal ("4 items, more than --max-delete=3" in the
// middle), naming the store when it is given.
std::string tooMany(const std::string& middle, const std::string& store = "") {
    return "lotager: " + (store.empty() ? "" : store + ": ") + "the run would remove " + middle +
           " allows\n";
}

// What a refused run writes: the report of the same run with -n, whose
// last line says why nothing was changed, then its reasons and the
// refusal's.
std::string refusedReport(const std::string& dryErr, const std::string& refusal) {
    ErrorOutput dry = splitErrorOutput(dryErr);
    std::string err = dry.screen;
    std::size_t at = err.find(dryNote);
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) {
        err.replace(at, dryNote.size(), refusedNote);
    }
    for (const std::string& diagnostic : dry.diagnostics) {
        err += diagnostic + "\n";
    }
    return err + refusal;
}

struct LimitCase {
    void (*plant)(const TempStore&);
    Arguments arguments; // the limit and the day count
    const char* refusal; // the reason's middle ("4 items, more than --max-delete=3"), or null
};

TEST(MaxDelete, APurgeOverTheLimitRemovesNothing) {
    const LimitCase cases[] = {
        {tenRecords, {"--max-delete=3", "30"}, "4 items, more than --max-delete=3"},
        {tenRecords, {"--max-delete=4", "30"}, nullptr},
        {tenRecords, {"30", "--max-delete=5"}, nullptr},
        {tenRecords, {"--max-delete=0", "30"}, "4 items, more than --max-delete=0"},
        {tenRecords, {"--max-delete=0", "-5"}, nullptr}, // it removes nothing
        {tenRecords,
         {"--max-delete=9", "--max-delete=3", "30"},
         "4 items, more than --max-delete=3"},
        // Four of ten records: 40% allows four, 39% three (3.9 rounded down).
        {tenRecords, {"--max-delete=40%", "30"}, nullptr},
        {tenRecords, {"--max-delete=39%", "30"}, "4 items, more than --max-delete=39%"},
        {tenRecords, {"--max-delete=100%", "PACK", "SOLD"}, nullptr},
        {tenRecords, {"--max-delete=0%", "SOLD"}, "1 item, more than --max-delete=0%"},
        {autosListedTwice, {"--max-delete=4", "30"}, nullptr},
        {autosListedTwice, {"--max-delete=40%", "30"}, nullptr},
        // The purge stops at the missing catalog: the three items before it
        // are all it would remove, and within the limit it goes on as usual.
        {boatsMissing, {"--max-delete=3", "30"}, nullptr},
        {boatsMissing, {"--max-delete=2", "30"}, "3 items, more than --max-delete=2"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(shownCommandLine(c.arguments));
        // The same line without the limit, and with -n.
        Arguments plain;
        Arguments dry{"-n"};
        for (const std::string& argument : c.arguments) {
            if (argument.rfind("--max-delete", 0) != 0) {
                plain.push_back(argument);
                dry.push_back(argument);
            }
        }
        TempStore expected;
        c.plant(expected);
        RunResult without = runProgram(expected.path(), c.refusal != nullptr ? dry : plain);

        TempStore store;
        c.plant(store);
        ageStore(store);
        const StoreBefore before(store.path());
        RunResult run = runProgram(store.path(), c.arguments);
        if (c.refusal == nullptr) {
            EXPECT_EQ(run.status, without.status);
            EXPECT_EQ(run.out, without.out);
            EXPECT_EQ(run.err, without.err);
            EXPECT_EQ(fingerprints(store.path()), fingerprints(expected.path()));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, without.out);
        EXPECT_EQ(run.err, refusedReport(without.err, tooMany(c.refusal)));
        before.expectUnchanged();
    }
}

// -n with a limit: the dry run's report as ever, and over the limit the
// status and the reason of the purge that would be refused.
TEST(MaxDelete, ADryRunSaysWhetherThePurgeWouldBeRefused) {
    TempStore store;
    tenRecords(store);
    ageStore(store);
    const StoreBefore before(store.path());
    RunResult dry = runProgram(store.path(), {"-n", "30"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    RunResult within = runProgram(store.path(), {"-n", "--max-delete=4", "30"});
    EXPECT_EQ(within.status, 0);
    EXPECT_EQ(within.out, dry.out);
    EXPECT_EQ(within.err, dry.err);
    RunResult over = runProgram(store.path(), {"--max-delete=39%", "-n", "30"});
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out, dry.out);
    EXPECT_EQ(over.err, dry.err + tooMany("4 items, more than --max-delete=39%"));
    before.expectUnchanged();
}

// The line of the systemd unit and of cron: --strict -q -C DIR. Within the
// limit nothing is written; a refusal writes what --plain would, with its
// reason naming the store.
TEST(MaxDelete, UnattendedAsTheUnitRunsIt) {
    for (const char* limit : {"--max-delete=40%", "--max-delete=39%"}) {
        SCOPED_TRACE(limit);
        bool refused = std::string(limit) == "--max-delete=39%";
        TempStore parent;
        TempStore expected;
        tenRecords(expected);
        RunResult plain = runProgram(expected.path(),
                                     refused ? Arguments{"--plain", "-n", "30"} : Arguments{"30"});

        TempStore store;
        tenRecords(store);
        ageStore(store);
        const StoreBefore before(store.path());
        RunResult run =
            runProgram(parent.path(), {"--strict", "-q", limit, "-C", store.path(), "30"});
        if (!refused) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(fingerprints(store.path()), fingerprints(expected.path()));
            expectCountersMatchCatalogs(store);
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, plain.out);
        EXPECT_EQ(run.err, refusedReport(plain.err, tooMany("4 items, more than --max-delete=39%",
                                                            store.path())));
        before.expectUnchanged();
    }
}

TEST(MaxDelete, AValueThatIsNoCountOrShareEndsTheRunWithStatusTwo) {
    const std::string refused =
        "lotager: option '--max-delete' needs a number of items from 0 to 2147483647 or a share "
        "from 0% to 100%, as in --max-delete=500 or --max-delete=25%\nTry 'lotager --help'.\n";
    // "--max-delete 5" would take a day count for the limit: refused.
    const Arguments lines[] = {
        {"--max-delete", "30"},
        {"--max-delete", "5", "30"},
        {"--max-delete=", "30"},
        {"--max-delete=-1", "30"},
        {"--max-delete=+5", "30"},
        {"--max-delete=5x", "30"},
        {"--max-delete= 5", "30"},
        {"--max-delete=%", "30"},
        {"--max-delete=101%", "30"},
        {"--max-delete=10%%", "30"},
        {"--max-delete=2.5%", "30"},
        {"--max-delete=2147483648", "30"},
        {"--strict", "-q", "--max-delete=ten", "30"},
    };
    for (const Arguments& line : lines) {
        SCOPED_TRACE(shownCommandLine(line));
        TempStore store;
        tenRecords(store);
        ageStore(store);
        const StoreBefore before(store.path());
        RunResult run = runProgram(store.path(), line);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, refused);
        before.expectUnchanged();
    }
}

} // namespace
