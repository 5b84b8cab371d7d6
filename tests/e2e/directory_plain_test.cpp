// -C DIR (--directory): a run works in DIR as if started there; a DIR that
// can't be entered ends the run with its reason and nothing else done.
// --plain: the report goes to standard error as the text of a run without a
// terminal, even on one.
#include "program.h"
#include "pseudo_terminal.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void writeStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(3, 1, 1));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\n");
    store.write("autos.cat", itemRecord(itemDaysAgo(400)) + itemRecord(itemDaysAgo(1)));
    store.write("pcs.cat", itemRecord(itemDaysAgo(2)));
}

TEST(DirectoryOption, ARunInDirIsTheRunStartedThere) {
    TempStore reference;
    writeStore(reference);
    RunResult there = runProgram(reference.path(), {"30"});
    ASSERT_EQ(there.status, 0);
    const Fingerprints after = fingerprints(reference.path());

    TempStore parent;
    std::vector<std::vector<std::string>> lines;
    for (const char* spelling : {"-C", "--directory"}) {
        lines.push_back({spelling, "DIR", "30"});
        lines.push_back({"30", spelling, "DIR"});
    }
    lines.push_back({"--directory=DIR", "30"});
    lines.push_back({"-CDIR", "30"});
    for (const std::vector<std::string>& line : lines) {
        for (bool relative : {false, true}) {
            TempStore store;
            writeStore(store);
            std::string dir = store.path();
            std::string cwd = parent.path();
            if (relative) {
                cwd = dir.substr(0, dir.rfind('/'));
                dir = dir.substr(dir.rfind('/') + 1);
            }
            std::vector<std::string> arguments;
            for (const std::string& argument : line) {
                std::size_t at = argument.find("DIR");
                arguments.push_back(at == std::string::npos
                                        ? argument
                                        : argument.substr(0, at) + dir + argument.substr(at + 3));
            }
            SCOPED_TRACE(shownCommandLine(arguments) + " in " + cwd);
            RunResult run = runProgram(cwd, arguments);
            EXPECT_EQ(run.status, there.status);
            EXPECT_EQ(run.out, there.out);
            EXPECT_EQ(run.err, there.err);
            EXPECT_EQ(fingerprints(store.path()), after);
        }
    }
    EXPECT_TRUE(parent.names().empty());
}

// A directory whose name is not ASCII (as a Windows user's folder often
// is) is entered by its name as given, in UTF-8, and a diagnostic names it
// so.
TEST(DirectoryOption, ADirectoryNamedInUtf8IsEnteredAndNamedAsGiven) {
    TempStore parent;
    const std::string name = "St\xc3\xb6re \xe2\x82\xac"; // "Store" with o-umlaut, a euro sign
    ASSERT_EQ(mkdir(parent.file(name).c_str(), 0755), 0);
    TempStore reference;
    writeStore(reference);
    RunResult there = runProgram(reference.path(), {"30"});
    TempStore store;
    writeStore(store);
    for (const std::string& entry : store.names()) {
        ASSERT_TRUE(writeFile(parent.file(name + "/" + entry), store.read(entry)));
    }
    RunResult run = runProgram(parent.path(), {"-C", name, "30"});
    EXPECT_EQ(run.status, there.status) << run.err;
    EXPECT_EQ(run.err, there.err);
    EXPECT_EQ(readFile(parent.file(name + "/autos.cat")).value_or(""), reference.read("autos.cat"));

    RunResult missing = runProgram(parent.path(), {"-C", name + "x", "30"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "lotager: " + name +
                               "x: cannot enter the directory: " + std::strerror(ENOENT) + "\n");
}

TEST(DirectoryOption, ADirectoryThatCannotBeEnteredEndsTheRunWithItsReason) {
    // The run is started in a store: nothing of it may be touched.
    TempStore here;
    writeStore(here);
    ageEntries(here.path());
    here.write("afile", "");
    struct Case {
        std::string dir;
        int error;
    };
    std::vector<Case> cases = {{here.file("gone"), ENOENT}, {"afile", ENOTDIR}};
    TempStore locked;
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(locked.path().c_str(), 0), 0);
        cases.push_back({locked.path(), EACCES});
    }
    Snapshot before = snapshot(here.path());
    for (const Case& c : cases) {
        for (const std::vector<std::string>& arguments :
             std::vector<std::vector<std::string>>{{"-C", c.dir, "30"}, {"-n", "-C", c.dir}}) {
            SCOPED_TRACE(shownCommandLine(arguments));
            RunResult run = runProgram(here.path(), arguments);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "lotager: " + c.dir + ": cannot enter the directory: " +
                                   std::strerror(c.error) + "\n");
        }
    }
    EXPECT_EQ(snapshot(here.path()), before);
    EXPECT_EQ(chmod(locked.path().c_str(), 0700), 0);
}

// A run whose controlling terminal is a pseudo-terminal, started by a shell
// that sends its standard error to a file; what reached the terminal.
TerminalRun runOnTerminal(const TempStore& store, const std::string& arguments) {
    Command command;
    command.program = "/bin/sh";
    command.arguments = {"-c", "exec \"$0\" " + arguments + " 2>err.txt", lotagerPath()};
    inUtf8Locale(command);
    command.directory = store.path();
    asColourTerminal(command);
    return runOnPseudoTerminal(command);
}

TEST(PlainOption, TheReportGoesToStandardErrorEvenOnATerminal) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    TempStore reference;
    writeStore(reference);
    RunResult headless = runProgram(reference.path(), {"30"});
    ASSERT_EQ(headless.status, 0);

    TempStore plain;
    writeStore(plain);
    TerminalRun run = runOnTerminal(plain, "--plain 30");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, "") << "the terminal was written to";
    EXPECT_EQ(plain.read("err.txt"), headless.err);
    EXPECT_EQ(fingerprints(plain.path()).count("autos.bak"), 1U);

    // Without --plain the same terminal shows the report, and standard
    // error gets nothing.
    TempStore shownThere;
    writeStore(shownThere);
    TerminalRun onTerminal = runOnTerminal(shownThere, "30");
    EXPECT_EQ(onTerminal.status, 0);
    EXPECT_NE(onTerminal.terminal.find("Warelot Item Age Utility"), std::string::npos);
    EXPECT_EQ(shownThere.read("err.txt"), "");
}

} // namespace
