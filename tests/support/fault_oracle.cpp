/*
 * Builds a small store whose catalogs lose a known set of records, and judges what a run with an
 * injected fault left of it. The removed flags of the fixture's items give both the bytes a purge
 * must leave and the counts to take off the header, so the expectations are worked out apart from
 * the program. inspectStore() compares catalogs and backups with their old and new versions and
 * returns a StoreState, which the expect functions check against the failing step. The rewritten
 * vectors are matched to catalogs by index, so they need one entry per catalog, in the same order.
 */
#include "fault_oracle.h"

#include <gtest/gtest.h>

#include <set>

namespace faultoracle {

std::string FixtureCatalog::oldContent() const {
    std::string bytes;
    for (const FixtureItem& entry : items) {
        bytes.append(itemRecord(entry.item));
    }
    return bytes;
}

// Kept records stay in their old order with nothing between them, so a catalog that loses no item
// gives the same bytes as oldContent().
std::string FixtureCatalog::newContent() const {
    std::string bytes;
    for (const FixtureItem& entry : items) {
        if (!entry.removed) {
            bytes.append(itemRecord(entry.item));
        }
    }
    return bytes;
}

int FixtureCatalog::removedItems() const {
    int count = 0;
    for (const FixtureItem& entry : items) {
        count += entry.removed ? 1 : 0;
    }
    return count;
}

// Counts removed items with a nonzero pack mark. An item with both marks counts here and in
// removedSold() too, as the first one of delta does.
int FixtureCatalog::removedPack() const {
    int count = 0;
    for (const FixtureItem& entry : items) {
        count += entry.removed && entry.item.pack != 0 ? 1 : 0;
    }
    return count;
}

int FixtureCatalog::removedSold() const {
    int count = 0;
    for (const FixtureItem& entry : items) {
        count += entry.removed && entry.item.sold != 0 ? 1 : 0;
    }
    return count;
}

// Subtracts from the planted counts instead of counting the items left. With faultFixture() and
// only alpha rewritten, 11 items, 3 sold and 3 pack become 9, 2 and 2. The vector is indexed
// unchecked, so it must cover all catalogs.
std::string Fixture::loweredHeader(const std::vector<bool>& rewritten) const {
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

std::string Fixture::fullyLoweredHeader() const {
    // Marking catalogs that lose nothing does no harm, as they subtract zero. For faultFixture()
    // the result is 7 items, 1 sold and 1 pack.
    return loweredHeader(std::vector<bool>(catalogs.size(), true));
}

// A catalog that loses nothing is expected to be left alone, so faultFixture() gives true, false,
// true, true.
std::vector<bool> Fixture::rewrittenByACompleteRun() const {
    std::vector<bool> rewritten;
    for (const FixtureCatalog& catalog : catalogs) {
        rewritten.push_back(catalog.removedItems() > 0);
    }
    return rewritten;
}

// The list names the catalogs in vector order, for example "alpha,alpha listings". inspectStore()
// relies on that order when it checks that no catalog was rewritten after one that was skipped.
void Fixture::plant(const TempStore& store) const {
    store.write("warelot.dat", header());
    std::string list;
    for (const FixtureCatalog& catalog : catalogs) {
        list.append(catalog.name).append(",").append(catalog.name).append(" listings\r\n");
        store.write(catalog.name + ".cat", catalog.oldContent());
        if (catalog.hasBackup) {
            store.write(catalog.name + ".bak", catalog.backup);
        }
    }
    store.write("warelot.cat", list);
}

namespace {

// A run of kept records, each its own date and fill byte ('A' upward).
std::vector<FixtureItem> keptRunOf(DatedItem dated, int records) {
    std::vector<FixtureItem> run;
    for (int i = 0; i < records; ++i) {
        // The date cycles through 1 to 15 days ago and the fill byte moves on after each cycle:
        // record 14 is 15 days old with 'A', record 15 is 1 day old with 'B'. All stay well under
        // the 30-day limit, so none is marked removed.
        Item item = dated(1 + i % 15);
        item.fill = static_cast<char>('A' + i / 15);
        run.push_back({item, false});
    }
    return run;
}

} // namespace

Fixture faultFixture(DatedItem dated, int keptRun) {
    char fill = 'a';
    // Each call takes the next fill letter, and braced lists are evaluated left to right, so alpha
    // gets a, b, c and the old backup of beta gets f. Lost, swapped or mixed-up records therefore
    // show in the bytes.
    auto entry = [&fill, dated](int daysAgo, int pack, int sold, int permanent) {
        Item item = dated(daysAgo);
        item.pack = pack;
        item.sold = sold;
        item.permanent = permanent;
        item.fill = fill++;
        // Mirrors the purge with a day count of 30: 40 days ago goes, 5 days ago stays, and a
        // permanent item stays whatever its age. Tests that use this fixture must run the program
        // with that same count.
        return FixtureItem{item, daysAgo > 30 && permanent == 0};
    };
    Fixture fixture;
    // These are not tallies of the entries below: those number ten, and the runs add an even
    // number. Since loweredHeader() only subtracts, a program that recounted the items would give
    // a different header.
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
    // alpha and beta start with the long run.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        // The run goes in front, so the records to remove in alpha lie behind it. It changes
        // neither the header counts nor the removed counts, and a keptRun of 0 adds nothing.
        std::vector<FixtureItem>& items = fixture.catalogs[i].items;
        std::vector<FixtureItem> run = keptRunOf(dated, keptRun);
        items.insert(items.begin(), run.begin(), run.end());
    }
    return fixture;
}

std::vector<Versions> purgeVersions(const Fixture& fixture) {
    std::vector<Versions> versions;
    for (const FixtureCatalog& catalog : fixture.catalogs) {
        Versions version;
        version.name = catalog.name;
        version.catalogBefore = catalog.oldContent();
        version.catalogAfter = catalog.newContent();
        version.backupBefore = catalog.hasBackup;
        version.backupBeforeBytes = catalog.backup;
        // A purge that changes a catalog must leave its whole old version as the backup; otherwise
        // the earlier backup, or none, is still expected.
        version.backupAfter = version.changes() ? version.catalogBefore : catalog.backup;
        versions.push_back(version);
    }
    return versions;
}

namespace {

// Whether one of the temporary files holds exactly these bytes.
bool underATemporaryName(const TempStore& store, const std::string& bytes) {
    for (const std::string& name : store.names()) {
        if (isTemporaryName(name) && store.read(name) == bytes) {
            return true;
        }
    }
    return false;
}

} // namespace

StoreState inspectStore(const TempStore& store, const Fixture& fixture, LeftBy leftBy,
                        TraitsCheck checkTraits) {
    return inspectStore(store, purgeVersions(fixture), leftBy, checkTraits);
}

// Uses non-fatal checks throughout, so that one damaged catalog does not hide the state of the
// others. What is wrong after any kind of fault is reported here; what depends on the failing step
// is left to the caller, through the returned state.
StoreState inspectStore(const TempStore& store, const std::vector<Versions>& versions,
                        LeftBy leftBy, TraitsCheck checkTraits) {
    StoreState state;
    bool laterUntouched = false;
    std::set<std::string> known = {"warelot.dat", "warelot.cat", "lotager.rcp"};
    for (const Versions& version : versions) {
        SCOPED_TRACE("catalog " + version.name);
        std::string catalogName = version.name + ".cat";
        std::string backupName = version.name + ".bak";
        known.insert(catalogName);
        known.insert(backupName);
        bool rewritten = false;
        if (!store.exists(catalogName)) {
            ADD_FAILURE() << catalogName << " is gone";
            // Keeps the vector in step with the catalogs, since callers index it by catalog.
            state.rewritten.push_back(false);
            continue;
        }
        std::string content = store.read(catalogName);
        bool hasBackup = store.exists(backupName);
        std::string backup = hasBackup ? store.read(backupName) : "";
        // A missing backup reads as empty bytes, so its existence is compared as well; otherwise
        // an empty backup file would pass for none.
        bool asBefore = hasBackup == version.backupBefore && backup == version.backupBeforeBytes;
        // Must come before the comparisons with the two versions: a catalog that loses nothing has
        // the same bytes in both and would count as rewritten.
        if (!version.changes()) {
            EXPECT_EQ(content, version.catalogBefore) << catalogName << " is torn";
            EXPECT_TRUE(asBefore) << "a backup was touched though nothing went";
        } else if (content == version.catalogAfter) {
            rewritten = true;
            EXPECT_TRUE(hasBackup) << "a new version without its backup";
            EXPECT_EQ(backup, version.backupAfter) << "the backup is not the complete old version";
        } else if (content == version.catalogBefore) {
            // A run that failed but could still clean up must have left the backup as it was. Only
            // a kill may leave it in between.
            if (leftBy == LeftBy::failure) {
                EXPECT_TRUE(asBefore)
                    << "the backup is not as before the run: "
                    << (hasBackup ? std::to_string(backup.size()) + " bytes" : std::string("none"));
            } else {
                // Killed while the backup name changed hands: it holds the
                // old version already, or nothing for a moment; the previous
                // backup is under a temporary name then.
                EXPECT_TRUE(asBefore || (hasBackup && backup == version.backupAfter) || !hasBackup)
                    << "a backup of " << backup.size() << " bytes";
                // If the old backup no longer has its name, its bytes must still be found under a
                // temporary one, so that nothing is lost for good.
                if (!asBefore && version.backupBefore) {
                    EXPECT_TRUE(underATemporaryName(store, version.backupBeforeBytes))
                        << "the previous backup is lost";
                }
            }
        } else {
            ADD_FAILURE() << catalogName << " holds neither version (" << content.size()
                          << " bytes)";
        }
        if (version.changes()) {
            // Catalogs must be rewritten in list order. Once one with something to lose is found
            // in its old version, no later one may be new: gamma rewritten while alpha is not
            // fails here. A catalog like beta, with nothing to lose, does not count.
            EXPECT_FALSE(rewritten && laterUntouched) << "rewritten after a catalog that was not";
            laterUntouched = laterUntouched || !rewritten;
        }
        // Of the fixture's catalogs only gamma both changes and starts with a backup, so the
        // traits of both files can be checked on it.
        if (checkTraits != nullptr && version.name == "gamma") {
            checkTraits(store.file(catalogName), store.file(backupName), rewritten);
        }
        state.rewritten.push_back(rewritten);
    }
    if (!store.exists("warelot.dat")) {
        ADD_FAILURE() << "the header file is gone";
    } else {
        state.header = store.read("warelot.dat");
        EXPECT_EQ(state.header.size(), layout::headerSize) << "torn header";
    }
    // Temporary files are only collected here, because whether they may stay depends on how the
    // run ended. Any other name must belong to the store.
    for (const std::string& name : store.names()) {
        if (isTemporaryName(name)) {
            state.temporaries.push_back(name);
        } else {
            EXPECT_TRUE(known.count(name) == 1) << "stray file " << name;
        }
    }
    return state;
}

void expectNoTemporaryLeft(const TempStore& store, const Fixture& fixture, const StoreState& state,
                           const std::string& diagnostics) {
    expectNoTemporaryLeft(store, purgeVersions(fixture), state, diagnostics);
}

void expectNoTemporaryLeft(const TempStore& store, const std::vector<Versions>& versions,
                           const StoreState& state, const std::string& diagnostics) {
    for (const std::string& name : state.temporaries) {
        bool previous = false;
        for (std::size_t i = 0; i < versions.size(); ++i) {
            // A leftover is excused only when it holds the previous backup of a catalog that was
            // rewritten, and then only if the diagnostics name the file, so that the user can find
            // it.
            previous = previous || (state.rewritten[i] && versions[i].backupBefore &&
                                    store.read(name) == versions[i].backupBeforeBytes);
        }
        EXPECT_TRUE(previous && diagnostics.find(name) != std::string::npos)
            << "left behind: " << name;
    }
}

namespace {

// Whether the call is about its step's own file: the header, the list, the
// catalog (not a temporary, a backup or the directory).
bool aboutItsOwnFile(const FailingCall& call, const Fixture& fixture) {
    switch (call.step) {
    case Step::lock:
    case Step::headerRead:
    case Step::headerWrite:
        return call.path == "warelot.dat";
    case Step::list:
        return call.path == "warelot.cat";
    case Step::receipt:
        return call.path == "lotager.rcp";
    case Step::catalog:
        return call.path == fixture.catalogs[call.catalog].name + ".cat";
    }
    return false;
}

} // namespace

// Gives the exit status and message a failed call should lead to. The order of the tests matters:
// calls the program can do without are settled first, then the lock, and only then the individual
// steps. The empty result stands for a failure that costs the run nothing.
Expected expectedEnd(const FailingCall& call, const Fixture& fixture) {
    bool ownFile = aboutItsOwnFile(call, fixture);
    if (call.doneWithout || call.pause) {
        return {};
    }
    if (call.step == Step::lock) {
        return {1, "", false}; // not entered or not locked: nothing is read, drawn or written
    }
    if (call.lockEnd) {
        return {}; // the lock ends with it, failed or not
    }
    switch (call.step) {
    case Step::lock:
        break;
    case Step::headerRead:
        if (call.closes) {
            return {}; // the header is read by then
        }
        return {1, "", true};
    case Step::list:
        if (call.closes) {
            return {}; // the list is read by then
        }
        return {1, "", false};
    case Step::catalog: {
        std::string name = fixture.catalogs[call.catalog].name + ".cat";
        // Only closing the catalog itself is harmless. Closing its temporary copy can reveal a
        // failed write, so with ownFile false it falls through to the writing error.
        if (ownFile && call.closes) {
            return {}; // the catalog was only read, or only looked at
        }
        // The catalog is found, opened, checked to be a file and read; its
        // status after that is what its copy takes over. Once its copy is
        // flushed, whatever fails fails the writing.
        if (ownFile && !call.takesTraits && !call.afterFlush) {
            // For example, a failed open of gamma.cat gives "error opening gamma.cat", while a
            // failed write to its copy gives "error writing gamma.cat". The message names the
            // catalog in both cases, not the temporary file.
            return {1, "error opening " + name + "\r\n", false};
        }
        return {1, "error writing " + name + "\r\n", false};
    }
    case Step::headerWrite:
        if (ownFile && call.closes) {
            return {}; // the old header was only read, for its status
        }
        return {1, "error writing warelot.dat\r\n", false};
    case Step::receipt:
        if (ownFile && call.closes) {
            return {}; // the receipt before was only read, for its traits
        }
        return {1, "error writing lotager.rcp\r\n", false};
    }
    return {};
}

// Checks first what holds after any failure: whole files, no unexplained leftovers, and a receipt
// that agrees with the catalogs. Then it compares how far the run got with the step that failed.
void expectStoreAfterAFailure(const TempStore& store, const Fixture& fixture,
                              const FailingCall& call, int status, const std::string& diagnostics,
                              TraitsCheck checkTraits) {
    StoreState state = inspectStore(store, fixture, LeftBy::failure, checkTraits);
    expectNoTemporaryLeft(store, fixture, state, diagnostics);
    expectReceiptOf(store, fixture, state.rewritten);
    std::vector<bool> all = fixture.rewrittenByACompleteRun();
    std::vector<bool> none(fixture.catalogs.size(), false);
    // Status 0 means the run got over the failure, so the step no longer matters and the result of
    // a complete run is required.
    if (status == 0) {
        EXPECT_EQ(state.rewritten, all);
        EXPECT_EQ(state.header, fixture.fullyLoweredHeader()) << describeCounts(state.header);
        return;
    }
    switch (call.step) {
    case Step::lock:
    case Step::headerRead:
    case Step::list:
        EXPECT_EQ(state.rewritten, none);
        EXPECT_EQ(state.header, fixture.header()) << describeCounts(state.header);
        return;
    case Step::catalog:
        // The catalogs before the failing one stand rewritten, those after
        // it are untouched, and the header matches exactly those rewritten.
        for (std::size_t i = 0; i < fixture.catalogs.size(); ++i) {
            if (i != call.catalog) {
                // A failure at gamma requires alpha rewritten, and beta and delta not. Gamma
                // itself is left open, since the call may fail before or after its new version
                // takes its name; the header check below uses what was actually found.
                EXPECT_EQ(state.rewritten[i], i < call.catalog && all[i])
                    << fixture.catalogs[i].name;
            }
        }
        EXPECT_EQ(state.header, fixture.loweredHeader(state.rewritten))
            << "header " << describeCounts(state.header) << ", expected "
            << describeCounts(fixture.loweredHeader(state.rewritten));
        return;
    case Step::headerWrite:
        EXPECT_EQ(state.rewritten, all);
        // Either header will do, since the failing call may come before or after the new one is in
        // place, but a mixture of the two will not.
        EXPECT_TRUE(state.header == fixture.header() ||
                    state.header == fixture.fullyLoweredHeader())
            << describeCounts(state.header);
        return;
    case Step::receipt:
        EXPECT_EQ(state.rewritten, all);
        EXPECT_EQ(state.header, fixture.fullyLoweredHeader()) << describeCounts(state.header);
        return;
    }
}

// Compares the names in catalog order, so a complete run must list alpha.cat, gamma.cat and
// delta.cat. No receipt at all is accepted only when nothing was rewritten.
void expectReceiptOf(const TempStore& store, const Fixture& fixture,
                     const std::vector<bool>& rewritten) {
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < fixture.catalogs.size(); ++i) {
        if (rewritten[i]) {
            expected.push_back(fixture.catalogs[i].name + ".cat");
        }
    }
    if (!store.exists("lotager.rcp")) {
        EXPECT_TRUE(expected.empty()) << "catalogs rewritten without a receipt";
        return;
    }
    std::string receipt = store.read("lotager.rcp");
    // Must stop here on a wrong size, as the next line indexes the state byte. The assertion
    // leaves only this function; the caller goes on.
    ASSERT_EQ(receipt.size(), receiptLayout::size) << "a torn receipt";
    if (receipt[receiptLayout::state] == receiptLayout::inProgress) {
        return; // the run could not say what it did: --undo refuses it
    }
    EXPECT_EQ(receiptFiles(receipt), expected)
        << "the receipt names other catalogs than those rewritten";
}

void expectStoreOfACompleteRun(const TempStore& store, const Fixture& fixture,
                               TraitsCheck checkTraits) {
    // LeftBy::failure selects the strict backup rule, with none of the states between that a kill
    // may leave.
    StoreState state = inspectStore(store, fixture, LeftBy::failure, checkTraits);
    EXPECT_EQ(state.rewritten, fixture.rewrittenByACompleteRun());
    expectReceiptOf(store, fixture, state.rewritten);
    // Stricter than expectNoTemporaryLeft(): not even a previous backup may remain. The message is
    // built only when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(state.temporaries.empty()) << "left behind: " << state.temporaries.front();
    EXPECT_EQ(state.header, fixture.fullyLoweredHeader()) << describeCounts(state.header);
}

} // namespace faultoracle
