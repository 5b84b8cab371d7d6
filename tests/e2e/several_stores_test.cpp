// Several stores on one host, each run from cron or a timer: a run may wait
// for the store lock (--wait=SECONDS) instead of failing at once, and with
// -C DIR every diagnostic names the store, so that a mail from one of many
// stores says which.
#include "program.h"
#include "pseudo_terminal.h"
#include "sample_stores.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string inUse = "lotager: store is in use by another run\n";

// The lock of a store's directory, held by the test process as another run
// would hold it, until released.
class HeldLock {
  public:
    explicit HeldLock(const std::string& dir)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    void release() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// Whether the process, once lotager, has the directory open: a run has it
// open for the lock from its first try on. (Before the exec, the child has
// the test's own descriptors.)
bool hasDirectoryOpen(pid_t pid, const std::string& dir) {
    const std::string process = "/proc/" + std::to_string(pid);
    char program[4096];
    ssize_t programLength = readlink((process + "/exe").c_str(), program, sizeof program);
    std::string name =
        programLength > 0 ? std::string(program, static_cast<std::size_t>(programLength)) : "";
    if (name.size() < 8 || name.compare(name.size() - 8, 8, "/lotager") != 0) {
        return false;
    }
    const std::string fds = process + "/fd";
    for (const std::string& fd : directoryNames(fds)) {
        char target[4096];
        ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == dir) {
            return true;
        }
    }
    return false;
}

// Starts the run in where and returns once it waits for the lock of the
// store in dir: it has the directory open, and is still at it a moment
// later.
StartedRun startWaiting(const std::string& dir, const Arguments& arguments,
                        const std::string& where = "") {
    StartedRun run = startProgram(where.empty() ? dir : where, arguments);
    EXPECT_TRUE(reachedWhileRunning(run, [&] { return hasDirectoryOpen(run.pid, dir); }))
        << "the run did not get to the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return run;
}

// The processor time the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or(")  ");
    // The fields after the command's name, which ends with the last ')':
    // state is the first, utime the 12th and stime the 13th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) {
            ticks += std::stol(field);
        }
    }
    return ticks;
}

TEST(WaitForTheStore, TheRunWaitsItsTimeThenFailsAsWithoutWaiting) {
    if (!requireLinuxProgram(linuxOnly::heldLock)) {
        return;
    }
    TempStore store;
    writeOldStore(store);
    const StoreBefore before(store.path());
    HeldLock held(store.path());
    Clock::time_point start = Clock::now();
    StartedRun run = startWaiting(store.path(), {"--wait=1", "30"});
    // Waiting costs next to no processor time: it sleeps between its tries
    // (a loop that spun would have used most of the time so far).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    long ticks = cpuTicks(run.pid);
    RunResult end = finishRun(run, 60);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, inUse);
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 4) << "ticks of processor time while waiting";
    before.expectUnchanged();
}

TEST(WaitForTheStore, AStoreGivenUpDuringTheWaitIsWorkedOn) {
    if (!requireLinuxProgram(linuxOnly::heldLock)) {
        return;
    }
    for (const Arguments& arguments :
         {Arguments{"--wait=60", "30"}, Arguments{"-n", "--wait=60", "30"},
          Arguments{"--wait=60", "--fix-counters"}}) {
        SCOPED_TRACE(shownCommandLine(arguments));
        TempStore alone;
        writeOldStore(alone);
        Arguments plain;
        for (const std::string& argument : arguments) {
            if (argument.rfind("--wait", 0) != 0) {
                plain.push_back(argument);
            }
        }
        RunResult expected = runProgram(alone.path(), plain);

        TempStore store;
        writeOldStore(store);
        HeldLock held(store.path());
        StartedRun run = startWaiting(store.path(), arguments);
        held.release();
        RunResult end = finishRun(run, 60);
        EXPECT_EQ(end.status, expected.status);
        EXPECT_EQ(end.out, expected.out);
        EXPECT_EQ(end.err, expected.err);
        EXPECT_EQ(fingerprints(store.path()), fingerprints(alone.path()));
    }
}

