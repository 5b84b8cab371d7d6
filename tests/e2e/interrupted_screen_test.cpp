// Whole runs whose screen is interrupted. On a pseudo-terminal that the
// test holds: a stop request while the terminal takes nothing (output
// suspended as by XOFF, the terminal not read) makes the run give up the
// terminal and end at its next safe point with status 1, the store whole;
// a change of the terminal's size during the run draws the report again to
// fit. Without a terminal: a run killed in the middle has left the rows
// that scrolled off on standard error.
#include "program.h"
#include "pseudo_terminal.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int catalogCount = 29;

bool makeBigStore(const TempStore& store) {
    Command command;
    command.program = mkstorePath();
    command.arguments = {store.path(), "--catalogs", "29",     "--items", "20000",
                         "--span",     "60",         "--seed", "5"};
    return runCaptured(command, 120).status == 0;
}

// Starts `lotager 30` in dir in a session whose controlling terminal is the
// pseudo-terminal; standard output on it or to a file, standard error to a
// file. An alarm ends a run that hangs for good.
pid_t startOnTerminal(const std::string& dir, const std::string& terminal, bool stdoutOnTerminal,
                      const std::string& outPath, const std::string& errPath) {
    Command command = programCommand(dir, {"30"});
    inUtf8Locale(command);
    onColourTerminal(command, terminal);
    command.input = "/dev/null";
    command.output = stdoutOnTerminal ? std::string() : outPath;
    command.error = errPath;
    command.alarmSeconds = 60;
    return startProcess(command);
}

// Waits up to the given time for the child; its exit status, 128 + signal,
// or -1 when it has not ended (it is then killed).
int waitAtMost(pid_t child, std::chrono::milliseconds limit) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    Ending ending = waitProcess(child, static_cast<int>(seconds < 1 ? 1 : seconds));
    return ending.timedOut ? -1 : ending.status;
}

// The store is whole: no temporary file, every catalog a whole number of
// records, and the header's item count (16 bits) what the catalogs hold.
void expectStoreWhole(const TempStore& store) {
    const std::size_t recordSize = itemRecord(Item{}).size();
    long items = 0;
    for (const std::string& name : store.names()) {
        EXPECT_EQ(name.find(".$$$"), std::string::npos) << "left behind: " << name;
    }
    for (int i = 1; i <= catalogCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "cat%02d.cat", i);
        std::string bytes = store.read(name);
        EXPECT_EQ(bytes.size() % recordSize, 0U) << name;
        items += static_cast<long>(bytes.size() / recordSize);
    }
    EXPECT_EQ(headerCounts(store.read("warelot.dat")).items, static_cast<std::int16_t>(items));
}

struct StallCase {
    const char* what;
    bool stdoutOnTerminal;
    bool suspendAtStart; // else once the first report line has been shown
};

TEST(TerminalStop, AStopEndsTheRunWhileTheTerminalTakesNothing) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    if (!requireTool("mkstore is not built", *mkstorePath() != '\0')) {
        return;
    }
    const StallCase cases[] = {
        {"suspended from the start, standard output to a file", false, true},
        {"suspended from the start, standard output on the terminal", true, true},
        {"suspended in the middle of the report", false, false},
        {"suspended in the middle of the report, standard output on the terminal", true, false},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        ASSERT_TRUE(makeBigStore(store));
        TempStore capture;
        PseudoTerminal terminal;
        ASSERT_TRUE(terminal.ready()) << terminal.problem;
        if (c.suspendAtStart) {
            ASSERT_TRUE(terminal.suspendOutput());
        }
        pid_t run = startOnTerminal(store.path(), terminal.slaveName, c.stdoutOnTerminal,
                                    capture.file("out"), capture.file("err"));
        ASSERT_GT(run, 0);
        if (!c.suspendAtStart) {
            bool shown = terminal.readUntil("Catalog 01", std::chrono::seconds(30));
            ASSERT_TRUE(terminal.suspendOutput());
            ASSERT_TRUE(shown) << "the report did not start";
        }
        // Long enough for the whole run if nothing held it: the run is now
        // waiting for the terminal.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(waitpid(run, nullptr, WNOHANG), 0) << "the run did not wait for the terminal";
        ASSERT_EQ(kill(run, SIGTERM), 0);
        EXPECT_EQ(waitAtMost(run, std::chrono::seconds(2)), 1);
        EXPECT_EQ(readFile(capture.file("out")).value_or(""), "");
        // Standard error holds the reasons alone, the interruption and the
        // catalogs not purged: the screen is the terminal's.
        std::vector<std::string> err = splitLines(capture.read("err"));
        ASSERT_EQ(err.size(), 2U) << capture.read("err");
        EXPECT_EQ(err[0].rfind("lotager: interrupted by a signal: ", 0), 0U) << err[0];
        EXPECT_EQ(err[1].rfind("lotager: not purged: ", 0), 0U) << err[1];
        expectStoreWhole(store);
    }
}

