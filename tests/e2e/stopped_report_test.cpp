// A stop request that comes while the run's last report cannot be written
// (a terminal paused with Ctrl-S, a pipe that nobody reads): the run has
// done its work, but the report is cut short, so it ends with status 1 and
// says so on standard error where that still takes it.
#include "program.h"
#include "pseudo_terminal.h"
#include "sample_stores.h"
#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string cutShort =
    "lotager: interrupted by a signal: the run was complete, but its report was cut short\n";

// A store whose purge is quick and whose report fits the screen, so that
// nothing of it is written before the run's end where it has no terminal.
void plantStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(3, 1, 0));
    store.write("warelot.cat", "autos,Cars\r\n");
    store.write("autos.cat", purgeableRecords());
}

// The store as the purge leaves it: its work was done.
void expectPurged(const TempStore& store) {
    EXPECT_EQ(store.read("autos.cat"), purgedRecords());
    EXPECT_EQ(store.read("autos.bak"), purgeableRecords());
    EXPECT_EQ(headerCounts(store.read("warelot.dat")).items, 1);
    EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
}

// Waits until the run has purged the store and then, still running a
// moment later, waits for the report to be taken; false when it ended.
bool waitsWithItsReport(pid_t run, const TempStore& store) {
    for (int i = 0; i < 3000 && waitpid(run, nullptr, WNOHANG) == 0; ++i) {
        if (headerCounts(store.read("warelot.dat")).items == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return waitpid(run, nullptr, WNOHANG) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The exit status of the run, which must end within the time a stop's
// grace takes and more; -1 when it has not (it is then killed).
int endOf(pid_t run) {
    Ending ending = waitProcess(run, 5);
    return ending.timedOut ? -1 : ending.status;
}

struct PausedCase {
    const char* what;
    std::vector<std::string> arguments;
    const char* term; // TERM
};

// Every stream on the terminal, its output paused with Ctrl-S before the
// run starts: without a terminal of its own (--plain, or TERM=dumb) the
// report goes to standard error, the paused terminal, at the run's end.
// The stop gives it up, and nothing is left to say so with: the status
// alone tells.
TEST(StoppedReport, OnAPausedTerminalTheStatusSaysItWasCutShort) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    const PausedCase cases[] = {
        {"--plain", {"--plain", "30"}, "xterm"},
        {"TERM=dumb", {"30"}, "dumb"},
    };
    for (const PausedCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        plantStore(store);
        PseudoTerminal terminal;
        ASSERT_TRUE(terminal.ready()) << terminal.problem;
        Command command = programCommand(store.path(), c.arguments);
        inUtf8Locale(command);
        onColourTerminal(command, terminal.slaveName);
        for (std::string& entry : command.environment) {
            if (entry.rfind("TERM=", 0) == 0) {
                entry = std::string("TERM=") + c.term;
            }
        }
        command.alarmSeconds = 60;
        ASSERT_TRUE(terminal.type("\x13"));
        pid_t run = startProcess(command);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(waitsWithItsReport(run, store)) << "the run did not wait for the terminal";
        ASSERT_EQ(kill(run, stopSignal()), 0);
        EXPECT_EQ(endOf(run), 1);
        EXPECT_TRUE(terminal.type("\x11"));
        expectPurged(store);
    }
}

// How many calls of the kind a purge of 30 days of a copy of the store
// makes, from the fault injector's log.
int callsOfKind(const TempStore& store, const std::string& kind) {
    std::istringstream lines(callLogOfCopy(store, {"30"}));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.rfind(kind + " ", 0) == 0 ? 1 : 0;
    }
    return count;
}

// The report on the terminal itself, standard error a file: the run is
// held right after its last rename (the header's), the terminal paused, the
// stop sent, and the run let go. Its last write to the terminal finds it
// paused after the stop and gives it up; standard error says so.
TEST(StoppedReport, ATerminalPausedAtTheEndIsGivenUpAndStandardErrorSaysSo) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    if (!requireFaultInjector("the run cannot be held at the header's rename")) {
        return;
    }
    TempStore store;
    plantStore(store);
    const int renames = callsOfKind(store, "rename");
    ASSERT_GT(renames, 0);
    TempStore capture;
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready()) << terminal.problem;
    Command command =
        programCommand(store.path(), {"30"}, faultAtCall("rename", renames, "ACTION=stop-after"));
    inUtf8Locale(command);
    onColourTerminal(command, terminal.slaveName);
    command.error = capture.file("err");
    command.alarmSeconds = 60;
    pid_t run = startProcess(command);
    ASSERT_GT(run, 0);
    bool held = false;
    for (int i = 0; i < 3000 && !held && waitpid(run, nullptr, WNOHANG) == 0; ++i) {
        held = isStopped(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held) << "the run was not held at the header's rename";
    ASSERT_TRUE(terminal.readUntil("Cars", std::chrono::seconds(10)));
    ASSERT_TRUE(terminal.type("\x13"));
    ASSERT_EQ(kill(run, SIGTERM), 0);
    ASSERT_EQ(kill(run, SIGCONT), 0);
    EXPECT_EQ(endOf(run), 1);
    EXPECT_TRUE(terminal.type("\x11"));
    EXPECT_EQ(capture.read("err"), cutShort);
    expectPurged(store);
}

