// Whole runs on a pseudo-terminal under the environment that names what the
// terminal takes: NO_COLOR set and not empty sends no colour, and the rest
// as it was; TERM=dumb, empty or unset sends no escape sequence at all and
// writes the report to standard error as without a terminal.
#include "program.h"
#include "pseudo_terminal.h"
#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Three catalogs, the last one missing: a report line each for the first
// two, then "error opening gone.cat" on standard output and its reason.
void writeStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(5, 0, 0));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\ngone,Gone\r\n");
    store.write("autos.cat", itemRecord(itemDaysAgo(40)) + itemRecord(itemDaysAgo(5)) +
                                 itemRecord(itemDaysAgo(50)));
    store.write("pcs.cat", itemRecord(itemDaysAgo(1)) + itemRecord(itemDaysAgo(2)));
}

// What reached the terminal, and standard error when it went to a file.
struct EnvironmentRun : TerminalRun {
    std::string err;
};

// Runs `lotager 30` on a store made afresh, every stream on a new
// pseudo-terminal but standard error when errorToFile, with the given
// environment entries in place of inherited ones, the entries that start
// as leaveOut says not passed on, and no inherited NO_COLOR.
EnvironmentRun runOnTerminal(const std::vector<std::string>& environment,
                             const std::vector<std::string>& leaveOut, bool errorToFile) {
    TempStore store;
    writeStore(store);
    Command command = programCommand(store.path(), {"30"});
    inUtf8Locale(command);
    command.leaveOut.emplace_back("NO_COLOR=");
    command.environment.insert(command.environment.end(), environment.begin(), environment.end());
    command.leaveOut.insert(command.leaveOut.end(), leaveOut.begin(), leaveOut.end());
    TempStore capture;
    if (errorToFile) {
        command.error = capture.file("err");
    }
    EnvironmentRun result{runOnPseudoTerminal(command), ""};
    if (errorToFile) {
        result.err = capture.read("err");
    }
    return result;
}

// The stream without its colour sequences (SGR: CSI ... m).
std::string withoutColours(const std::string& stream, int& removed) {
    std::string rest;
    removed = 0;
    for (std::size_t at = 0; at < stream.size();) {
        if (stream.compare(at, 2, "\x1b[") == 0) {
            std::size_t end = stream.find_first_not_of("0123456789;", at + 2);
            if (end != std::string::npos && stream[end] == 'm') {
                ++removed;
                at = end + 1;
                continue;
            }
        }
        rest += stream[at++];
    }
    return rest;
}

TEST(TerminalEnvironment, NoColourSendsTheSameScreenWithoutAColour) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    EnvironmentRun coloured = runOnTerminal({"TERM=xterm"}, {}, true);
    ASSERT_EQ(coloured.status, 1);
    ASSERT_NE(coloured.terminal.find("Cars and Trucks"), std::string::npos);
    int colours = 0;
    std::string plain = withoutColours(coloured.terminal, colours);
    EXPECT_GT(colours, 5);

    struct Case {
        const char* what;
        std::string setting;
        bool colour;
    };
    const Case cases[] = {
        {"NO_COLOR=1", "NO_COLOR=1", false},
        {"NO_COLOR=0, any text", "NO_COLOR=0", false},
        {"NO_COLOR set and empty", "NO_COLOR=", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvironmentRun run = runOnTerminal({"TERM=xterm", c.setting}, {}, true);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, coloured.err);
        if (c.colour) {
            EXPECT_EQ(run.terminal, coloured.terminal);
        } else {
            // Every position, glyph and the message on standard output as
            // with colours, and not one colour sequence.
            int left = 0;
            EXPECT_EQ(withoutColours(run.terminal, left), plain);
            EXPECT_EQ(left, 0) << testing::PrintToString(run.terminal);
        }
    }
}

TEST(TerminalEnvironment, ADumbOrUnnamedTerminalGetsNoSequenceAndTheScreenGoesToStandardError) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    TempStore twin;
    writeStore(twin);
    RunResult headless = runProgram(twin.path(), {"30"});
    ASSERT_EQ(headless.status, 1);
    ASSERT_EQ(headless.out, "error opening gone.cat\r\n");

    struct Case {
        const char* what;
        std::vector<std::string> environment;
        std::vector<std::string> leaveOut;
    };
    const Case cases[] = {
        {"TERM=dumb", {"TERM=dumb"}, {}},
        {"TERM unset", {}, {"TERM="}},
        {"TERM empty", {"TERM="}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvironmentRun run = runOnTerminal(c.environment, c.leaveOut, true);
        EXPECT_EQ(run.status, 1);
        // Standard output's text alone reaches the terminal, as it is (the
        // terminal makes each line feed a CR LF), and standard error holds
        // the headless screen and the reason.
        EXPECT_EQ(testing::PrintToString(run.terminal),
                  testing::PrintToString(std::string("error opening gone.cat\r\r\n")));
        EXPECT_EQ(run.err, headless.err);

        // With standard error on the terminal too, not one escape byte.
        EnvironmentRun all = runOnTerminal(c.environment, c.leaveOut, false);
        EXPECT_EQ(all.status, 1);
        EXPECT_EQ(all.terminal.find('\x1b'), std::string::npos)
            << testing::PrintToString(all.terminal);
        EXPECT_NE(all.terminal.find("Warelot Item Age Utility"), std::string::npos);
    }
}

} // namespace
