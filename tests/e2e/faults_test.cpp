// Every file call of a complete run fails in turn, with each errno that a
// disk can give: the run ends with status 1 and its message (or goes on
// where the failure costs nothing), and no failure costs a record.
#include "store_checks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace storechecks;

struct Outcome {
    int status = 0;
    std::string out;            // standard output
    bool headerMessage = false; // the red "Cannot open WARELOT.DAT" on the screen
};

const char* const kernelRefusals[] = {"EXDEV", "EOPNOTSUPP", "ENOSYS", "EINVAL"};

bool isKernelRefusal(const std::string& error) {
    for (const char* refusal : kernelRefusals) {
        if (error == refusal) {
            return true;
        }
    }
    return false;
}

// What the run must end with when the call fails with the errno; last tells
// whether it is the run's last call.
Outcome expectedOutcome(const Call& call, const std::string& error, const Fixture& fixture,
                        bool last) {
    if (call.kind == "dirsync" && error == "EINVAL") {
        return {}; // a directory that cannot be synced: its renames stand as they are
    }
    // The store lock: the directory opened before the header is read, and
    // closed, which ends the lock, after the last write.
    if (call.phase == Phase::headerRead && call.kind == "open" && call.path == ".") {
        return {1, "", false}; // not locked: nothing is read, drawn or written
    }
    if (last && call.kind == "close" && call.path == ".") {
        return {}; // the lock ends with the close, failed or not
    }
    switch (call.phase) {
    case Phase::headerRead:
        if (call.kind == "close") {
            return {}; // the header is read by then
        }
        return {1, "", true};
    case Phase::list:
        if (call.kind == "close") {
            return {};
        }
        return {1, "", false};
    case Phase::catalog: {
        std::string name = fixture.catalogs[call.catalog].name + ".cat";
        if (call.path == name) {
            if (call.kind == "close") {
                return {}; // the catalog was only read
            }
            return {1, "error opening " + name + "\r\n", false};
        }
        if (call.kind == "link" && (error == "EXDEV" || error == "EPERM")) {
            return {}; // no hard links here: the old version is renamed instead
        }
        if (call.kind == "copy_file_range" && isKernelRefusal(error)) {
            return {}; // the kernel does not copy here: the run is written instead
        }
        return {1, "error writing " + name + "\r\n", false};
    }
    case Phase::headerWrite:
        if (call.kind == "close" && call.path == "warelot.dat") {
            return {}; // the old header was only read, for its status
        }
        return {1, "error writing warelot.dat\r\n", false};
    case Phase::receipt:
        if (call.kind == "close" && call.path == "lotager.rcp") {
            return {}; // the receipt before was only read, for its traits
        }
        return {1, "error writing lotager.rcp\r\n", false};
    }
    return {};
}

class Faults : public FaultStoreTest {
  protected:
    // Fails every call whose class the filter accepts with the errno, one
    // run each, and checks the run and the store after it.
    static void failEveryCall(const std::string& error, bool (*accepts)(const std::string&)) {
        ASSERT_NE(calls_, nullptr);
        int faulted = 0;
        for (const Call& call : *calls_) {
            if (!accepts(call.kind)) {
                continue;
            }
            ++faulted;
            SCOPED_TRACE(call.describe(*fixture_) + " failing with " + error);
            checkOneFault(call, error);
        }
        EXPECT_GT(faulted, 0);
    }