// A pipe that is full and that nobody reads, with a reader that stays.
class FullPipe {
  public:
    explicit FullPipe(const std::string& path) : path_(path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0) << std::strerror(errno);
        EXPECT_GE(writer, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        while (writer >= 0 && write(writer, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN) << "the pipe did not fill";
        if (writer >= 0) {
            close(writer);
        }
    }
    ~FullPipe() {
        if (reader_ >= 0) {
            close(reader_);
        }
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    // What the pipe holds after what filled it, as it is read now.
    std::string drainedAfterFill() const {
        std::string all;
        char block[4096];
        for (ssize_t got = 0; (got = read(reader_, block, sizeof block)) > 0;) {
            all.append(block, static_cast<std::size_t>(got));
        }
        std::size_t filled = all.find_first_not_of('f');
        return filled == std::string::npos ? "" : all.substr(filled);
    }

  private:
    std::string path_;
    int reader_ = -1;
};

// Without a terminal the report goes to standard error at the run's end.
// Standard error a full pipe: the run waits for its reader; the stop gives
// the report up, and the status tells. Standard output a full pipe, with
// standard error a file: the counters' table of --fix-counters, written
// once the header is, is cut short, and standard error says so.
TEST(StoppedReport, AFullPipeCutsTheReportShortAndTheStatusSaysSo) {
    if (!requireLinuxProgram("Wine writes to a Linux pipe with a blocking call of Linux's own, "
                             "which CancelSynchronousIo does not cut short: the Windows build's "
                             "run is stopped on a pipe of Windows' own instead "
                             "(WindowsTerminal.ARunWhoseReportCtrlCCutShortEndsWithStatusOne)")) {
        return;
    }
    {
        SCOPED_TRACE("standard error a full pipe");
        TempStore store;
        plantStore(store);
        TempStore pipes;
        FullPipe pipe(pipes.file("err"));
        Command command = programCommand(store.path(), {"30"});
        command.error = pipes.file("err");
        command.alarmSeconds = 60;
        pid_t run = startProcess(command);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(waitsWithItsReport(run, store)) << "the run did not wait for its reader";
        ASSERT_EQ(kill(run, stopSignal()), 0);
        EXPECT_EQ(endOf(run), 1);
        EXPECT_EQ(pipe.drainedAfterFill(), "");
        expectPurged(store);
    }
    {
        SCOPED_TRACE("standard output a full pipe");
        TempStore store;
        plantStore(store);
        TempStore pipes;
        FullPipe pipe(pipes.file("out"));
        Command command = programCommand(store.path(), {"--fix-counters"});
        command.output = pipes.file("out");
        command.error = pipes.file("err.txt");
        command.alarmSeconds = 60;
        pid_t run = startProcess(command);
        ASSERT_GT(run, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(waitpid(run, nullptr, WNOHANG), 0) << "the run did not wait for its reader";
        ASSERT_EQ(kill(run, stopSignal()), 0);
        EXPECT_EQ(endOf(run), 1);
        EXPECT_EQ(pipe.drainedAfterFill(), "");
        EXPECT_EQ(readFile(pipes.file("err.txt")).value_or(""), cutShort);
    }
}

} // namespace
