// The store of the in-process fault matrices, the POSIX and the Windows one
// alike: four catalogs whose every item's fate is known, and the check of
// what must hold after any failure of a run of them.
#pragma once

#include "run/locked_run.h"
#include "run/options.h"
#include "run/program.h"
#include "store/receipt.h"
#include "test_clock.h"

#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace faultstore {

// An item of 1 January 1993 (old: with the day count 30 on 1 January 1994
// it goes) or of 31 December 1993 (it stays).
struct Item {
    bool old;
    int pack, sold, permanent;
    char fill; // tells the records apart

    bool removed() const { return old && permanent == 0; }
    std::string bytes() const {
        return itemRecord({.month = old ? 1 : 12,
                           .day = old ? 1 : 31,
                           .year = 93,
                           .pack = pack,
                           .sold = sold,
                           .permanent = permanent,
                           .fill = fill});
    }
};

struct Catalog {
    std::string name;
    std::vector<Item> items;
    std::string backup; // an earlier backup; empty: none

    std::string oldContent() const {
        std::string content;
        for (const Item& item : items) {
            content += item.bytes();
        }
        return content;
    }
    std::string newContent() const {
        std::string content;
        for (const Item& item : items) {
            content += item.removed() ? "" : item.bytes();
        }
        return content;
    }
    bool losesItems() const { return oldContent() != newContent(); }
};

inline const std::vector<Catalog> catalogs = {
    // Loses two items, has no backup yet.
    {"alpha", {{true, 1, 0, 0, 'a'}, {false, 0, 0, 0, 'b'}, {true, 0, 1, 0, 'c'}}, ""},
    // Loses nothing; its earlier backup must stay as it is.
    {"beta", {{false, 1, 0, 0, 'd'}, {false, 0, 1, 0, 'e'}}, Item{true, 0, 0, 0, 'f'}.bytes()},
    // Loses one item; its earlier backup gives way to the old version. Each
    // system gives it traits of its own that every version must keep.
    {"gamma",
     {{true, 0, 0, 1, 'g'}, {true, 0, 0, 0, 'h'}, {false, 0, 0, 0, 'i'}},
     Item{true, 0, 0, 0, 'j'}.bytes()},
    // Loses one item with both marks.
    {"delta", {{true, 1, 1, 0, 'k'}, {false, 1, 1, 0, 'l'}}, ""},
};

inline const std::string oldHeader = storeHeader(11, 3, 3);

// The header lowered for the catalogs whose new version stands.
inline std::string loweredHeader(const std::vector<bool>& rewritten) {
    int items = 11;
    int sold = 3;
    int pack = 3;
    for (std::size_t i = 0; i < catalogs.size(); ++i) {
        for (const Item& item : catalogs[i].items) {
            if (rewritten[i] && item.removed()) {
                --items;
                sold -= item.sold != 0 ? 1 : 0;
                pack -= item.pack != 0 ? 1 : 0;
            }
        }
    }
    return storeHeader(items, sold, pack);
}

// Which catalogs a complete run rewrites: those that lose items.
inline std::vector<bool> catalogsThatLoseItems() {
    std::vector<bool> losing;
    for (const Catalog& catalog : catalogs) {
        losing.push_back(catalog.losesItems());
    }
    return losing;
}

// The receipt names exactly the catalogs rewritten, or says that the run
// did not finish; none where nothing was rewritten.
inline void expectReceiptOf(const std::vector<bool>& rewritten) {
    std::optional<std::string> image = readFile("lotager.rcp");
    bool any = false;
    for (bool one : rewritten) {
        any = any || one;
    }
    if (!image) {
        EXPECT_FALSE(any) << "catalogs rewritten without a receipt";
        return;
    }
    Receipt receipt;
    ASSERT_EQ(decodeReceipt(reinterpret_cast<const unsigned char*>(image->data()), image->size(),
                            receipt),
              ReceiptDecoding::ok);
    if (receipt.state == ReceiptState::inProgress) {
        return; // the run could not say what it did: --undo refuses it
    }
    std::vector<std::string> named;
    for (int i = 0; i < receipt.count; ++i) {
        named.emplace_back(receipt.entries[i].file);
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < catalogs.size(); ++i) {
        if (rewritten[i]) {
            expected.push_back(catalogs[i].name + ".cat");
        }
    }
    EXPECT_EQ(named, expected) << "the receipt names other catalogs than those rewritten";
}

