// Arguments that the rules read otherwise than they are written (3O is 3
// days, 65566 is 30, thirty is 0, 30 40 is 40): without --strict the run is
// the same as ever, with a warning on standard error for each of them;
// with --strict the line is refused before anything is read, drawn or
// written.
#include "program.h"
#include "pseudo_terminal.h"
#include "sample_stores.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// The last line of standard error for a refused command line. It is expected once per run, after
// the messages, however many arguments were misread.
const std::string tryHelp = "Try 'lotager --help'.\n";

// A store that runs of different day counts and keywords leave different:
// items of 1, 5, 40 and 400 days, one sold and one marked for packing.
void agedStore(const TempStore& store) {
    // The counts agree with the records written below: four items in autos.cat and one in pcs.cat
    // make 5, of which one is sold and one is marked for packing. A change to the records has to
    // change these numbers too.
    store.write("warelot.dat", storeHeader(5, 1, 1));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\n");
    // The ages lie on different sides of the day counts in the cases: 5 days is above 3 and below
    // 12 and 30, 40 days is above 30. A run that took 3O for 30 instead of 3 would so part the
    // items at another place.
    store.write("autos.cat", records({itemAged(1, 'a'), itemAged(5, 'b', 0, 1), itemAged(40, 'c'),
                                      itemAged(400, 'd', 1)}));
    store.write("pcs.cat", records({itemAged(3, 'e')}));
}

struct WarnedCase {
    Arguments arguments;
    Arguments sameAs; // the line that the rules read it as, written plainly
    // One element for each warning, in the order of the arguments; empty where the line is read as
    // written.
    std::vector<std::string> warnings;
};

TEST(MisreadArguments, EachIsWarnedAboutAndTheRunIsTheSameAsEver) {
    // The cut to 16 bits keeps the number modulo 65536 as a signed value: 65566 - 65536 = 30, and
    // 65535 becomes -1. A word that is no number reads as 0 and does not replace a day count, so
    // in 2 thirty 3O the 2 gives way to 3O, not to thirty. A plain 0 does not replace one either:
    // 30 sold 0 PACK brings no warning about the 30.
    const WarnedCase cases[] = {
        {{"3O"},
         {"3"},
         {"lotager: '3O': read as 3 days: the characters after the number are ignored"}},
        {{"1e3"},
         {"1"},
         {"lotager: '1e3': read as 1 day: the characters after the number are ignored"}},
        {{"12abc", "SOLD"},
         {"12", "SOLD"},
         {"lotager: '12abc': read as 12 days: the characters after the number are ignored"}},
        {{"65566"}, {"30"}, {"lotager: '65566': read as 30 days: the number is cut to 16 bits"}},
        {{"65535"}, {"-1"}, {"lotager: '65535': read as -1 day: the number is cut to 16 bits"}},
        {{"thirty"},
         {"0"},
         {"lotager: 'thirty': read as 0, no keyword: neither a number nor PACK or SOLD"}},
        {{"SOLDX", "30"},
         {"30"},
         {"lotager: 'SOLDX': read as 0, no keyword: neither a number nor PACK or SOLD"}},
        {{"30", "40"},
         {"40"},
         {"lotager: '30': read as 30 days, not used: the last day count, '40', gives 40 days"}},
        {{"2", "thirty", "3O"},
         {"3"},
         {"lotager: '2': read as 2 days, not used: the last day count, '3O', gives 3 days",
          "lotager: 'thirty': read as 0, no keyword: neither a number nor PACK or SOLD",
          "lotager: '3O': read as 3 days: the characters after the number are ignored"}},
        // Read as written: no warning.
        {{"30", "sold", "0", "PACK"}, {"30", "sold", "0", "PACK"}, {}},
        {{"-5"}, {"-5"}, {}},
        {{"+30", "-0"}, {"+30", "-0"}, {}},
    };
    for (const WarnedCase& c : cases) {
        SCOPED_TRACE(shownCommandLine(c.arguments));
        TempStore plain;
        agedStore(plain);
        // Each line gets a store of its own with the same contents, since a run changes the files
        // and a second run on them would find other records.
        RunResult expected = runProgram(plain.path(), c.sameAs);
        TempStore misread;
        agedStore(misread);
        RunResult run = runProgram(misread.path(), c.arguments);
        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        ErrorOutput err = splitErrorOutput(run.err);
        // The plain run's standard error is compared whole, not split, so the misread run may
        // differ from it in the warnings alone.
        EXPECT_EQ(err.screen, expected.err);
        EXPECT_EQ(err.diagnostics, c.warnings);
        // The same output does not prove the same purge, so the files left in the two stores are
        // compared as well.
        EXPECT_EQ(fingerprints(misread.path()), fingerprints(plain.path()));
    }
}