    static void checkOneFault(const Call& call, const std::string& error) {
        const Fixture& fixture = *fixture_;
        TempStore store;
        TempStore logs;
        fixture.plant(store);
        RunOptions options = faultAtCall(call.kind, call.index, "ERRNO=" + error);
        options.environment.push_back("FAULTINJECT_LOG=" + logs.file("calls.log"));
        RunResult run = runProgram(store.path(), {"30"}, options);
        EXPECT_NE(logs.read("calls.log").find("[fault:fail]"), std::string::npos)
            << "the call was never made";

        Outcome expected = expectedOutcome(call, error, fixture, &call == &calls_->back());
        EXPECT_EQ(run.status, expected.status);
        EXPECT_EQ(run.out, expected.out);
        if (expected.headerMessage) {
            EXPECT_NE(run.err.find("Cannot open WARELOT.DAT"), std::string::npos) << run.err;
        }

        StoreState state = inspectStore(store, fixture);
        expectNoTemporaryLeft(store, fixture, state, run.err);
        std::size_t count = fixture.catalogs.size();
        std::vector<bool> all(count, true);
        std::vector<bool> none(count, false);
        if (run.status == 0 || call.phase == Phase::headerWrite || call.phase == Phase::receipt) {
            // Every catalog was done before the failure.
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_TRUE(state.rewritten[i] || fixture.catalogs[i].removedItems() == 0)
                    << fixture.catalogs[i].name << " was not rewritten";
            }
            if (run.status == 0 || call.phase == Phase::receipt) {
                EXPECT_EQ(state.header, fixture.fullyLoweredHeader())
                    << describeCounts(state.header);
            } else {
                EXPECT_TRUE(state.header == fixture.header() ||
                            state.header == fixture.fullyLoweredHeader())
                    << describeCounts(state.header);
            }
            return;
        }
        if (call.phase != Phase::catalog) {
            EXPECT_EQ(state.rewritten, none);
            EXPECT_EQ(state.header, fixture.header()) << describeCounts(state.header);
            return;
        }
        // The catalogs before the failing one stand rewritten, those after it
        // are untouched, and the header matches exactly the ones rewritten.
        for (std::size_t i = 0; i < count; ++i) {
            if (fixture.catalogs[i].removedItems() == 0 || i == call.catalog) {
                continue;
            }
            EXPECT_EQ(state.rewritten[i], i < call.catalog) << fixture.catalogs[i].name;
        }
        EXPECT_EQ(state.header, fixture.loweredHeader(state.rewritten))
            << "header " << describeCounts(state.header) << ", expected "
            << describeCounts(fixture.loweredHeader(state.rewritten));
    }
};

bool anyCall(const std::string&) {
    return true;
}
bool linkCall(const std::string& kind) {
    return kind == "link";
}
bool directorySync(const std::string& kind) {
    return kind == "dirsync";
}

TEST_F(Faults, TheRunCallsEveryKindOfFileOperation) {
    std::set<std::string> kinds;
    for (const Call& call : *calls_) {
        kinds.insert(call.kind);
    }
    for (const char* kind : {"open", "read", "write", "fsync", "close", "fchmod", "link", "rename",
                             "unlink", "opendir", "dirsync"}) {
        EXPECT_EQ(kinds.count(kind), 1U) << kind << " never called: the matrix misses it";
    }
    // The kernel copies where the file system shares blocks, and only there.
    EXPECT_EQ(kinds.count("copy_file_range"), storesShareBlocks() ? 1U : 0U);
}

TEST_F(Faults, EveryCallFailingWithEIO) {
    failEveryCall("EIO", anyCall);
}

TEST_F(Faults, EveryCallFailingWithENOSPC) {
    failEveryCall("ENOSPC", anyCall);
}

TEST_F(Faults, EveryCallFailingWithEACCES) {
    failEveryCall("EACCES", anyCall);
}

// A file system without hard links: the old version is renamed to the
// backup name instead, and the run goes on.
TEST_F(Faults, LinkRefusedWithEXDEVOrEPERM) {
    failEveryCall("EXDEV", linkCall);
    failEveryCall("EPERM", linkCall);
}

TEST_F(Faults, DirectorySyncUnsupported) {
    failEveryCall("EINVAL", directorySync);
}

bool kernelCopy(const std::string& kind) {
    return kind == "copy_file_range";
}

// A kernel or file system that does not copy between the files: the runs
// are written instead, and the run goes on. Where the stores' file system
// does not share blocks there is no kernel copy to refuse.
TEST_F(Faults, KernelCopyRefused) {
    if (!storesShareBlocks()) {
        GTEST_SKIP() << "no kernel copies on this file system (see OnXfs.Faults)";
    }
    for (const char* error : kernelRefusals) {
        failEveryCall(error, kernelCopy);
    }
}

} // namespace