// What a system checks of gamma's own traits after the run (its new
// version's, and its backup's where the new version stands); null: none.
using TraitsCheck = void (*)(const std::string& catalogName, const std::string& backupName,
                             bool isNew);

// Checks what must hold after any failure and returns which catalogs that
// lose items stand rewritten: each catalog holds its complete old or new
// version; a new version has the complete old one as its backup; a catalog
// that holds its old version has its backup exactly as before the run (none
// if it had none). No temporary file is left, but for the previous backup of
// a catalog whose new version stands, when the run could not remove it and
// said so in its diagnostics.
inline std::vector<bool> inspectFaultStore(const std::string& diagnostics,
                                           TraitsCheck checkTraits) {
    std::vector<bool> rewritten;
    std::set<std::string> known = {"warelot.dat", "warelot.cat", "lotager.rcp"};
    std::set<std::string> previousOfRewritten;
    bool laterUntouched = false;
    for (const Catalog& catalog : catalogs) {
        SCOPED_TRACE("catalog " + catalog.name);
        std::string catalogName = catalog.name + ".cat";
        std::string backupName = catalog.name + ".bak";
        known.insert(catalogName);
        known.insert(backupName);
        std::string content = readFile(catalogName).value_or("");
        bool hasBackup = pathExists(backupName);
        std::string backup = readFile(backupName).value_or("");
        bool isNew = catalog.losesItems() && content == catalog.newContent();
        if (isNew) {
            EXPECT_EQ(backup, catalog.oldContent()) << "a new version without its old as backup";
            if (!catalog.backup.empty()) {
                previousOfRewritten.insert(catalog.backup);
            }
        } else if (content == catalog.oldContent()) {
            EXPECT_EQ(hasBackup, !catalog.backup.empty()) << "the backup came or went";
            EXPECT_EQ(backup, catalog.backup) << "the previous backup was not kept whole";
        } else {
            ADD_FAILURE() << "holds neither version (" << content.size() << " bytes)";
        }
        if (checkTraits != nullptr && catalog.name == "gamma") {
            checkTraits(catalogName, backupName, isNew);
        }
        if (catalog.losesItems()) {
            EXPECT_FALSE(isNew && laterUntouched) << "rewritten after one that was not";
            laterUntouched = laterUntouched || !isNew;
        }
        rewritten.push_back(isNew);
    }
    expectReceiptOf(rewritten);
    for (const std::string& name : directoryNames(".")) {
        if (isTemporaryName(name)) {
            bool named = diagnostics.find(name) != std::string::npos;
            bool previous = previousOfRewritten.count(readFile(name).value_or("")) == 1;
            EXPECT_TRUE(named && previous) << "left behind: " << name;
        } else {
            EXPECT_EQ(known.count(name), 1U) << "stray file " << name;
        }
    }
    return rewritten;
}

// Checks the store of a complete run: every catalog that loses items
// rewritten, and the header lowered for them all.
inline void expectStoreOfACompleteRun(TraitsCheck checkTraits) {
    std::vector<bool> all = catalogsThatLoseItems();
    EXPECT_EQ(inspectFaultStore("", checkTraits), all);
    EXPECT_EQ(readFile("warelot.dat").value_or(""), loweredHeader(all));
}

// How a whole run of the store ended.
struct RunEnd {
    int status;
    std::string out;         // standard output
    std::string screen;      // the headless console's screen
    std::string diagnostics; // what it would write to standard error
    bool streamsClosed;      // neither of the program's streams is left open
};

