// Every file call of a complete run fails in turn, with each errno that a
// disk can give: the run ends with status 1 and its message (or goes on
// where the failure costs nothing), and no failure costs a record.
#include "store_checks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace storechecks;

const char* const kernelRefusals[] = {"EXDEV", "EOPNOTSUPP", "ENOSYS", "EINVAL"};

bool isKernelRefusal(const std::string& error) {
    for (const char* refusal : kernelRefusals) {
        if (error == refusal) {
            return true;
        }
    }
    return false;
}

// What the call failing with the errno is to the run; last tells whether it
// is the run's last call, afterFlush whether it comes after a catalog's new
// version was flushed.
FailingCall failingCall(const Call& call, const std::string& error, bool last, bool afterFlush) {
    FailingCall failing;
    failing.step = call.phase;
    failing.catalog = call.catalog;
    failing.path = call.path;
    failing.closes = call.kind == "close";
    failing.afterFlush = afterFlush;
    // The store lock: the directory opened before the header is read, and
    // closed, which ends the lock, after the last write.
    if (call.phase == Phase::headerRead && call.kind == "open" && call.path == ".") {
        failing.step = Step::lock;
    }
    failing.lockEnd = last && call.kind == "close" && call.path == ".";
    failing.doneWithout = (call.kind == "dirsync" && error == "EINVAL") ||
                          (call.kind == "link" && (error == "EXDEV" || error == "EPERM")) ||
                          (call.kind == "copy_file_range" && isKernelRefusal(error));
    return failing;
}

class Faults : public FaultStoreTest {
  protected:
    // Fails every call whose class the filter accepts with the errno, one
    // run each, and checks the run and the store after it.
    static void failEveryCall(const std::string& error, bool (*accepts)(const std::string&)) {
        ASSERT_NE(calls_, nullptr);
        int faulted = 0;
        bool flushed = false;
        for (std::size_t i = 0; i < calls_->size(); ++i) {
            const Call& call = (*calls_)[i];
            bool sameCatalog = i > 0 && (*calls_)[i - 1].phase == Phase::catalog &&
                               (*calls_)[i - 1].catalog == call.catalog;
            flushed = call.phase == Phase::catalog && sameCatalog && flushed;
            bool last = i + 1 == calls_->size();
            if (accepts(call.kind)) {
                ++faulted;
                SCOPED_TRACE(call.describe(*fixture_) + " failing with " + error);
                checkOneFault(call, error, failingCall(call, error, last, flushed));
            }
            flushed = flushed || (call.phase == Phase::catalog && call.kind == "fsync");
        }
        EXPECT_GT(faulted, 0);
    }

    static void checkOneFault(const Call& call, const std::string& error,
                              const FailingCall& failing) {
        TempStore store;
        TempStore logs;
        fixture_->plant(store);
        RunOptions options = faultAtCall(call.kind, call.index, "ERRNO=" + error);
        options.environment.push_back("FAULTINJECT_LOG=" + logs.file("calls.log"));
        RunResult run = runProgram(store.path(), {"30"}, options);
        EXPECT_NE(logs.read("calls.log").find("[fault:fail]"), std::string::npos)
            << "the call was never made";

        Expected expected = expectedEnd(failing, *fixture_);
        EXPECT_EQ(run.status, expected.status) << run.err;
        EXPECT_EQ(run.out, expected.out);
        EXPECT_EQ(run.err.find("Cannot open WARELOT.DAT") != std::string::npos,
                  expected.headerMessage)
            << run.err;
        expectStoreAfterAFailure(store, *fixture_, failing, run.status, run.err);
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
