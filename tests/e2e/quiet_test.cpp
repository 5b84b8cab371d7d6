// -q, --quiet, for runs from cron: a run that ends with status 0 writes
// nothing but its diagnostics; one that does not writes what a plain run
// (--plain) writes, once it has ended: the report on standard error, the
// report's own texts on standard output, then the reasons. Nothing is ever
// drawn on a terminal.
#include "program.h"
#include "pseudo_terminal.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// Two catalogs whose marks the header counts exactly; a run of 30 days
// removes two items of autos.
void countedStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(5, 2, 1));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\n");
    store.write("autos.cat", records({itemAged(40, 'a', 1), itemAged(5, 'b', 0, 1),
                                      itemAged(400, 'c', 0, 1), itemAged(3, 'd')}));
    store.write("pcs.cat", records({itemAged(2, 'e')}));
}

void countersOff(const TempStore& store) {
    countedStore(store);
    store.write("warelot.dat", storeHeader(9, 2, 1));
}

void catalogMissing(const TempStore& store) {
    countedStore(store);
    EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
}

void listRefused(const TempStore& store) {
    countedStore(store);
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs Computers\r\n");
}

void headerMissing(const TempStore& store) {
    countedStore(store);
    EXPECT_EQ(unlink(store.file("warelot.dat").c_str()), 0);
}

// Twenty catalogs, the last of them missing: the report scrolls the title
// block off the screen before the run fails.
void longListLastMissing(const TempStore& store) {
    store.write("warelot.dat", storeHeader(19, 0, 0));
    std::string list;
    for (int i = 1; i <= 20; ++i) {
        std::string name = "cat" + std::to_string(i);
        list += name + ",Catalog " + std::to_string(i) + "\r\n";
        if (i < 20) {
            store.write(name + ".cat", records({itemAged(40, 'x'), itemAged(1, 'y')}));
        }
    }
    store.write("warelot.cat", list);
}

struct QuietCase {
    const char* what;
    void (*plant)(const TempStore&);
    Arguments arguments; // without -q
};

TEST(Quiet, ACompleteRunWritesNothingButItsWarnings) {
    const QuietCase cases[] = {
        {"a purge", countedStore, {"30"}},
        {"a purge of marked items", countedStore, {"SOLD", "PACK"}},
        {"a dry run", countedStore, {"-n", "30"}},
        {"a check that finds the counters right", countedStore, {"--check"}},
        {"counters set right", countersOff, {"--fix-counters"}},
        {"counters found right", countedStore, {"--fix-counters"}},
        {"a purge with a misread argument", countedStore, {"3O"}},
    };
    for (const QuietCase& c : cases) {
        for (const char* quiet : {"-q", "--quiet"}) {
            Arguments line{quiet};
            line.insert(line.end(), c.arguments.begin(), c.arguments.end());
            SCOPED_TRACE(std::string(c.what) + ": " + shownCommandLine(line));
            TempStore loud;
            c.plant(loud);
            RunResult expected = runProgram(loud.path(), c.arguments);
            ASSERT_EQ(expected.status, 0) << expected.err;
            TempStore store;
            c.plant(store);
            RunResult run = runProgram(store.path(), line);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            std::string warnings;
            for (const std::string& diagnostic : splitErrorOutput(expected.err).diagnostics) {
                warnings += diagnostic + "\n";
            }
            EXPECT_EQ(run.err, warnings);
            // The run itself is the same.
            EXPECT_EQ(fingerprints(store.path()), fingerprints(loud.path()));
        }
    }
}

TEST(Quiet, AFailedRunWritesWhatAPlainRunWrites) {
    const QuietCase cases[] = {
        {"a catalog missing", catalogMissing, {"30"}},
        {"a catalog missing, in a dry run", catalogMissing, {"-n", "30"}},
        {"the list refused", listRefused, {"30"}},
        {"the header missing", headerMissing, {"30"}},
        {"no arguments", countedStore, {}},
        {"a report that scrolls", longListLastMissing, {"30"}},
        {"a check that finds the counters off", countersOff, {"--check"}},
        {"a check of a catalog missing", catalogMissing, {"--check"}},
        {"counters not set, the list refused", listRefused, {"--fix-counters"}},
    };
    for (const QuietCase& c : cases) {
        Arguments line{"-q"};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(std::string(c.what) + ": " + shownCommandLine(line));
        TempStore plain;
        c.plant(plain);
        Arguments plainLine{"--plain"};
        plainLine.insert(plainLine.end(), c.arguments.begin(), c.arguments.end());
        RunResult expected = runProgram(plain.path(), plainLine);
        ASSERT_NE(expected.status, 0);
        TempStore store;
        c.plant(store);
        RunResult run = runProgram(store.path(), line);
        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        EXPECT_EQ(run.err, expected.err);
        EXPECT_FALSE(run.out.empty() && run.err.empty()) << "a failure says what happened";
        EXPECT_EQ(fingerprints(store.path()), fingerprints(plain.path()));
    }
}

// Cron mails standard output and standard error as one: the report comes
// first, then its own texts on standard output, then the reasons, as on a
// screen; not "error opening" above the title block.
TEST(Quiet, AMailOfBothStreamsReadsAsTheScreenDid) {
    TempStore plain;
    catalogMissing(plain);
    RunResult expected = runProgram(plain.path(), {"--plain", "30"});
    ASSERT_EQ(expected.out, "error opening pcs.cat\r\n");
    ErrorOutput err = splitErrorOutput(expected.err);
    ASSERT_EQ(err.diagnostics.size(), 1U);

    TempStore store;
    catalogMissing(store);
    // The tested program with both streams on one, as cron mails them.
    Command command = programCommand(store.path(), {"-q", "30"});
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", command.program};
    shell.insert(shell.end(), command.arguments.begin(), command.arguments.end());
    command.program = "sh";
    command.name.clear();
    command.arguments = shell;
    RunResult mailed = runCaptured(command, 60);
    EXPECT_EQ(mailed.status, 1);
    EXPECT_EQ(mailed.out, err.screen + expected.out + err.diagnostics[0] + "\n");
}

// With -q the terminal is not even opened: nothing is sent to it, whether
// the run completes or fails, and the standard streams get what they get
// without a terminal.
TEST(Quiet, NothingIsDrawnOnATerminal) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    struct Case {
        void (*plant)(const TempStore&);
        int status;
    };
    for (const Case& c : {Case{countedStore, 0}, Case{catalogMissing, 1}}) {
        SCOPED_TRACE(c.status);
        TempStore plain;
        c.plant(plain);
        RunResult expected = runProgram(plain.path(), {"--plain", "30"});
        TempStore store;
        c.plant(store);
        TempStore capture;
        Command command = programCommand(store.path(), {"-q", "30"});
        inUtf8Locale(command);
        command.input = "/dev/null";
        command.output = capture.file("out");
        command.error = capture.file("err");
        command.alarmSeconds = 60;
        TerminalRun run = runOnPseudoTerminal(command, 80, 25, std::chrono::seconds(30));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.terminal, "") << "drawn on the terminal";
        EXPECT_EQ(capture.read("out"), c.status == 0 ? "" : expected.out);
        EXPECT_EQ(capture.read("err"), c.status == 0 ? "" : expected.err);
    }
}

} // namespace