// A whole run of the store in the current directory, as "lotager -C . 30"
// (the directory entered, the store locked) on a headless console, on the
// clock of the in-process runs; Capture takes its standard output while it
// lasts, as each system's test does it.
template <typename Capture> RunEnd runWholeStore(Program& program, bool undo = false) {
    program.header = StoreHeader{};
    program.catalogs = CatalogTable{};
    program.expiry = ExpiryCache{};
    program.expiry.clock = inNineteenNinetyFour;
    program.stop = nullptr;
    consoleStartHeadless(program.console);
    char directory[] = "-C";
    char here[] = ".";
    char days[] = "30";
    char undoOption[] = "--undo";
    char* arguments[] = {directory, here, undo ? undoOption : days};
    Options options = parseOptions(3, arguments);
    Capture output;
    int status = runLocked(program, options);
    static char screen[screenRows * (screenColumns * 3 + 1)];
    std::size_t length = screenText(program.console, screen, sizeof screen);
    std::string diagnostics(program.diagnostics.text, program.diagnostics.used);
    program.diagnostics = Diagnostics{};
    return {status, output.text(), std::string(screen, length), diagnostics,
            !isOpen(program.input) && !isOpen(program.output)};
}

// Checks the store after an undo of a complete purge in which one call
// failed: each catalog that lost items holds its old version with the new
// one as its backup (undone), or is as the purge left it, its old version
// the backup (refused, failed, or not reached); those undone come first; no
// temporary is left but the previous backup of a catalog undone (which its
// catalog holds again) when the run named it; the header matches the
// catalogs undone, or with a failure of its own the purge's; the receipt
// names the catalogs undone, or says that the undo did not finish, or,
// with none undone, is still the purge's. A complete run undid them all.
inline void expectStoreAfterAFailedUndo(const RunEnd& end) {
    std::vector<bool> undone;
    bool laterKept = false;
    std::set<std::string> known = {"warelot.dat", "warelot.cat", "lotager.rcp"};
    for (const Catalog& catalog : catalogs) {
        SCOPED_TRACE("catalog " + catalog.name);
        known.insert(catalog.name + ".cat");
        known.insert(catalog.name + ".bak");
        std::string content = readFile(catalog.name + ".cat").value_or("");
        std::optional<std::string> backup = readFile(catalog.name + ".bak");
        if (!catalog.losesItems()) {
            EXPECT_EQ(content, catalog.oldContent());
            EXPECT_EQ(backup.value_or(""), catalog.backup);
            undone.push_back(false);
            continue;
        }
        bool isUndone = content == catalog.oldContent();
        if (isUndone) {
            EXPECT_EQ(backup.value_or(""), catalog.newContent()) << "undone without its backup";
            EXPECT_FALSE(laterKept) << "undone after one that was not";
        } else {
            EXPECT_EQ(content, catalog.newContent()) << "holds neither version";
            EXPECT_EQ(backup.value_or(""), catalog.oldContent()) << "the purge's backup is lost";
            laterKept = true;
        }
        undone.push_back(isUndone);
    }
    bool any = false;
    bool all = true;
    std::vector<bool> purged;
    for (std::size_t i = 0; i < catalogs.size(); ++i) {
        any = any || undone[i];
        all = all && (undone[i] || !catalogs[i].losesItems());
        purged.push_back(catalogs[i].losesItems() && !undone[i]);
    }
    std::string header = readFile("warelot.dat").value_or("");
    bool headerFollows = header == loweredHeader(purged);
    EXPECT_TRUE(headerFollows ||
                (end.status != 0 && header == loweredHeader(catalogsThatLoseItems())))
        << "a header that matches neither the catalogs nor the purge";
    if (end.status == 0) {
        EXPECT_TRUE(all) << "a complete undo that left catalogs purged";
        EXPECT_EQ(header, oldHeader);
    }
    Receipt receipt;
    std::string image = readFile("lotager.rcp").value_or("");
    ASSERT_EQ(
        decodeReceipt(reinterpret_cast<const unsigned char*>(image.data()), image.size(), receipt),
        ReceiptDecoding::ok);
    if (receipt.state != ReceiptState::inProgress) {
        EXPECT_EQ(receipt.run, any ? ReceiptRun::undo : ReceiptRun::purge);
        std::vector<std::string> named;
        for (int i = 0; i < receipt.count; ++i) {
            named.emplace_back(receipt.entries[i].file);
        }
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < catalogs.size(); ++i) {
            if (any ? undone[i] : catalogs[i].losesItems()) {
                expected.push_back(catalogs[i].name + ".cat");
            }
        }
        EXPECT_EQ(named, expected);
    } else {
        EXPECT_NE(end.status, 0) << "a complete undo whose receipt says it did not finish";
    }
    for (const std::string& name : directoryNames(".")) {
        if (isTemporaryName(name)) {
            bool named = end.diagnostics.find(name) != std::string::npos;
            bool previous = false;
            for (std::size_t i = 0; i < catalogs.size(); ++i) {
                previous = previous || (undone[i] && readFile(name) == catalogs[i].oldContent());
            }
            EXPECT_TRUE(named && previous) << "left behind: " << name;
        } else {
            EXPECT_EQ(known.count(name), 1U) << "stray file " << name;
        }
    }
    if (end.status != 0) {
        EXPECT_FALSE(end.out.empty() && end.diagnostics.empty()) << "a failure that says nothing";
    }
}