// On a terminal nothing is drawn until the run has the store: it says once,
// on standard error, that it waits and for how long at most, then draws
// its screen as ever once the store is given up. (Without a terminal it
// says nothing: the tests above.)
TEST(WaitForTheStore, OnATerminalTheRunSaysThatItWaits) {
    if (!requireLinuxProgram(linuxOnly::heldLock) || !requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    TempStore store;
    writeOldStore(store);
    TempStore capture;
    HeldLock held(store.path());
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready()) << terminal.problem;
    ASSERT_TRUE(terminal.setSize(80, 25));
    Command command = programCommand(store.path(), {"--wait=600", "30"});
    inUtf8Locale(command);
    onColourTerminal(command, terminal.slaveName);
    command.input = "/dev/null";
    command.output = capture.file("out");
    command.error = capture.file("err");
    command.alarmSeconds = 60;
    pid_t run = startProcess(command);
    ASSERT_GT(run, 0);
    ASSERT_TRUE(terminal.closeSlave());
    const std::string waiting =
        "lotager: waiting up to 600 seconds for another run to give the store up\n";
    bool said = false;
    for (int i = 0; i < 3000 && !said && waitpid(run, nullptr, WNOHANG) == 0; ++i) {
        said = readFile(capture.file("err")).value_or("") == waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(said) << capture.read("err");
    terminal.readFor(std::chrono::milliseconds(300));
    EXPECT_EQ(terminal.shown, "") << "drawn before the store was given up";
    EXPECT_EQ(capture.read("err"), waiting) << "said once";
    held.release();
    std::string shown;
    int status = 0;
    ASSERT_TRUE(terminal.readUntilEnded(run, shown, status, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(shown.find("Cars and Trucks"), std::string::npos) << shown;
    EXPECT_EQ(capture.read("err"), waiting);
    EXPECT_EQ(capture.read("out"), "");
    EXPECT_TRUE(store.exists("autos.bak"));
}

TEST(WaitForTheStore, AStopSignalEndsTheWaitAtOnce) {
    if (!requireLinuxProgram(linuxOnly::heldLock)) {
        return;
    }
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempStore store;
        writeOldStore(store);
        const StoreBefore before(store.path());
        HeldLock held(store.path());
        StartedRun run = startWaiting(store.path(), {"--wait=600", "30"});
        ASSERT_EQ(kill(run.pid, signal), 0);
        // Far sooner than the wait's end.
        RunResult end = finishRun(run, 10);
        EXPECT_FALSE(end.timedOut);
        EXPECT_EQ(end.status, 1);
        EXPECT_EQ(end.out, "");
        EXPECT_EQ(end.err, "lotager: interrupted by a signal while waiting for the store lock\n");
        before.expectUnchanged();
    }
}

// Runs lotager in one directory on the store in another, through -C.
RunResult runFrom(const std::string& where, const Arguments& arguments) {
    Command command = programCommand(where, arguments);
    return runCaptured(command, 120);
}

void catalogMissing(const TempStore& store) {
    store.write("warelot.dat", storeHeader(2, 0, 0));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\n");
    store.write("autos.cat", records({itemAged(40, 'a'), itemAged(3, 'b')}));
}

void listRefused(const TempStore& store) {
    catalogMissing(store);
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs Computers\r\n");
}

void headerMissing(const TempStore& store) {
    catalogMissing(store);
    EXPECT_EQ(unlink(store.file("warelot.dat").c_str()), 0);
}

struct NamedCase {
    void (*plant)(const TempStore&);
    Arguments arguments;
    std::vector<std::string> diagnostics; // "@/" stands for the store's directory
};

TEST(StoreNames, WithADirectoryEveryDiagnosticNamesTheStore) {
    const std::string noEntry = std::strerror(ENOENT);
    const NamedCase cases[] = {
        {catalogMissing, {"30"}, {"lotager: @/pcs.cat: cannot open: " + noEntry}},
        {catalogMissing, {"-n", "30"}, {"lotager: @/pcs.cat: cannot open: " + noEntry}},
        {headerMissing, {"30"}, {"lotager: @/warelot.dat: cannot open: " + noEntry}},
        {listRefused, {"30"}, {"lotager: @/warelot.cat: line 2: no comma"}},
        {listRefused,
         {"--fix-counters"},
         {"lotager: @/warelot.cat: line 2: no comma",
          "lotager: @/warelot.dat: counters not changed: the catalog list is refused"}},
        {catalogMissing,
         {"--fix-counters"},
         {"lotager: @/pcs.cat: cannot be read: " + noEntry,
          "lotager: @/warelot.dat: counters not changed: not every catalog could be counted"}},
        // An argument is no file of the store.
        {catalogMissing,
         {"3O"},
         {"lotager: '3O': read as 3 days: the characters after the number are ignored",
          "lotager: @/pcs.cat: cannot open: " + noEntry}},
    };
    for (const NamedCase& c : cases) {
        // The directory as given, without the slashes at its end; and
        // without -C the names stay as they are.
        TempStore parent;
        const std::string dir = parent.file("store");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const struct {
            std::string where;
            std::string option;
            std::string shown; // what stands for "@", with its slash
        } ways[] = {
            {"/", dir, dir + "/"},
            {"/", dir + "//", dir + "/"},
            {parent.path(), "store", "store/"},
            {parent.path(), "./store/", "./store/"},
            {dir, "", ""},
        };
        for (const auto& way : ways) {
            Arguments line;
            if (!way.option.empty()) {
                line = {"-C", way.option};
            }
            line.insert(line.end(), c.arguments.begin(), c.arguments.end());
            SCOPED_TRACE(shownCommandLine(line) + " in " + way.where);
            TempStore scratch;
            c.plant(scratch);
            for (const std::string& name : directoryNames(dir)) {
                EXPECT_EQ(unlink((dir + "/" + name).c_str()), 0);
            }
            for (const std::string& name : scratch.names()) {
                EXPECT_TRUE(writeFile(dir + "/" + name, scratch.read(name)));
            }
            RunResult run = runFrom(way.where, line);
            EXPECT_EQ(run.status, 1);
            std::vector<std::string> expected;
            for (const std::string& diagnostic : c.diagnostics) {
                std::string named = diagnostic;
                std::size_t at = named.find("@/");
                if (at != std::string::npos) {
                    named.replace(at, 2, way.shown);
                }
                expected.push_back(named);
            }
            EXPECT_EQ(splitErrorOutput(run.err).diagnostics, expected);
        }
    }
}

TEST(StoreNames, TheStoreItselfIsNamedByItsDirectory) {
    if (!requireLinuxProgram(linuxOnly::heldLock)) {
        return;
    }
    TempStore store;
    writeOldStore(store);
    TempStore elsewhere;
    HeldLock held(store.path());
    RunResult busy = runFrom(elsewhere.path(), {"-C", store.path() + "/", "30"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "lotager: " + store.path() + ": store is in use by another run\n");

    StartedRun run =
        startWaiting(store.path(), {"-C", store.path(), "--wait=600", "30"}, elsewhere.path());
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    RunResult stopped = finishRun(run, 10);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "lotager: " + store.path() +
                               ": interrupted by a signal while waiting for the store lock\n");

    // A directory that cannot be entered is named as given, as ever.
    RunResult none = runFrom(elsewhere.path(), {"-C", "none", "30"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "lotager: none: cannot enter the directory: " +
                            std::string(std::strerror(ENOENT)) + "\n");
}

// A directory nested under parent, its path at least length bytes long, in
// components of 200 bytes; removed with the files it holds when done. Past
// 4,096 bytes no call takes the whole path: it is made and removed a step
// at a time, each component from the descriptor of the one above it.
class DeepDirectory {
  public:
    DeepDirectory(const std::string& parent, std::size_t length) : parent_(parent), path_(parent) {
        int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        for (int i = 0; fd >= 0 && path_.size() < length; ++i) {
            std::string component = std::to_string(i) + std::string(200, 'd');
            EXPECT_EQ(mkdirat(fd, component.c_str(), 0700), 0) << std::strerror(errno);
            int inner = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            EXPECT_GE(inner, 0) << std::strerror(errno);
            close(fd);
            fd = inner;
            components_.push_back(component);
            path_ += "/" + component;
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    ~DeepDirectory() {
        std::vector<int> fds{open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        for (const std::string& component : components_) {
            fds.push_back(
                openat(fds.back(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        emptyDirectory(fds.back());
        for (std::size_t i = components_.size(); i > 0; --i) {
            EXPECT_EQ(unlinkat(fds[i - 1], components_[i - 1].c_str(), AT_REMOVEDIR), 0)
                << std::strerror(errno);
        }
        for (int fd : fds) {
            close(fd);
        }
    }
    DeepDirectory(const DeepDirectory&) = delete;
    DeepDirectory& operator=(const DeepDirectory&) = delete;

    const std::string& path() const { return path_; }

  private:
    static void emptyDirectory(int fd) {
        DIR* directory = fdopendir(dup(fd));
        ASSERT_NE(directory, nullptr);
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                EXPECT_EQ(unlinkat(fd, name.c_str(), 0), 0) << name;
            }
        }
        closedir(directory);
    }

    std::string parent_;
    std::vector<std::string> components_;
    std::string path_;
};

// A directory of any length is named whole in every diagnostic: one of
// about 300 bytes holds the store (Windows, whose current directory is at
// most 260 characters, refuses it); one of about 5,000 is longer than any
// path the system takes, and is refused, named whole all the same.
TEST(StoreNames, ALongDirectoryIsNamedWhole) {
    const bool windows = testedBuild() == ProgramBuild::windows;
    const std::string tooLong =
        ": cannot enter the directory: " + std::string(std::strerror(ENAMETOOLONG));
    for (std::size_t length : {std::size_t{300}, std::size_t{5000}}) {
        SCOPED_TRACE(length);
        TempStore parent;
        DeepDirectory deep(parent.path(), length);
        ASSERT_GE(deep.path().size(), length);
        const bool enters = length < 4096 && !windows;
        if (enters) {
            TempStore scratch;
            catalogMissing(scratch);
            for (const std::string& name : scratch.names()) {
                EXPECT_TRUE(writeFile(deep.path() + "/" + name, scratch.read(name)));
            }
        }
        TempStore elsewhere;
        for (const Arguments& arguments : {Arguments{"30"}, Arguments{"--fix-counters"}}) {
            Arguments line{"-C", deep.path() + "/"};
            line.insert(line.end(), arguments.begin(), arguments.end());
            RunResult run = runFrom(elsewhere.path(), line);
            EXPECT_EQ(run.status, 1);
            std::vector<std::string> expected{"lotager: " + deep.path() + "/" + tooLong};
            if (enters && arguments.front() == "30") {
                expected = {"lotager: " + deep.path() +
                            "/pcs.cat: cannot open: " + std::strerror(ENOENT)};
            } else if (enters) {
                expected = {"lotager: " + deep.path() +
                                "/pcs.cat: cannot be read: " + std::strerror(ENOENT),
                            "lotager: " + deep.path() +
                                "/warelot.dat: counters not changed: not every catalog could be "
                                "counted"};
            }
            EXPECT_EQ(splitErrorOutput(run.err).diagnostics, expected);
        }
    }
}

} // namespace
