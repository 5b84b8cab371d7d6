// Dry runs (-n, --dry-run): the whole run as it would be, on a store that a
// real run changes, and not one file created, changed or removed.
#include "program.h"
#include "store_layout.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string dryRunNote = "                Dry run: nothing was changed\n";

// A store whose every catalog a run of 30 days treats differently: one
// loses items and has an old backup, one loses nothing, one is empty, one
// has a trailing piece.
void completeStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(8, 2, 2));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers, Printers\r\n"
                               "empty,Nothing Here\r\nboats,Boats\r\n");
    store.write("autos.cat", records({itemAged(40, 'a', 1), itemAged(5, 'b'),
                                      itemAged(400, 'c', 0, 1), itemAged(40, 'd', 0, 0, 1)}));
    store.write("autos.bak", records({itemAged(900, 'z')}));
    store.write("pcs.cat", records({itemAged(2, 'e'), itemAged(3, 'f', 1, 1)}));
    store.write("empty.cat", "");
    store.write("boats.cat", records({itemAged(50, 'g')}) + std::string(92, 't'));
}

// The second catalog cannot be opened: the run ends there.
void missingCatalogStore(const TempStore& store) {
    completeStore(store);
    EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
}

void malformedListStore(const TempStore& store) {
    completeStore(store);
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs Computers\r\n");
}

void headerMissingStore(const TempStore& store) {
    completeStore(store);
    EXPECT_EQ(unlink(store.file("warelot.dat").c_str()), 0);
}

struct DryCase {
    const char* what;
    void (*plant)(const TempStore&);
    std::vector<std::string> arguments;
    bool drawn; // the title block is drawn, so the note follows the report
};

TEST(DryRun, ShowsWhatTheRealRunDoesAndChangesNothing) {
    const DryCase cases[] = {
        {"a store every catalog of which the run treats differently", completeStore, {"30"}, true},
        {"marked items whatever their age", completeStore, {"SOLD", "PACK"}, true},
        {"a catalog that cannot be opened", missingCatalogStore, {"30"}, true},
        {"a list line without a comma", malformedListStore, {"30"}, true},
        {"no arguments", completeStore, {}, true},
        {"no header", headerMissingStore, {"30"}, false},
    };
    for (const DryCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore real;
        c.plant(real);
        RunResult realRun = runProgram(real.path(), c.arguments);

        for (const char* option : {"-n", "--dry-run"}) {
            SCOPED_TRACE(option);
            TempStore dry;
            c.plant(dry);
            ageStore(dry);
            const StoreBefore before(dry.path());
            std::vector<std::string> arguments{option};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            RunResult dryRun = runProgram(dry.path(), arguments);

            EXPECT_EQ(dryRun.status, realRun.status);
            EXPECT_EQ(dryRun.out, realRun.out);
            // The same screen, and the note below the last line.
            std::string expected = splitErrorOutput(realRun.err).screen;
            if (c.drawn) {
                expected += dryRunNote;
            }
            EXPECT_EQ(splitErrorOutput(dryRun.err).screen, expected);
            // Every file byte-identical, with its inode and modification
            // time; nothing made and removed again in the directory.
            before.expectUnchanged();
        }
    }
}