// How a run with one failing call is to end.
struct Expected {
    int status = 0;
    std::string out;            // standard output
    bool headerMessage = false; // "Cannot open WARELOT.DAT" on the screen
};

// Checks that the run ended as expected, its streams closed.
inline void expectRunEnded(const RunEnd& end, const Expected& expected) {
    EXPECT_EQ(end.status, expected.status) << end.diagnostics;
    EXPECT_EQ(end.out, expected.out);
    EXPECT_EQ(end.screen.find("Cannot open WARELOT.DAT") != std::string::npos,
              expected.headerMessage)
        << end.screen;
    EXPECT_TRUE(end.streamsClosed);
}

// Where in its run the failing call came.
enum class FailedIn {
    beforeCatalogs, // entering, locking, the header's reading, the list
    catalog,        // the purge of the catalog of that index
    headerWrite,    // the header's writing, after the last catalog
    receipt         // the receipt's writing, after the header's
};

// Checks the store after a run in which one call failed: what must hold
// after any failure (inspectFaultStore), and what the run did: everything,
// when it ended with status 0; nothing before the catalogs; the catalogs
// before the failing one rewritten, those after it untouched, and the header
// matching exactly those rewritten; or every catalog, the header old or new.
inline void expectStoreAfterAFailure(int status, FailedIn where, std::size_t failing,
                                     const std::string& diagnostics, TraitsCheck checkTraits) {
    std::vector<bool> rewritten = inspectFaultStore(diagnostics, checkTraits);
    std::vector<bool> all = catalogsThatLoseItems();
    std::vector<bool> none(catalogs.size(), false);
    std::string header = readFile("warelot.dat").value_or("");
    if (status == 0) {
        EXPECT_EQ(rewritten, all);
        EXPECT_EQ(header, loweredHeader(all));
        return;
    }
    switch (where) {
    case FailedIn::beforeCatalogs:
        EXPECT_EQ(rewritten, none);
        EXPECT_EQ(header, oldHeader);
        return;
    case FailedIn::catalog:
        for (std::size_t i = 0; i < catalogs.size(); ++i) {
            if (i != failing) {
                EXPECT_EQ(rewritten[i], i < failing && all[i]) << catalogs[i].name;
            }
        }
        EXPECT_EQ(header, loweredHeader(rewritten));
        return;
    case FailedIn::headerWrite:
        EXPECT_EQ(rewritten, all);
        EXPECT_TRUE(header == oldHeader || header == loweredHeader(all));
        return;
    case FailedIn::receipt:
        EXPECT_EQ(rewritten, all);
        EXPECT_EQ(header, loweredHeader(all));
        return;
    }
}

} // namespace faultstore
