#include "store_checks.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace storechecks {

std::string FixtureCatalog::oldContent() const {
    std::string bytes;
    for (const FixtureItem& entry : items) {
        bytes.append(itemRecord(entry.item));
    }
    return bytes;
}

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
    return loweredHeader(std::vector<bool>(catalogs.size(), true));
}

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
std::vector<FixtureItem> keptRun(int records) {
    std::vector<FixtureItem> run;
    for (int i = 0; i < records; ++i) {
        Item item = itemDaysAgo(1 + i % 15);
        item.fill = static_cast<char>('A' + i / 15);
        run.push_back({item, false});
    }
    return run;
}

} // namespace

Fixture faultFixture() {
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
    // alpha and beta start with the long run.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
        std::vector<FixtureItem>& items = fixture.catalogs[i].items;
        std::vector<FixtureItem> run = keptRun(300);
        items.insert(items.begin(), run.begin(), run.end());
    }
    return fixture;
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

StoreState inspectStore(const TempStore& store, const Fixture& fixture, LeftBy leftBy) {
    StoreState state;
    bool laterUntouched = false;
    std::set<std::string> known = {"warelot.dat", "warelot.cat", "lotager.rcp"};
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
                bool asBefore = hasBackup == catalog.hasBackup && backup == catalog.backup;
                if (leftBy == LeftBy::failure) {
                    EXPECT_TRUE(asBefore) << "the backup is not as before the run: "
                                          << (hasBackup ? std::to_string(backup.size()) + " bytes"
                                                        : std::string("none"));
                } else {
                    // Killed while the backup name changed hands: it holds
                    // the old version already, or nothing for a moment; the
                    // previous backup is under a temporary name then.
                    EXPECT_TRUE(asBefore || (hasBackup && backup == oldContent) || !hasBackup)
                        << "a backup of " << backup.size() << " bytes";
                    if (!asBefore && catalog.hasBackup) {
                        EXPECT_TRUE(underATemporaryName(store, catalog.backup))
                            << "the previous backup is lost";
                    }
                }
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
        EXPECT_EQ(state.header.size(), layout::headerSize) << "torn header";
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

void expectNoTemporaryLeft(const TempStore& store, const Fixture& fixture, const StoreState& state,
                           const std::string& err) {
    for (const std::string& name : state.temporaries) {
        bool previous = false;
        for (std::size_t i = 0; i < fixture.catalogs.size(); ++i) {
            const FixtureCatalog& catalog = fixture.catalogs[i];
            previous = previous || (state.rewritten[i] && catalog.hasBackup &&
                                    store.read(name) == catalog.backup);
        }
        EXPECT_TRUE(previous && err.find(name) != std::string::npos) << "left behind: " << name;
    }
}

std::string Call::describe(const Fixture& fixture) const {
    std::string text = kind;
    text.append(" #").append(std::to_string(index)).append(" (").append(path).append(") while ");
    switch (phase) {
    case Phase::headerRead:
        text.append("reading the header");
        break;
    case Phase::list:
        text.append("reading the list");
        break;
    case Phase::catalog:
        text.append("catalog ").append(fixture.catalogs[catalog].name);
        break;
    case Phase::headerWrite:
        text.append("writing the header");
        break;
    case Phase::receipt:
        text.append("writing the receipt");
        break;
    }
    return text;
}

namespace {

bool takesFd(const std::string& kind) {
    return kind == "read" || kind == "write" || kind == "fsync" || kind == "dirsync" ||
           kind == "close" || kind == "fchmod" || kind == "copy_file_range";
}

// The number of a "fd=<n>" field; -1 for anything else.
int descriptorIn(const std::string& field) {
    if (field.rfind("fd=", 0) != 0 || field.size() == 3) {
        return -1;
    }
    char* end = nullptr;
    long fd = std::strtol(field.c_str() + 3, &end, 10);
    return *end == '\0' && fd >= 0 && fd <= 65535 ? static_cast<int>(fd) : -1;
}

} // namespace

namespace {

// The header is written after the last catalog: its replacement starts (at
// the latest) with the scan for a free temporary name (an opendir) and ends
// with the rename of that temporary to warelot.dat. The line of that scan, or
// npos.
std::size_t headerWriteStart(const std::string& log) {
    std::size_t start = std::string::npos;
    std::size_t lastScan = std::string::npos;
    std::istringstream lines(log);
    std::string line;
    for (std::size_t number = 0; std::getline(lines, line); ++number) {
        std::istringstream fields(line);
        std::string kind;
        std::string index;
        std::string from;
        std::string to;
        fields >> kind >> index >> from >> to;
        if (kind == "opendir") {
            lastScan = number;
        } else if (kind == "rename" && to == "warelot.dat") {
            start = lastScan;
        }
    }
    return start;
}

} // namespace

std::vector<Call> parseCallLog(const std::string& log, const Fixture& fixture) {
    std::vector<Call> calls;
    const std::size_t headerStart = headerWriteStart(log);
    // The files open at this point of the run, by the descriptor that their
    // open returned (which the log gives).
    std::map<int, std::string> open;
    Phase phase = Phase::headerRead;
    std::size_t catalog = 0;
    bool catalogsDone = fixture.catalogs.empty();
    bool afterHeader = false;
    std::istringstream lines(log);
    std::string line;
    for (std::size_t number = 0; std::getline(lines, line); ++number) {
        std::istringstream fields(line);
        Call call;
        std::string detail;
        std::string more;
        fields >> call.kind >> call.index >> detail >> more;
        if (number == headerStart) {
            phase = Phase::headerWrite;
            catalogsDone = true;
        }
        // The receipt is written after the header (and its directory's
        // sync): it starts with the scan for its name.
        if (phase == Phase::headerWrite && call.kind == "rename" && more == "warelot.dat") {
            afterHeader = true;
        } else if (afterHeader && call.kind == "opendir") {
            phase = Phase::receipt;
        }
        if (call.kind == "open") {
            if (detail == "warelot.cat") {
                phase = Phase::list;
            } else if (detail == "warelot.dat" && phase != Phase::headerRead) {
                // The header's write takes the old header's status first.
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
            int fd = descriptorIn(more);
            EXPECT_TRUE(more.rfind("fd=", 0) == 0) << "an open without its descriptor: " << line;
            if (fd >= 0) {
                EXPECT_EQ(open.count(fd), 0U) << "a descriptor given twice: " << line;
                open[fd] = detail;
            }
            call.path = detail;
        } else if (takesFd(call.kind)) {
            int fd = descriptorIn(detail);
            auto file = open.find(fd);
            if (file == open.end()) {
                ADD_FAILURE() << "a call on a descriptor that no open gave: " << line;
            } else {
                call.path = file->second;
                if (call.kind == "close") {
                    open.erase(file);
                }
            }
        } else {
            call.path = detail;
            if (!more.empty()) {
                call.path.append(" -> ").append(more);
            }
        }
        call.phase = phase;
        call.catalog = catalog;
        calls.push_back(call);
    }
    // A directory scan looks up the file that the next call is about: it
    // belongs to that call's phase, and is about the file that call opens.
    for (std::size_t i = calls.size(); i-- > 0;) {
        if (calls[i].kind != "opendir" || i + 1 == calls.size()) {
            continue;
        }
        const Call& next = calls[i + 1];
        calls[i].phase = next.phase;
        calls[i].catalog = next.catalog;
        if (next.kind == "open" || next.kind == "opendir") {
            calls[i].path = next.path;
        }
    }
    return calls;
}

void FaultStoreTest::SetUpTestSuite() {
    if (!faultInjectorBuilt() || testedBuild() == ProgramBuild::windows) {
        return; // each test says so in its SetUp
    }
    const char* onXfs = std::getenv("LOTAGER_TEST_ON_XFS");
    if (onXfs != nullptr && std::strcmp(onXfs, "1") == 0) {
        xfs_ = new ScratchXfs();
        if (!xfs_->mounted()) {
            return; // each test says why in its SetUp
        }
        xfs_->takeTemporaryDirectories();
    }
    fixture_ = new Fixture(faultFixture());
    TempStore store;
    TempStore logs;
    fixture_->plant(store);
    RunOptions options;
    options.preload = faultInjectPreload();
    options.environment = {"FAULTINJECT_LOG=" + logs.file("calls.log")};
    RunResult run = runProgram(store.path(), {"30"}, options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    calls_ = new std::vector<Call>(parseCallLog(logs.read("calls.log"), *fixture_));
}

void FaultStoreTest::TearDownTestSuite() {
    delete fixture_;
    delete calls_;
    fixture_ = nullptr;
    calls_ = nullptr;
    delete xfs_;
    xfs_ = nullptr;
}

void FaultStoreTest::SetUp() {
    if (!requireLinuxProgram(linuxOnly::injector)) {
        return;
    }
    if (!requireTool("the fault injector is not built here: file calls cannot be faulted",
                     faultInjectorBuilt())) {
        return;
    }
    if (xfs_ != nullptr && !requireTool(xfs_->reason(), xfs_->mounted())) {
        return;
    }
    ASSERT_NE(fixture_, nullptr);
    ASSERT_NE(calls_, nullptr) << "the run without faults failed";
}

} // namespace storechecks
