// Hostile and broken input: list names that try to leave the store's
// directory, planted temporary files and links, escape sequences in titles,
// special files in the place of the store's files, and records whose dates
// and marks sit at the limits of their 16 bits.
#include "program.h"
#include "pseudo_terminal.h"
#include "store_layout.h"
#include "temp_store.h"
#include "text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Every entry of a directory with what it is: content for a file, target
// for a link, a mark for anything else.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& [name, entry] : snapshot(dir)) {
        std::string& text = entries[name];
        if (entry.type == S_IFLNK) {
            text.append("link to ").append(entry.bytes);
        } else if (entry.type == S_IFREG) {
            text.append("file ").append(entry.bytes);
        } else {
            text.append("special ").append(std::to_string(entry.type));
        }
    }
    return entries;
}

// The store lives one level down, so that a name with ".." has somewhere
// to go.
struct NestedStore {
    TempStore outer;
    std::string dir = outer.file("store");
    NestedStore() { EXPECT_EQ(mkdir(dir.c_str(), 0700), 0); }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        EXPECT_TRUE(writeFile(file(name), bytes)) << name;
    }
};

TEST(HostileInput, ListNamesThatLeaveTheDirectoryAreRefusedBeforeAnyFileIsTouched) {
    const std::string oldItems = itemRecord(itemDaysAgo(40)) + itemRecord(itemDaysAgo(2));
    // Each name, and where a file of its own waits for it (in the store's
    // directory, or one level up) to show that it is never opened.
    struct Case {
        const char* name;
        const char* plantedInStore;
        const char* plantedOutside;
    };
    const Case cases[] = {
        {"../x", nullptr, "x.cat"},
        {"/tmp/x", nullptr, nullptr},
        {"a\\x", "a\\x.cat", nullptr},
        {"c:x", "c:x.cat", nullptr},
        {"..", nullptr, ".cat"},
        {"x/../y", nullptr, nullptr},
        // The list's own name: its lines would be copied as records.
        {"WareLot", nullptr, nullptr},
    };
    for (const Case& hostile : cases) {
        SCOPED_TRACE(std::string("list name ") + hostile.name);
        NestedStore store;
        store.write("warelot.dat", storeHeader(4, 0, 0));
        // A good catalog comes first: the list is refused as a whole, before
        // it is touched.
        store.write("warelot.cat", std::string("good,Good\r\n") + hostile.name + ",Hostile\r\n");
        store.write("good.cat", oldItems);
        if (hostile.plantedInStore != nullptr) {
            store.write(hostile.plantedInStore, oldItems);
        }
        if (hostile.plantedOutside != nullptr) {
            store.outer.write(hostile.plantedOutside, oldItems);
        }
        auto insideBefore = contents(store.dir);
        auto outsideBefore = contents(store.outer.path());

        RunResult run = runProgram(store.dir, {"30"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "") << "the name reached a file operation";
        EXPECT_EQ(contents(store.dir), insideBefore);
        EXPECT_EQ(contents(store.outer.path()), outsideBefore);
    }
}

TEST(HostileInput, PlantedTemporaryFilesAreNeverFollowedOrOverwritten) {
    // What is planted in the store (and outside it, where a link leads) and
    // which temporary name the run must take.
    struct Plant {
        const char* name;
        const char* linkTarget; // nullptr: a regular file
    };
    struct Case {
        const char* what;
        std::vector<Plant> plants;
        const char* outsideFile; // created outside the store when not null
        const char* takes;
    };
    const std::vector<Case> cases = {
        {"a file", {{"TMP1.$$$", nullptr}}, nullptr, "TMP2.$$$"},
        {"a file in lower case", {{"tmp1.$$$", nullptr}}, nullptr, "TMP2.$$$"},
        {"a link to a file elsewhere", {{"TMP1.$$$", "../elsewhere"}}, "elsewhere", "TMP2.$$$"},
        {"a link to nothing", {{"TMP1.$$$", "../nothing"}}, nullptr, "TMP2.$$$"},
        {"a file and a link",
         {{"TMP1.$$$", nullptr}, {"TMP2.$$$", "../elsewhere"}},
         "elsewhere",
         "TMP3.$$$"},
    };
    for (const Case& planted : cases) {
        SCOPED_TRACE(std::string("planted ") + planted.what);
        NestedStore store;
        const std::string kept = itemRecord(itemDaysAgo(1));
        const std::string catalog = itemRecord(itemDaysAgo(40)) + kept;
        store.write("warelot.dat", storeHeader(2, 0, 0));
        store.write("warelot.cat", "autos,Cars\r\n");
        store.write("autos.cat", catalog);
        for (const Plant& plant : planted.plants) {
            if (plant.linkTarget == nullptr) {
                store.write(plant.name, "planted, never to be touched\n");
            } else {
                ASSERT_EQ(symlink(plant.linkTarget, store.file(plant.name).c_str()), 0);
            }
        }
        if (planted.outsideFile != nullptr) {
            store.outer.write(planted.outsideFile, "someone else's file\n");
        }
        auto outsideBefore = contents(store.outer.path());
        auto insideBefore = contents(store.dir);

        if (!requireFaultInjector("the files opened are not seen")) {
            return;
        }
        TempStore logs;
        RunOptions options;
        options.preload = faultInjectPreload();
        options.environment = {"FAULTINJECT_LOG=" + logs.file("calls.log")};
        RunResult run = runProgram(store.dir, {"30"}, options);
        EXPECT_EQ(run.status, 0) << run.out;
        std::string log = logs.read("calls.log");
        // The first temporary file that the run opens.
        std::string taken;
        for (const std::string& line : splitLines(log)) {
            if (!taken.empty()) {
                break;
            }
            std::istringstream fields(line);
            std::string kind;
            std::string index;
            std::string path;
            fields >> kind >> index >> path;
            if (kind == "open" && isTemporaryName(path)) {
                taken = path;
            }
        }
        EXPECT_EQ(taken, planted.takes) << log;
        for (const Plant& plant : planted.plants) {
            EXPECT_EQ(log.find(std::string(" ") + plant.name), std::string::npos)
                << plant.name << " was opened or renamed";
        }

        auto insideAfter = contents(store.dir);
        for (const Plant& plant : planted.plants) {
            EXPECT_EQ(insideAfter[plant.name], insideBefore[plant.name]) << plant.name;
        }
        EXPECT_EQ(insideAfter["autos.cat"], "file " + kept);
        EXPECT_EQ(insideAfter["autos.bak"], "file " + catalog);
        EXPECT_EQ(insideAfter.count("lotager.rcp"), 1U) << "the run's receipt";
        EXPECT_EQ(insideAfter.size(), 5 + planted.plants.size()) << "a temporary file was left";
        EXPECT_EQ(contents(store.outer.path()), outsideBefore) << "a link was followed";
    }
}

// ECMA-48 sequences in a title (erase display, set window title with a
// bell, reset, an 8-bit CSI, a device status request that would make the
// terminal type an answer).
const std::string hostileTitle = "\x1b[2J\x1b]0;x\a\x1b"
                                 "c\x9b"
                                 "31m\x1b[6n";
const std::string titleGlyphs = "\u2190[2J\u2190]0;x\u2190c\u00a231m\u2190[6n";

TEST(HostileInput, EscapeSequencesInATitleShowAsGlyphsOnTheHeadlessScreen) {
    TempStore store;
    store.write("warelot.dat", storeHeader(1, 0, 0));
    store.write("warelot.cat", "autos," + hostileTitle + "\r\n");
    store.write("autos.cat", itemRecord(itemDaysAgo(1)));
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "an escape byte reached the screen";
    EXPECT_EQ(run.err.find('\a'), std::string::npos);
    EXPECT_NE(run.err.find(titleGlyphs), std::string::npos) << run.err;
}

// The bytes of a title on which the console acts: a backspace moves the
// cursor back over what the title wrote, the bell leaves it (the headless
// screen has no bell); the text mode of the list leaves no CR or LF.
TEST(HostileInput, BackspaceAndBellInATitleActOnTheCursor) {
    TempStore store;
    store.write("warelot.dat", storeHeader(1, 0, 0));
    store.write("warelot.cat", "autos,Cars\b\bts\a!\r\n");
    store.write("autos.cat", itemRecord(itemDaysAgo(1)));
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("                Cats!   "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\a'), std::string::npos);
    EXPECT_EQ(run.err.find('\b'), std::string::npos);
}

// Whether every escape in the stream starts one of the console's own
// sequences: cursor position, erase display, colour, scrolling region,
// index.
bool onlyOwnSequences(const std::string& stream, std::string& offending) {
    for (std::size_t at = stream.find('\x1b'); at != std::string::npos;
         at = stream.find('\x1b', at + 1)) {
        std::size_t next = at + 1;
        bool own = false;
        if (next < stream.size() && stream[next] == 'D') {
            own = true;
        } else if (next < stream.size() && stream[next] == '[') {
            ++next;
            while (next < stream.size() &&
                   ((stream[next] >= '0' && stream[next] <= '9') || stream[next] == ';')) {
                ++next;
            }
            own = next < stream.size() && (stream[next] == 'H' || stream[next] == 'J' ||
                                           stream[next] == 'm' || stream[next] == 'r');
        }
        if (!own) {
            offending = stream.substr(at, 8);
            return false;
        }
    }
    return true;
}

TEST(HostileInput, EscapeSequencesInATitleReachATerminalAsGlyphsOnly) {
    if (!requireLinuxProgram(linuxOnly::terminal)) {
        return;
    }
    TempStore store;
    store.write("warelot.dat", storeHeader(1, 0, 0));
    store.write("warelot.cat", "autos," + hostileTitle + "\r\n");
    store.write("autos.cat", itemRecord(itemDaysAgo(1)));

    // A session whose controlling terminal is a pseudo-terminal, in a
    // UTF-8 locale.
    Command command;
    command.program = lotagerPath();
    command.arguments = {"30"};
    inUtf8Locale(command);
    command.directory = store.path();
    asColourTerminal(command);
    TerminalRun run = runOnPseudoTerminal(command);
    EXPECT_EQ(run.status, 0);
    const std::string& stream = run.terminal;
    ASSERT_NE(stream.find("Warelot Item Age Utility"), std::string::npos)
        << "the report did not reach the terminal: " << testing::PrintToString(stream);
    std::string offending;
    EXPECT_TRUE(onlyOwnSequences(stream, offending))
        << "a sequence that is not the console's own: " << testing::PrintToString(offending);
    EXPECT_NE(stream.find("\u2190[2J\u2190]0;x"), std::string::npos)
        << testing::PrintToString(stream);
    EXPECT_EQ(stream.find("\x1b[6n"), std::string::npos);
    EXPECT_NE(stream.find('\a'), std::string::npos) << "the title's bell is the terminal's";
}

TEST(HostileInput, SpecialFilesInTheStoresPlaceGetTheirErrorWithoutHanging) {
    enum class Kind { directory, fifo, linkLoop };
    struct Case {
        const char* file;
        Kind kind;
    };
    const char* kindNames[] = {"a directory", "a FIFO", "a symbolic link loop"};
    const Case cases[] = {
        {"beta.cat", Kind::directory},    {"beta.cat", Kind::fifo},
        {"beta.cat", Kind::linkLoop},     {"warelot.dat", Kind::directory},
        {"warelot.dat", Kind::fifo},      {"warelot.dat", Kind::linkLoop},
        {"warelot.cat", Kind::directory}, {"warelot.cat", Kind::fifo},
        {"warelot.cat", Kind::linkLoop},
    };
    const std::string alpha = itemRecord(itemDaysAgo(40)) + itemRecord(itemDaysAgo(3));
    for (const Case& special : cases) {
        const std::string file = special.file;
        SCOPED_TRACE(file + " is " + kindNames[static_cast<int>(special.kind)]);
        TempStore store;
        if (file != "warelot.dat") {
            store.write("warelot.dat", storeHeader(3, 0, 0));
        }
        if (file != "warelot.cat") {
            store.write("warelot.cat", "alpha,Alpha\r\nbeta,Beta\r\n");
        }
        store.write("alpha.cat", alpha);
        std::string path = store.file(file);
        switch (special.kind) {
        case Kind::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case Kind::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::linkLoop:
            ASSERT_EQ(symlink(special.file, path.c_str()), 0);
            break;
        }

        StartedRun started = startProgram(store.path(), {"30"});
        RunResult run = finishRun(started, 20);
        ASSERT_FALSE(run.timedOut) << "the run hung";
        EXPECT_EQ(run.status, 1);
        if (file == "beta.cat") {
            // The catalogs before it stand rewritten and are counted.
            EXPECT_EQ(run.out, "error opening beta.cat\r\n");
            EXPECT_EQ(store.read("alpha.cat"), alpha.substr(layout::recordSize));
            EXPECT_EQ(store.read("alpha.bak"), alpha);
            EXPECT_EQ(store.read("warelot.dat"), storeHeader(2, 0, 0));
        } else {
            EXPECT_EQ(run.out, "");
            if (file == "warelot.dat") {
                EXPECT_NE(run.err.find("Cannot open WARELOT.DAT"), std::string::npos) << run.err;
            } else {
                EXPECT_EQ(store.read("warelot.dat"), storeHeader(3, 0, 0));
            }
            EXPECT_EQ(store.read("alpha.cat"), alpha);
            EXPECT_FALSE(store.exists("alpha.bak"));
        }
        EXPECT_TRUE(temporaryNames(store.path()).empty());
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0) << "the special file is gone";
        mode_t type = status.st_mode & S_IFMT;
        EXPECT_EQ(type, special.kind == Kind::directory ? S_IFDIR
                        : special.kind == Kind::fifo    ? S_IFIFO
                                                        : S_IFLNK);
    }
}

// Records that differ only in their date and marks; the rest of each record
// names its place, so that the kept ones can be found again.
struct Limits {
    std::vector<Item> items;
    std::string catalog;
};

Limits limitRecords(const std::vector<Item>& items) {
    return {items, records(items)};
}

// The records of the new catalog, as indexes into the old one; fails if the
// new one is not the old one less some records, in order.
std::vector<bool> keptRecords(const std::string& before, const std::string& after) {
    std::size_t count = before.size() / layout::recordSize;
    std::vector<bool> kept(count, false);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at < after.size(); ++i) {
        if (after.compare(at, layout::recordSize, before, i * layout::recordSize,
                          layout::recordSize) == 0) {
            kept[i] = true;
            at += layout::recordSize;
        }
    }
    EXPECT_EQ(at, after.size()) << "the new catalog is not the old one less some records";
    EXPECT_EQ(after.size() % layout::recordSize, 0U);
    return kept;
}