// The option anywhere on the line, alone or with others, leaves the day
// count and the keywords as they were: the dry run shows the real run's
// screen for every request.
TEST(DryRun, TheOptionAnywhereLeavesTheRequestAsItWas) {
    const std::vector<std::vector<std::string>> requests = {{"30"},
                                                            {"30", "SOLD"},
                                                            {"sold", "30"},
                                                            {"30", "10"},
                                                            {"30", "0"},
                                                            {"Pack"},
                                                            {"65536"},
                                                            {"65535"},
                                                            {"12abc"},
                                                            {"SOLDX"},
                                                            {"-5"},
                                                            {"+7", "pack"},
                                                            {"PACK", "SOLD", "3"}};
    for (const std::vector<std::string>& request : requests) {
        TempStore real;
        completeStore(real);
        RunResult realRun = runProgram(real.path(), request);
        const std::string expected = splitErrorOutput(realRun.err).screen + dryRunNote;
        std::vector<std::vector<std::string>> lines;
        for (const std::vector<std::string>& options :
             std::vector<std::vector<std::string>>{{"-n"}, {"--dry-run", "--plain"}}) {
            for (std::size_t at = 0; at <= request.size(); ++at) {
                std::vector<std::string> line(request.begin(),
                                              request.begin() + static_cast<long>(at));
                line.insert(line.end(), options.begin(), options.end());
                line.insert(line.end(), request.begin() + static_cast<long>(at), request.end());
                lines.push_back(line);
            }
        }
        // "--" ends the options; "-5" after it is still a day count.
        std::vector<std::string> ended{"-n", "--"};
        ended.insert(ended.end(), request.begin(), request.end());
        lines.push_back(ended);
        for (const std::vector<std::string>& line : lines) {
            std::string text;
            for (const std::string& argument : line) {
                text += " " + argument;
            }
            SCOPED_TRACE("lotager" + text);
            TempStore dry;
            completeStore(dry);
            ageStore(dry);
            Snapshot before = snapshot(dry.path());
            RunResult dryRun = runProgram(dry.path(), line);
            EXPECT_EQ(dryRun.status, realRun.status);
            EXPECT_EQ(dryRun.out, realRun.out);
            EXPECT_EQ(splitErrorOutput(dryRun.err).screen, expected);
            EXPECT_EQ(snapshot(dry.path()), before);
        }
    }
}

TEST(DryRun, TheNoteFollowsTheLastLineOfALongReport) {
    // 20 catalogs scroll the screen: the note is the last row, after the
    // 20th catalog's line.
    TempStore store;
    makeGeneratedStore(store, 20, 10);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
        return;
    }
    TempStore real;
    makeGeneratedStore(real, 20, 10);
    RunResult realRun = runProgram(real.path(), {"30"});
    RunResult dryRun = runProgram(store.path(), {"-n", "30"});
    EXPECT_EQ(dryRun.status, 0);
    std::string realScreen = splitErrorOutput(realRun.err).screen;
    std::string dryScreen = splitErrorOutput(dryRun.err).screen;
    ASSERT_GT(dryScreen.size(), dryRunNote.size());
    EXPECT_EQ(dryScreen.substr(dryScreen.size() - dryRunNote.size()), dryRunNote);
    // Without a terminal every row that scrolls off is written too: the rest
    // is exactly what the real run wrote.
    EXPECT_EQ(dryScreen.substr(0, dryScreen.size() - dryRunNote.size()), realScreen);
}

// While a purge holds the store, a dry run ends as a second purge would,
// instead of reporting a store in flux.
TEST(DryRun, UnderARunningPurgeItFailsForTheLock) {
    TempStore store;
    makeGeneratedStore(store, 29, 20000);
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
        return;
    }
    StartedRun purge = startProgram(store.path(), {"30"});
    ASSERT_TRUE(madeFirstTemporary(purge, store.path()))
        << "the purge ended before a dry run could meet it";
    ASSERT_EQ(kill(purge.pid, SIGSTOP), 0);
    RunResult dry = runProgram(store.path(), {"--dry-run", "30"});
    ASSERT_EQ(kill(purge.pid, SIGCONT), 0);
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(dry.err, "lotager: store is in use by another run\n");
    EXPECT_EQ(finishRun(purge, 120).status, 0);

    // Afterwards a dry run finds nothing more to remove: every catalog's
    // line says 0 deleted.
    RunResult after = runProgram(store.path(), {"-n", "30"});
    EXPECT_EQ(after.status, 0);
    std::string screen = splitErrorOutput(after.err).screen;
    int lines = 0;
    for (std::size_t at = 0, end = screen.find('\n'); end != std::string::npos;
         at = end + 1, end = screen.find('\n', at)) {
        std::string row = screen.substr(at, end - at);
        if (row.rfind("                Catalog ", 0) == 0 &&
            row.find("Deleted") == std::string::npos) {
            ++lines;
            EXPECT_EQ(row.substr(row.size() - 6), "     0") << row;
        }
    }
    EXPECT_GT(lines, 0) << screen;
}

} // namespace
