// Shared by the fault and crash tests: a small store whose every expected
// outcome is known, the checks that no failure cost a record, and the fault
// injector's log of the file calls that a run makes.
#pragma once

#include "program.h"
#include "scratch_xfs.h"
#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace storechecks {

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

    std::string oldContent() const;
    std::string newContent() const;
    int removedItems() const;
    int removedPack() const;
    int removedSold() const;
};

struct Fixture {
    std::vector<FixtureCatalog> catalogs;
    int itemCount = 0;
    int soldCount = 0;
    int packCount = 0;

    std::string header() const { return storeHeader(itemCount, soldCount, packCount); }
    // The header lowered for the catalogs whose new version stands.
    std::string loweredHeader(const std::vector<bool>& rewritten) const;
    std::string fullyLoweredHeader() const;
    void plant(const TempStore& store) const;
};

// Run with the day count 30: items 40 days old go, items 5 days old stay,
// the permanent mark keeps an old one. Every record is told apart by its
// fill byte and date. Two catalogs start with a run of 300 kept records
// (91,200 bytes), long enough to go to the kernel where it shares blocks:
// one of them loses items after it, the other loses nothing.
Fixture faultFixture();

struct StoreState {
    std::vector<bool> rewritten; // the catalog's new version stands (for one that loses items)
    std::string header;
    std::vector<std::string> temporaries;
};

// What ended the run that left the store.
enum class LeftBy {
    failure, // a failure the run saw, or the run's own end after a signal
    kill     // the process killed at any moment
};

// Checks what must hold after any failure, kill or signal: each catalog
// name holds its complete old or complete new version, a new version that
// lost items has the complete old one as its backup, the catalogs rewritten
// come first in the list's order, the header is whole, and nothing but the
// store's own files and temporary files is in the directory. A catalog that
// holds its old version has its backup exactly as before the run after a
// failure; after a kill the previous backup may be under a temporary name
// instead, byte for byte.
StoreState inspectStore(const TempStore& store, const Fixture& fixture,
                        LeftBy leftBy = LeftBy::failure);

// After a failure: no temporary file is left, but for the previous backup of
// a catalog whose new version stands, which the run could not remove and
// named in what it wrote to standard error.
void expectNoTemporaryLeft(const TempStore& store, const Fixture& fixture, const StoreState& state,
                           const std::string& err);

// ---------------------------------------------------------------------------
// The fault injector's log: one counted call a line.

enum class Phase { headerRead, list, catalog, headerWrite, receipt };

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