struct PausedStop {
    int signal;
    const char* signalName;
    bool plain; // --plain: the report goes to standard error, the paused terminal
};

void PrintTo(const PausedStop& stop, std::ostream* out) {
    *out << stop.signalName << (stop.plain ? " with --plain" : "");
}

class PausedTerminal : public ::testing::TestWithParam<PausedStop> {};

// Every stream on the terminal, as in a shell, and the terminal's output
// paused with Ctrl-S: the run waits for it, and one stop request ends it
// within 2 s with status 1 and the store whole; no write, to the terminal,
// standard output or standard error, keeps it from ending.
TEST_P(PausedTerminal, OneStopEndsTheRunWithEveryStreamOnIt) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    if (!requireTool("mkstore is not built", *mkstorePath() != '\0')) {
        return;
    }
    const PausedStop& stop = GetParam();
    TempStore store;
    ASSERT_TRUE(makeBigStore(store));
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready()) << terminal.problem;
    Command command =
        programCommand(store.path(), stop.plain ? std::vector<std::string>{"--plain", "30"}
                                                : std::vector<std::string>{"30"});
    inUtf8Locale(command);
    onColourTerminal(command, terminal.slaveName);
    command.alarmSeconds = 60;
    if (stop.plain) {
        // The screen goes to standard error, which blocks: the run waits at
        // the first row that scrolls off, once the 18th catalog is done.
        ASSERT_TRUE(terminal.type("\x13"));
        pid_t run = startProcess(command);
        ASSERT_GT(run, 0);
        bool reached = false;
        for (int i = 0; i < 3000 && !reached && waitpid(run, nullptr, WNOHANG) == 0; ++i) {
            reached = store.exists("cat18.bak");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(reached);
        EXPECT_FALSE(store.exists("cat19.bak")) << "the run did not wait for standard error";
        ASSERT_EQ(waitpid(run, nullptr, WNOHANG), 0) << "the run did not wait for the terminal";
        ASSERT_EQ(kill(run, stop.signal), 0);
        EXPECT_EQ(waitAtMost(run, std::chrono::seconds(2)), 1);
    } else {
        pid_t run = startProcess(command);
        ASSERT_GT(run, 0);
        bool shown = terminal.readUntil("Catalog 01", std::chrono::seconds(30));
        ASSERT_TRUE(terminal.type("\x13"));
        ASSERT_TRUE(shown) << "the report did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(waitpid(run, nullptr, WNOHANG), 0) << "the run did not wait for the terminal";
        ASSERT_EQ(kill(run, stop.signal), 0);
        EXPECT_EQ(waitAtMost(run, std::chrono::seconds(2)), 1);
    }
    EXPECT_TRUE(terminal.type("\x11"));
    expectStoreWhole(store);
}

INSTANTIATE_TEST_SUITE_P(
    EachSignal, PausedTerminal,
    ::testing::Values(PausedStop{SIGTERM, "SIGTERM", false}, PausedStop{SIGINT, "SIGINT", false},
                      PausedStop{SIGHUP, "SIGHUP", false}, PausedStop{SIGTERM, "SIGTERM", true},
                      PausedStop{SIGINT, "SIGINT", true}, PausedStop{SIGHUP, "SIGHUP", true}),
    [](const ::testing::TestParamInfo<PausedStop>& param) {
        return std::string(param.param.signalName) + (param.param.plain ? "Plain" : "Screen");
    });

