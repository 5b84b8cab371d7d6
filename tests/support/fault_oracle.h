// The fault matrices' oracle, one for all of them (the whole-program matrix
// with its preloaded injector, the in-process POSIX and Windows ones on the
// file services' tables of calls): a small store whose every item's fate is
// known, how a run with one failing call is to end, and what the store must
// hold after any failure, kill or signal. Each matrix says only what its
// calls are to the run (FailingCall); what follows from that is said here.
#pragma once

#include "store_layout.h"
#include "temp_store.h"

#include <cstddef>
#include <string>
#include <vector>

namespace faultoracle {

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
    // Which catalogs a complete run rewrites: those that lose items.
    std::vector<bool> rewrittenByACompleteRun() const;
    void plant(const TempStore& store) const;
};

// An item dated that many days before the run's day.
using DatedItem = Item (*)(int daysAgo);

// The store for a run with the day count 30: items 40 days old go, items 5
// days old stay, the permanent mark keeps an old one. Every record is told
// apart by its fill byte and date. With keptRun, two catalogs start with a
// run of that many kept records (300: 91,200 bytes, long enough to go to
// the kernel where it shares blocks): one of them loses items after it, the
// other loses nothing.
Fixture faultFixture(DatedItem dated = itemDaysAgo, int keptRun = 300);

// ---------------------------------------------------------------------------
// What the store holds after a run.

// What a catalog's two names hold before a run, and after the run has done
// that catalog. A purge's are purgeVersions; a run of another kind states
// its own, and the checks below hold for it as they are.
struct Versions {
    std::string name; // the catalog's, as listed
    std::string catalogBefore;
    std::string catalogAfter;
    bool backupBefore = false; // a backup name there before the run
    std::string backupBeforeBytes;
    std::string backupAfter; // after the run did the catalog; it always has one
    bool changes() const { return catalogBefore != catalogAfter; }
};
std::vector<Versions> purgeVersions(const Fixture& fixture);

struct StoreState {
    std::vector<bool>
        rewritten; // the catalog holds its version after the run (for one that changes)
    std::string header;
    std::vector<std::string> temporaries;
};

// What ended the run that left the store.
enum class LeftBy {
    failure, // a failure the run saw, or the run's own end after a signal
    kill     // the process killed at any moment
};

// What a system checks of gamma's own traits (an ACL, an attribute) after
// the run: of its catalog and, where its new version stands, its backup.
using TraitsCheck = void (*)(const std::string& catalogPath, const std::string& backupPath,
                             bool rewritten);

// Checks what must hold after any failure, kill or signal: each catalog
// name holds its complete version before or after the run, one after the
// run has its backup, the catalogs rewritten come first in the list's
// order, the header is whole, and nothing but the store's own files and
// temporary files is in the directory. A catalog that holds its version
// before the run has its backup exactly as before the run after a failure;
// after a kill the previous backup may be under a temporary name instead,
// byte for byte.
StoreState inspectStore(const TempStore& store, const Fixture& fixture,
                        LeftBy leftBy = LeftBy::failure, TraitsCheck checkTraits = nullptr);
StoreState inspectStore(const TempStore& store, const std::vector<Versions>& versions,
                        LeftBy leftBy, TraitsCheck checkTraits);

// After a failure: no temporary file is left, but for the previous backup of
// a catalog whose new version stands, which the run could not remove and
// named in its diagnostics.
void expectNoTemporaryLeft(const TempStore& store, const Fixture& fixture, const StoreState& state,
                           const std::string& diagnostics);
void expectNoTemporaryLeft(const TempStore& store, const std::vector<Versions>& versions,
                           const StoreState& state, const std::string& diagnostics);

// ---------------------------------------------------------------------------
// A run in which one call failed.

// The steps of a run, in their order.
enum class Step {
    lock,        // the directory entered and the store locked
    headerRead,  // the header read
    list,        // the catalog list read
    catalog,     // a catalog purged
    headerWrite, // the header written, after the last catalog
    receipt      // the run's receipt written, after the header
};

// What the failing call is to the run, as the matrix that failed it tells.
struct FailingCall {
    Step step = Step::lock;
    std::size_t catalog = 0; // in Step::catalog: which
    std::string path;        // the file it is about, by the name the run gave it
    bool closes = false;     // a close (of a file, a handle, a scan)
    // In a catalog's step: the catalog's status read once more, for its
    // copy to take over; after its new version was flushed.
    bool takesTraits = false;
    bool afterFlush = false;
    bool lockEnd = false;     // the run's last call, which ends the lock failed or not
    bool doneWithout = false; // the system's answer that a thing cannot be done here
                              // (no hard links, no directory sync, no kernel copy),
                              // which the run does without
    bool pause = false;       // a pause between two looks at a file, which a
                              // failure (a signal) only cuts short
};

// How the run is to end.
struct Expected {
    int status = 0;
    std::string out;            // standard output
    bool headerMessage = false; // "Cannot open WARELOT.DAT" on the screen
};

Expected expectedEnd(const FailingCall& call, const Fixture& fixture);

// Checks the store after a run in which one call failed: what must hold
// after any failure (inspectStore), no temporary left (expectNoTemporaryLeft)
// and what the run did: everything, when it ended with status 0; nothing
// before the catalogs; the catalogs before the failing one rewritten, those
// after it untouched, and the header matching exactly those rewritten; or
// every catalog, the header old or new.
void expectStoreAfterAFailure(const TempStore& store, const Fixture& fixture,
                              const FailingCall& call, int status, const std::string& diagnostics,
                              TraitsCheck checkTraits = nullptr);

// The receipt (lotager.rcp) names exactly the catalogs rewritten, in the
// list's order, or says that the run did not finish; there is none where
// nothing was rewritten.
void expectReceiptOf(const TempStore& store, const Fixture& fixture,
                     const std::vector<bool>& rewritten);

// Checks the store of a complete run: every catalog that loses items
// rewritten, nothing left over, and the header lowered for them all.
void expectStoreOfACompleteRun(const TempStore& store, const Fixture& fixture,
                               TraitsCheck checkTraits = nullptr);

} // namespace faultoracle