TEST(HostileInput, DatesAtTheLimitsOfTheirBitsNeverCrashAndOutOfRangeMonthsNeverExpire) {
    const int extremes[] = {-32768, 0, 32767};
    const int months[] = {-32768, 0, 13, 32767, 1, 12};
    std::vector<Item> items;
    char fill = '!';
    for (int permanent : {0, 0x8000}) {
        for (int month : months) {
            for (int day : extremes) {
                for (int year : extremes) {
                    Item item;
                    item.month = month;
                    item.day = day;
                    item.year = year;
                    item.permanent = permanent;
                    item.fill = fill;
                    fill = static_cast<char>(fill == '~' ? '!' : fill + 1);
                    items.push_back(item);
                }
            }
        }
    }
    Item ancient; // 1 January 1900
    ancient.month = 1;
    ancient.day = 1;
    ancient.year = 0;
    Item distant = ancient; // far beyond any clock
    distant.month = 12;
    distant.day = 32767;
    distant.year = 32767;
    items.push_back(ancient);
    items.push_back(distant);
    Limits limits = limitRecords(items);

    for (const char* days : {"30", "1", "32767", "0", "-1", "-32768"}) {
        SCOPED_TRACE(std::string("day count ") + days);
        TempStore store;
        store.write("warelot.dat", storeHeader(static_cast<int>(items.size()), 0, 0));
        store.write("warelot.cat", "limits,Limits\r\n");
        store.write("limits.cat", limits.catalog);
        RunResult run = runProgram(store.path(), {days});
        ASSERT_EQ(run.status, 0) << run.out;
        std::vector<bool> kept = keptRecords(limits.catalog, store.read("limits.cat"));
        int removed = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            SCOPED_TRACE("month " + std::to_string(item.month) + ", day " +
                         std::to_string(item.day) + ", year " + std::to_string(item.year) +
                         ", permanent " + std::to_string(item.permanent));
            removed += kept[i] ? 0 : 1;
            if (item.permanent != 0 || item.month < 1 || item.month > 12 || std::atoi(days) <= 0) {
                EXPECT_TRUE(kept[i]) << "removed";
            }
        }
        if (std::atoi(days) > 0) {
            EXPECT_FALSE(kept[items.size() - 2]) << "1 January 1900 did not expire";
            EXPECT_TRUE(kept[items.size() - 1]) << "the year 34667 expired";
        }
        EXPECT_EQ(headerCounts(store.read("warelot.dat")).items,
                  static_cast<int>(items.size()) - removed);
    }
}

