// Shared by the fault, crash, signal and hostile-input tests: a small store
// whose every expected outcome is known, the checks that no failure cost a
// record, the fault injector's call log, and runs of the built program that
// can be signalled and that cannot hang a test.
#pragma once

#include "store_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace storechecks {

inline constexpr std::size_t recordSize = 304;

inline bool isTemporaryName(const std::string& name) {
    // TMP<n>.$$$ in any case.
    if (name.size() < 8 || name.compare(name.size() - 4, 4, ".$$$") != 0) {
        return false;
    }
    std::string start = name.substr(0, 3);
    for (char& c : start) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (start != "TMP") {
        return false;
    }
    for (std::size_t i = 3; i + 4 < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

inline std::vector<std::string> temporaryNames(const TempStore& store) {
    std::vector<std::string> result;
    for (const std::string& name : store.names()) {
        if (isTemporaryName(name)) {
            result.push_back(name);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// The fault store: four catalogs, each item's fate known from its age.

struct FixtureItem {
    Item item;
    bool removed = false;
};

struct FixtureCatalog {
    std::string name;
    std::vector<FixtureItem> items;
    bool hasBackup = false;
    std::string backup; // the previous backup, when there is one

    std::string oldContent() const {
        std::string bytes;
        for (const FixtureItem& entry : items) {
            bytes += itemRecord(entry.item);
        }
        return bytes;
    }
    std::string newContent() const {
        std::string bytes;
        for (const FixtureItem& entry : items) {
            if (!entry.removed) {
                bytes += itemRecord(entry.item);
            }
        }
        return bytes;
    }
    int removedItems() const {
        int count = 0;
        for (const FixtureItem& entry : items) {
            count += entry.removed ? 1 : 0;
        }
        return count;
    }
    int removedPack() const {
        int count = 0;
        for (const FixtureItem& entry : items) {
            count += entry.removed && entry.item.pack != 0 ? 1 : 0;
        }
        return count;
    }
    int removedSold() const {
        int count = 0;
        for (const FixtureItem& entry : items) {
            count += entry.removed && entry.item.sold != 0 ? 1 : 0;
        }
        return count;
    }
};

struct Fixture {
    std::vector<FixtureCatalog> catalogs;
    int itemCount = 0;
    int soldCount = 0;
    int packCount = 0;

    std::string header() const { return storeHeader(itemCount, soldCount, packCount); }

    // The header lowered for the catalogs whose new version stands.
    std::string loweredHeader(const std::vector<bool>& rewritten) const {
        int items = itemCount;
        int sold = soldCount;
        int pack = packCount;
        for (std::size_t i = 0; i < catalogs.size(); ++i) {
            if (rewritten[i]) {
                items -= catalogs[i].removedItems();
                sold -= catalogs[i].removedSold();
                pack -= catalogs[i].removedPack();
            }
        }
        return storeHeader(items, sold, pack);
    }
    std::string fullyLoweredHeader() const {
        return loweredHeader(std::vector<bool>(catalogs.size(), true));
    }

    void plant(const TempStore& store) const {
        store.write("warelot.dat", header());
        std::string list;
        for (const FixtureCatalog& catalog : catalogs) {
            list += catalog.name + "," + catalog.name + " listings\r\n";
            store.write(catalog.name + ".cat", catalog.oldContent());
            if (catalog.hasBackup) {
                store.write(catalog.name + ".bak", catalog.backup);
            }
        }
        store.write("warelot.cat", list);
    }
};

// Run with the day count 30: items 40 days old go, items 5 days old stay,
// the permanent mark keeps an old one. Every record is told apart by its
// fill byte.
inline Fixture faultFixture() {
    char fill = 'a';
    auto entry = [&fill](int daysAgo, int pack, int sold, int permanent) {
        Item item = itemDaysAgo(daysAgo);
        item.pack = pack;
        item.sold = sold;
        item.permanent = permanent;
        item.fill = fill++;
        return FixtureItem{item, daysAgo > 30 && permanent == 0};
    };
    Fixture fixture;
    fixture.itemCount = 11;
    fixture.soldCount = 3;
    fixture.packCount = 3;
    // Loses two items, has no backup yet.
    fixture.catalogs.push_back(
        {"alpha", {entry(40, 1, 0, 0), entry(5, 0, 0, 0), entry(40, 0, 1, 0)}, false, ""});
    // Loses nothing; its old backup must stay as it is.
    fixture.catalogs.push_back({"beta",
                                {entry(5, 1, 0, 0), entry(6, 0, 1, 0)},
                                true,
                                itemRecord(entry(90, 0, 0, 0).item)});
    // Loses one item; its old backup gives way to the old version.
    fixture.catalogs.push_back({"gamma",
                                {entry(40, 0, 0, 1), entry(41, 0, 0, 0), entry(5, 0, 0, 0)},
                                true,
                                itemRecord(entry(90, 0, 0, 0).item)});
    // Loses one item with both marks.
    fixture.catalogs.push_back({"delta", {entry(40, 1, 1, 0), entry(2, 1, 1, 0)}, false, ""});
    return fixture;
}

struct StoreState {
    std::vector<bool> rewritten; // the catalog's new version stands (for one that loses items)
    std::string header;
    std::vector<std::string> temporaries;
};

// Checks what must hold after any failure, kill or signal: each catalog
// name holds its complete old or complete new version, a new version that
// lost items has the complete old one as its backup, the catalogs rewritten
// come first in the list's order, the header is whole, and nothing but the
// store's own files and temporary files is in the directory.
inline StoreState inspectStore(const TempStore& store, const Fixture& fixture) {
    StoreState state;
    bool laterUntouched = false;
    std::set<std::string> known = {"warelot.dat", "warelot.cat"};
    for (const FixtureCatalog& catalog : fixture.catalogs) {
        SCOPED_TRACE("catalog " + catalog.name);
        std::string catalogName = catalog.name + ".cat";
        std::string backupName = catalog.name + ".bak";
        known.insert(catalogName);
        known.insert(backupName);
        std::string oldContent = catalog.oldContent();
        std::string newContent = catalog.newContent();
        bool rewritten = false;
        if (!store.exists(catalogName)) {
            ADD_FAILURE() << catalogName << " is gone";
        } else {
            std::string content = store.read(catalogName);
            bool hasBackup = store.exists(backupName);
            std::string backup = hasBackup ? store.read(backupName) : "";
            if (catalog.removedItems() == 0) {
                EXPECT_EQ(content, oldContent) << catalogName << " is torn";
                EXPECT_EQ(hasBackup, catalog.hasBackup);
                EXPECT_EQ(backup, catalog.backup) << "a backup was touched though nothing went";
            } else if (content == newContent) {
                rewritten = true;
                EXPECT_TRUE(hasBackup) << "a new version without its backup";
                EXPECT_EQ(backup, oldContent) << "the backup is not the complete old version";
            } else if (content == oldContent) {
                // The old backup may have given way to the old version
                // already, or be gone just before that.
                bool allowed = (hasBackup && backup == oldContent) ||
                               (hasBackup == catalog.hasBackup && backup == catalog.backup) ||
                               !hasBackup;
                EXPECT_TRUE(allowed) << "unexpected backup of " << backup.size() << " bytes";
            } else {
                ADD_FAILURE() << catalogName << " holds neither version (" << content.size()
                              << " bytes)";
            }
            if (catalog.removedItems() > 0) {
                EXPECT_FALSE(rewritten && laterUntouched)
                    << "rewritten after a catalog that was not";
                laterUntouched = laterUntouched || !rewritten;
            }
        }
        state.rewritten.push_back(rewritten);
    }
    if (!store.exists("warelot.dat")) {
        ADD_FAILURE() << "the header file is gone";
    } else {
        state.header = store.read("warelot.dat");
        EXPECT_EQ(state.header.size(), 94U) << "torn header";
    }
    for (const std::string& name : store.names()) {
        if (isTemporaryName(name)) {
            state.temporaries.push_back(name);
        } else {
            EXPECT_TRUE(known.count(name) == 1) << "stray file " << name;
        }
    }
    return state;
}

inline std::string counters(const std::string& header) {
    if (header.size() < 8) {
        return "(" + std::to_string(header.size()) + " bytes)";
    }
    return "items " + std::to_string(headerCounter(header, 2)) + ", sold " +
           std::to_string(headerCounter(header, 4)) + ", pack " +
           std::to_string(headerCounter(header, 6));
}

// ---------------------------------------------------------------------------
// The fault injector's log: one counted call a line.

enum class Phase { headerRead, list, catalog, headerWrite };

struct Call {
    std::string kind; // the injector's class: open, read, write, ...
    int index = 0;    // from 1 within its class
    std::string path; // the file the call is about (for fd calls, as opened)
    Phase phase = Phase::headerRead;
    std::size_t catalog = 0; // in the catalog phase: which one

    std::string describe(const Fixture& fixture) const {
        std::string where;
        switch (phase) {
        case Phase::headerRead:
            where = "reading the header";
            break;
        case Phase::list:
            where = "reading the list";
            break;
        case Phase::catalog:
            where = "catalog " + fixture.catalogs[catalog].name;
            break;
        case Phase::headerWrite:
            where = "writing the header";
            break;
        }
        return kind + " #" + std::to_string(index) + " (" + path + ") while " + where;
    }
};

inline bool takesFd(const std::string& kind) {
    return kind == "read" || kind == "write" || kind == "fsync" || kind == "dirsync" ||
           kind == "close" || kind == "fchmod";
}

// Parses the log of a run without faults. The descriptor that an open got is
// not logged; the program opens one file at a time and the kernel hands out
// the lowest free number, so it is worked out and then checked against the
// descriptors that the following calls name.
inline std::vector<Call> parseCallLog(const std::string& log, const Fixture& fixture) {
    std::vector<Call> calls;
    std::vector<std::string> open(256);
    // The descriptors below the first one that the run's first file got
    // were open before it started.
    std::size_t firstFd = log.find("fd=");
    if (firstFd != std::string::npos) {
        std::size_t base = std::strtoul(log.c_str() + firstFd + 3, nullptr, 10);
        for (std::size_t fd = 0; fd < base && fd < open.size(); ++fd) {
            open[fd] = "(inherited)";
        }
    }
    Phase phase = Phase::headerRead;
    std::size_t catalog = 0;
    bool catalogsDone = fixture.catalogs.empty();
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Call call;
        std::string detail;
        fields >> call.kind >> call.index >> detail;
        if (call.kind == "open") {
            if (detail == "warelot.cat") {
                phase = Phase::list;
            } else if (detail == "warelot.dat" && phase != Phase::headerRead) {
                phase = Phase::headerWrite;
                catalogsDone = true;
            } else if (!catalogsDone) {
                for (std::size_t i = 0; i < fixture.catalogs.size(); ++i) {
                    if (detail == fixture.catalogs[i].name + ".cat") {
                        phase = Phase::catalog;
                        catalog = i;
                    }
                }
            }
            std::size_t fd = 0;
            while (fd < open.size() && !open[fd].empty()) {
                ++fd;
            }
            if (fd < open.size()) {
                open[fd] = detail;
            }
            call.path = detail;
        } else if (takesFd(call.kind)) {
            std::size_t fd = std::strtoul(detail.c_str() + 3, nullptr, 10);
            EXPECT_TRUE(detail.rfind("fd=", 0) == 0 && fd < open.size() && !open[fd].empty())
                << "a call on a descriptor that no open gave: " << line;
            if (fd < open.size()) {
                call.path = open[fd];
                if (call.kind == "close") {
                    open[fd].clear();
                }
            }
        } else {
            call.path = detail;
            std::string to;
            if (fields >> to) {
                call.path += " -> " + to;
            }
        }
        call.phase = phase;
        call.catalog = catalog;
        calls.push_back(call);
    }
    return calls;
}

// The tests of a suite share the fault store and the calls that a run of it
// without faults makes, worked out once for the suite.
class FaultStoreTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fixture_ = new Fixture(faultFixture());
        TempStore store;
        TempStore logs;
        fixture_->plant(store);
        RunOptions options;
        options.preload = faultInjectPreload();
        options.environment = {"FAULTINJECT_LOG=" + logs.file("calls.log")};
        RunResult run = runLotager(store.path(), {"30"}, options);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        calls_ = new std::vector<Call>(parseCallLog(logs.read("calls.log"), *fixture_));
    }
    static void TearDownTestSuite() {
        delete fixture_;
        delete calls_;
        fixture_ = nullptr;
        calls_ = nullptr;
    }

    static inline Fixture* fixture_ = nullptr;
    static inline std::vector<Call>* calls_ = nullptr;
};

// ---------------------------------------------------------------------------
// A run of the built program that the test can signal while it runs, and
// that is killed (and reported) instead of hanging the test.

struct Spawned {
    pid_t pid = -1;
    std::unique_ptr<TempStore> capture; // its standard output and error
};

struct Finished {
    int status = -1; // exit status, or 128 + signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

inline Spawned spawnLotager(const std::string& dir, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& extraEnvironment = {},
                            const std::string& preload = "") {
    Spawned spawned;
    spawned.capture = std::make_unique<TempStore>();
    RunOptions options;
    options.environment = extraEnvironment;
    options.preload = preload;
    spawned.pid = startLotager(dir, arguments, options, spawned.capture->file("stdout"),
                               spawned.capture->file("stderr"), 0);
    return spawned;
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for the run to end, at most the given seconds; then kills it.
inline Finished waitForLotager(Spawned& spawned, int seconds) {
    Finished finished;
    if (spawned.pid < 0) {
        ADD_FAILURE() << "fork failed";
        return finished;
    }
    int status = 0;
    timespec pause{0, 2'000'000};
    long waited = 0;
    for (;;) {
        pid_t done = waitpid(spawned.pid, &status, WNOHANG);
        if (done == spawned.pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid failed";
            return finished;
        }
        if (waited >= static_cast<long>(seconds) * 500) {
            finished.timedOut = true;
            kill(spawned.pid, SIGKILL);
            while (waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        nanosleep(&pause, nullptr);
        ++waited;
    }
    spawned.pid = -1;
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    finished.out = readWhole(spawned.capture->file("stdout"));
    finished.err = readWhole(spawned.capture->file("stderr"));
    return finished;
}

} // namespace storechecks