TEST(MisreadArguments, ADryRunWarnsTooAndTheModesWithoutArgumentsDoNot) {
    TempStore store;
    agedStore(store);
    RunResult dry = runProgram(store.path(), {"-n", "3O"});
    EXPECT_EQ(dry.status, 0);
    // The warning leaves the status at 0, as checked above; only --strict turns a misread argument
    // into a failure.
    EXPECT_EQ(splitErrorOutput(dry.err).diagnostics,
              std::vector<std::string>{
                  "lotager: '3O': read as 3 days: the characters after the number are ignored"});
    // --check and --fix-counters take no day count: what follows them is
    // not looked at.
    RunResult check = runProgram(store.path(), {"--check", "3O"});
    EXPECT_EQ(check.err, "");
}

// The warnings are diagnostics: on a terminal they come after the screen,
// below it, never inside one of its rows.
TEST(MisreadArguments, OnATerminalTheWarningFollowsTheScreen) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    TempStore store;
    agedStore(store);
    Command command = programCommand(store.path(), {"3O"});
    inUtf8Locale(command);
    command.input = "/dev/null"; // standard output and error on the terminal
    command.alarmSeconds = 60;
    TerminalRun run = runOnPseudoTerminal(command, 80, 25, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0);
    const std::string& shown = run.terminal;
    const std::string warning =
        "lotager: '3O': read as 3 days: the characters after the number are ignored";
    std::size_t at = shown.find(warning);
    // The checks below measure from this offset, so the test stops here if the warning is absent.
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_NE(shown.find("Cars and Trucks"), std::string::npos);
    // Nothing of the screen is sent after it, and it starts in column 1:
    // the cursor was placed there, and nothing but control sequences came
    // between.
    EXPECT_LT(shown.rfind('\x1b'), at);
    // The end of a cursor placement, ESC [ row ; column H, with column 1; the search goes
    // backwards from the warning to the nearest one.
    std::size_t placed = shown.rfind(";1H", at);
    ASSERT_NE(placed, std::string::npos);
    std::string between = shown.substr(placed + 3, at - placed - 3);
    // Each round takes one control sequence, from ESC [ to its final letter, and goes on behind
    // it. For ESC[0mESC[K the letters are found at 3 and 6, so i goes 0, 4, 7 and the loop ends.
    // Printable text between sequences does not start with ESC [ and fails the check; an empty
    // string passes.
    for (std::size_t i = 0; i < between.size();) {
        std::size_t end = between.find_first_of("ABCDEFGHJKSTfhlmr", i);
        ASSERT_TRUE(between.compare(i, 2, "\x1b[") == 0 && end != std::string::npos)
            << "text before the warning on its row: " << between;
        i = end + 1;
    }
}

struct RefusedCase {
    Arguments arguments;
    // The messages as one text, each with its line end, without the closing tryHelp line.
    std::string err;
};