// The cursor positions in a stream, as (column, row).
std::vector<std::pair<int, int>> cursorPositions(const std::string& stream) {
    std::vector<std::pair<int, int>> positions;
    for (std::size_t at = stream.find("\x1b["); at != std::string::npos;
         at = stream.find("\x1b[", at + 2)) {
        int row = 0;
        int column = 0;
        char final = 0;
        if (std::sscanf(stream.c_str() + at, "\x1b[%d;%d%c", &row, &column, &final) == 3 &&
            final == 'H') {
            positions.emplace_back(column, row);
        }
    }
    return positions;
}

TEST(TerminalSize, AChangeOfSizeDuringTheRunDrawsTheReportAgainToFit) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    TempStore store;
    store.write("warelot.dat", storeHeader(40, 0, 0));
    std::string list;
    for (int i = 1; i <= 20; ++i) {
        std::string name = "cat" + std::to_string(i);
        list += name + ",Catalog number " + std::to_string(i) + "\r\n";
        store.write(name + ".cat", itemRecord(itemDaysAgo(40)) + itemRecord(itemDaysAgo(5)));
    }
    store.write("warelot.cat", list);
    TempStore capture;
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready()) << terminal.problem;
    ASSERT_TRUE(terminal.setSize(80, 25));
    // The run waits for the terminal at its first write, and the terminal
    // becomes 60x20 meanwhile.
    ASSERT_TRUE(terminal.suspendOutput());
    pid_t run = startOnTerminal(store.path(), terminal.slaveName, false, capture.file("out"),
                                capture.file("err"));
    ASSERT_GT(run, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(terminal.setSize(60, 20)); // the kernel signals the run
    ASSERT_TRUE(terminal.resumeOutput());
    terminal.readFor(std::chrono::milliseconds(300));
    EXPECT_EQ(waitAtMost(run, std::chrono::seconds(30)), 0);
    terminal.readFor(std::chrono::milliseconds(100));

    // Drawn from a clear on with automatic wrap off, every position within
    // 60x20, the last report line on the terminal; the wrap back at the end.
    const std::string& stream = terminal.shown;
    std::size_t lastClear = stream.rfind("\x1b[H\x1b[2J");
    ASSERT_NE(lastClear, std::string::npos);
    std::size_t wrapOff = stream.find("\x1b[?7l");
    ASSERT_NE(wrapOff, std::string::npos);
    EXPECT_LT(wrapOff, lastClear);
    std::string redrawn = stream.substr(lastClear);
    for (const auto& [column, row] : cursorPositions(redrawn)) {
        EXPECT_TRUE(column >= 1 && column <= 60 && row >= 1 && row <= 20)
            << "(" << column << ", " << row << ")";
    }
    EXPECT_NE(redrawn.find("Catalog number 20"), std::string::npos);
    EXPECT_EQ(stream.substr(stream.size() - 10), "\x1b[39m\x1b[?7h");
    EXPECT_EQ(capture.read("err"), "");
}

TEST(HeadlessTranscript, AKilledRunHasLeftTheRowsThatScrolledOff) {
    if (!requireTool("mkstore is not built", *mkstorePath() != '\0')) {
        return;
    }
    TempStore store;
    ASSERT_TRUE(makeBigStore(store));
    TempStore capture;
    Command command = programCommand(store.path(), {"30"});
    command.output = capture.file("out");
    command.error = capture.file("err");
    command.alarmSeconds = 60;
    pid_t run = startProcess(command);
    ASSERT_GT(run, 0);
    // Once the 21st catalog has its backup, the 20th line has scrolled three
    // rows off the top: the two blank ones and the title.
    bool reached = false;
    while (!reached && waitpid(run, nullptr, WNOHANG) == 0) {
        reached = store.exists("cat21.bak");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(reached) << "the run ended before the moment to kill it";
    ASSERT_EQ(kill(run, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string err = capture.read("err");
    const std::string top = "\n\n" + std::string(25, ' ') + "Warelot Item Age Utility (1.0)\n";
    EXPECT_EQ(err.substr(0, top.size()), top);
    EXPECT_EQ(err.back(), '\n') << "a row was cut";
    // The rows that left, and no final screen: at most the 12 rows that 29
    // lines scroll off.
    int rows = 0;
    for (char c : err) {
        rows += c == '\n' ? 1 : 0;
    }
    EXPECT_GE(rows, 3);
    EXPECT_LE(rows, catalogCount - 17);
}

} // namespace