TEST(HostileInput, MarksAtTheLimitsOfTheirBitsCountAsSet) {
    const int values[] = {0, 1, 0x8000, 0xFFFF};
    std::vector<Item> items;
    for (int pack : values) {
        for (int sold : values) {
            for (int permanent : values) {
                Item item = itemDaysAgo(400);
                item.pack = pack;
                item.sold = sold;
                item.permanent = permanent;
                items.push_back(item);
            }
        }
    }
    Limits limits = limitRecords(items);
    // The counters start at the bottom of their range and wrap.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"0", "PACK", "SOLD"}, {"30", "PACK"}, {"0", "SOLD"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        TempStore store;
        store.write("warelot.dat", storeHeader(-32768, -32768, 5));
        store.write("warelot.cat", "marks,Marks\r\n");
        store.write("marks.cat", limits.catalog);
        RunResult run = runProgram(store.path(), arguments);
        ASSERT_EQ(run.status, 0) << run.out;
        bool pack = arguments.back() == "PACK" || arguments.size() == 3;
        bool sold = arguments.back() == "SOLD";
        std::vector<bool> kept = keptRecords(limits.catalog, store.read("marks.cat"));
        int removed = 0;
        int removedPack = 0;
        int removedSold = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            bool goes =
                item.permanent == 0 && ((pack && item.pack != 0) || (sold && item.sold != 0));
            EXPECT_EQ(kept[i], !goes) << "pack " << item.pack << ", sold " << item.sold
                                      << ", permanent " << item.permanent;
            if (!kept[i]) {
                ++removed;
                removedPack += item.pack != 0 ? 1 : 0;
                removedSold += item.sold != 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(store.read("warelot.dat"),
                  storeHeader(-32768 - removed, -32768 - removedSold, 5 - removedPack));
    }
}

} // namespace