TEST(StrictArguments, AMisreadArgumentEndsTheRunWithStatusTwoAndTouchesNothing) {
    // The option may stand before or after the misread argument, and every misread argument of a
    // line is reported, not just the first. Other options (-n, -q, --wait=5) are no day counts and
    // get no message.
    const RefusedCase cases[] = {
        {{"--strict", "3O"},
         "lotager: '3O': would be read as 3 days: the characters after the number are ignored\n"},
        {{"1e3", "--strict"},
         "lotager: '1e3': would be read as 1 day: the characters after the number are ignored\n"},
        {{"--strict", "65566"},
         "lotager: '65566': would be read as 30 days: the number is cut to 16 bits\n"},
        {{"--strict", "SOLD", "65535"},
         "lotager: '65535': would be read as -1 day: the number is cut to 16 bits\n"},
        {{"--strict", "thirty"},
         "lotager: 'thirty': would be read as 0, no keyword: neither a number nor PACK or SOLD\n"},
        {{"--strict", "30", "SOLDX"},
         "lotager: 'SOLDX': would be read as 0, no keyword: neither a number nor PACK or SOLD\n"},
        {{"--strict", "30", "40"},
         "lotager: '30': would be read as 30 days, not used: the last day count, '40', gives 40 "
         "days\n"},
        {{"--strict", "-n", " 30", "x"},
         "lotager: ' 30': would be read as 30 days: the white space before the number is "
         "skipped\n"
         "lotager: 'x': would be read as 0, no keyword: neither a number nor PACK or SOLD\n"},
        {{"--strict", "-q", "--wait=5", "30", "12abc"},
         "lotager: '30': would be read as 30 days, not used: the last day count, '12abc', gives "
         "12 days\n"
         "lotager: '12abc': would be read as 12 days: the characters after the number are "
         "ignored\n"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(shownCommandLine(c.arguments));
        TempStore store;
        agedStore(store);
        // This has to come before the StoreBefore below, or its own changes to the store would
        // count as the run's.
        ageStore(store);
        const StoreBefore before(store.path());
        RunResult run = runProgram(store.path(), c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err + tryHelp) << "nothing drawn, no other word";
        before.expectUnchanged();
    }
}

// Refused before anything is looked at: the store's directory, its lock and
// its header play no part.
TEST(StrictArguments, TheLineIsRefusedBeforeTheStoreIsLookedAt) {
    const std::string refused =
        "lotager: '3O': would be read as 3 days: the characters after the number are ignored\n" +
        tryHelp;
    TempStore elsewhere;
    // The directory given to -C does not exist, yet the message is about the argument and not
    // about the directory.
    RunResult noDirectory =
        runProgram(elsewhere.path(), {"--strict", "-C", elsewhere.file("none"), "3O"});
    EXPECT_EQ(noDirectory.status, 2);
    EXPECT_EQ(noDirectory.err, refused);

    TempStore headerless;
    agedStore(headerless);
    ASSERT_EQ(unlink(headerless.file("warelot.dat").c_str()), 0);
    RunResult noHeader = runProgram(headerless.path(), {"--strict", "3O"});
    EXPECT_EQ(noHeader.status, 2);
    EXPECT_EQ(noHeader.err, refused);

    TempStore held;
    agedStore(held);
    // Close-on-exec keeps the descriptor, and with it the lock, out of the program started below.
    int fd = open(held.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The lock belongs to this open of the directory, so it stands against the program's own open
    // of it until the close after the run. LOCK_NB makes the test fail rather than hang if the
    // lock cannot be had.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    RunResult busy = runProgram(held.path(), {"--strict", "3O"});
    close(fd);
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err, refused);
}

TEST(StrictArguments, APlainLineRunsAsWithoutIt) {
    // Keywords in any case, signed numbers and the empty line, which leaves --strict as the sole
    // argument, are all read as written.
    const Arguments lines[] = {{"30"}, {"30", "SOLD"}, {"pack", "0"}, {"-5"}, {"+7", "Sold"}, {}};
    for (const Arguments& line : lines) {
        SCOPED_TRACE(shownCommandLine(line));
        TempStore plain;
        agedStore(plain);
        RunResult expected = runProgram(plain.path(), line);
        TempStore strict;
        agedStore(strict);
        Arguments strictLine{"--strict"};
        strictLine.insert(strictLine.end(), line.begin(), line.end());
        RunResult run = runProgram(strict.path(), strictLine);
        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        EXPECT_EQ(run.err, expected.err);
        EXPECT_EQ(fingerprints(strict.path()), fingerprints(plain.path()));
    }
}

} // namespace
