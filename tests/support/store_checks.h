// Shared by the whole-program fault and crash tests: the fault store and its
// checks (fault_oracle.h), the fault injector's log of the file calls that a
// run makes, and a suite's store and calls worked out once.
#pragma once

#include "fault_oracle.h"
#include "program.h"
#include "scratch_xfs.h"
#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace storechecks {

// The fault store and the checks of what a run left (fault_oracle.h).
using namespace faultoracle;

// ---------------------------------------------------------------------------
// The fault injector's log: one counted call a line.

// The step of the run a call comes in; the log never shows the lock's
// steps apart from the header's reading (see FailingCall in faults_test).
using Phase = Step;

struct Call {
    std::string kind; // the injector's class: open, read, write, ...
    int index = 0;    // from 1 within its class
    std::string path; // the file the call is about (for fd calls, as opened)
    Phase phase = Phase::headerRead;
    std::size_t catalog = 0; // in the catalog phase: which one

    std::string describe(const Fixture& fixture) const;
};

// Parses the log of a run without faults: which file each call is about,
// and in which phase of the run it comes.
std::vector<Call> parseCallLog(const std::string& log, const Fixture& fixture);

// The tests of a suite share the fault store and the calls that a run of it
// without faults makes, worked out once for the suite. With
// LOTAGER_TEST_ON_XFS=1 in the environment the stores are made on an XFS
// file system with reflink (ScratchXfs), where lotager hands runs of kept
// records to the kernel: the same tests then cover that path. Where no such
// file system can be mounted they are skipped (or fail, under CI=true).
class FaultStoreTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // The stores are on a file system whose copies share blocks.
    static bool storesShareBlocks() { return xfs_ != nullptr && xfs_->mounted(); }

    static inline Fixture* fixture_ = nullptr;
    static inline std::vector<Call>* calls_ = nullptr;

  private:
    static inline ScratchXfs* xfs_ = nullptr;
};

} // namespace storechecks
