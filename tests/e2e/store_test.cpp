// Whole runs on the store's files: the header that is missing or cannot be
// read, the empty and the malformed list, and stores whose names are spelled
// in capitals.
#include "program.h"
#include "run/purge_run.h"
#include "store_layout.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const cannotOpen = "\n     Cannot open WARELOT.DAT\n";

// A catalog from which a run with the day count 30 removes two items.
std::string purgeableCatalog() {
    Item oldSold = itemDaysAgo(60);
    oldSold.sold = 1;
    Item oldPacked = itemDaysAgo(45);
    oldPacked.pack = 1;
    oldPacked.fill = 'p';
    Item recent = itemDaysAgo(3);
    recent.fill = 'r';
    return records({oldSold, recent, oldPacked});
}

// The screen of a run that drew the title block and nothing more.
std::string titleBlockOnly(const std::vector<std::string>& arguments) {
    TempStore store;
    store.write("warelot.dat", storeHeader(0, 0, 0));
    store.write("warelot.cat", "");
    RunResult run = runProgram(store.path(), arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("Warelot Item Age Utility"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Catalog"), std::string::npos) << run.err;
    return run.err;
}

struct HeaderCase {
    const char* what;
    void (*make)(const TempStore& store);
};

const HeaderCase unusableHeaders[] = {
    {"missing", [](const TempStore&) {}},
    {"a directory",
     [](const TempStore& store) { fs::create_directory(store.file("warelot.dat")); }},
    {"a FIFO",
     [](const TempStore& store) { ASSERT_EQ(mkfifo(store.file("warelot.dat").c_str(), 0644), 0); }},
    {"a symlink loop",
     [](const TempStore& store) {
         fs::create_symlink("loop", store.file("warelot.dat"));
         fs::create_symlink("warelot.dat", store.file("loop"));
     }},
    {"two spellings, neither exact",
     [](const TempStore& store) {
         store.write("WARELOT.DAT", storeHeader(3, 1, 1));
         store.write("Warelot.Dat", storeHeader(3, 1, 1));
     }},
};

TEST(StoreRun, UnusableHeaderEndsTheRunBeforeAnythingIsDrawn) {
    for (const HeaderCase& c : unusableHeaders) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{}, std::vector<std::string>{"30"}}) {
            TempStore store;
            c.make(store);
            store.write("warelot.cat", "autos,Cars and Trucks\r\n");
            store.write("autos.cat", purgeableCatalog());
            ageEntries(store.path());
            Snapshot before = snapshot(store.path());

            RunResult run = runProgram(store.path(), arguments);
            EXPECT_EQ(run.status, 1) << c.what;
            EXPECT_EQ(splitErrorOutput(run.err).screen, cannotOpen) << c.what;
            EXPECT_EQ(run.out, "") << c.what; // not even the usage text
            EXPECT_EQ(snapshot(store.path()), before) << c.what;
        }
    }
}

TEST(StoreRun, HeaderWithoutReadPermissionIsReportedAsNotOpened) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    TempStore store;
    store.write("warelot.dat", storeHeader(3, 1, 1));
    store.write("warelot.cat", "");
    fs::permissions(store.file("warelot.dat"), fs::perms::owner_write);
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(splitErrorOutput(run.err).screen, cannotOpen);
}

TEST(StoreRun, MissingHeaderMessageIsRedOneRowBelowTheStartingCursor) {
    if (!requireLinuxProgram("it runs the program's own functions in the test process, as this "
                             "build has them; the Windows unit tests run them on Windows")) {
        return;
    }
    TempStore store;
    auto program = std::make_unique<Program>();
    consoleStartHeadless(program->console);
    consoleMoveTo(program->console, 10, 5);
    int status = 0;
    {
        InDirectory inside(store.path());
        ASSERT_TRUE(inside.entered());
        const char* const arguments[] = {"30"};
        status = runPurge(*program, PurgeSettings{}, 1, arguments);
    }

    EXPECT_EQ(status, 1);
    char text[4096];
    std::size_t length = screenText(program->console, text, sizeof text);
    EXPECT_EQ(std::string(text, length), "\n\n\n\n\n     Cannot open WARELOT.DAT\n");
    const std::string message = "Cannot open WARELOT.DAT";
    for (std::size_t i = 0; i < message.size(); ++i) {
        const Cell& cell = program->console.cells[5][5 + i]; // row 6, from column 6
        EXPECT_EQ(cell.character, static_cast<unsigned char>(message[i]));
        EXPECT_EQ(cell.attribute & 0x0F, 4) << "column " << 6 + i;
    }
    EXPECT_EQ(program->console.column, 1);
    EXPECT_EQ(program->console.row, 7);
}

TEST(StoreRun, EmptyListRewritesTheHeaderWithItsOwnBytes) {
    const std::string block = titleBlockOnly({"30"});
    const std::string header = storeHeader(-5, 7, 300);
    struct Case {
        const char* what;
        std::string file;
        std::string expected;
    };
    const Case cases[] = {
        {"94 bytes", header, header},
        {"short", header.substr(0, 5),
         header.substr(0, 5) + std::string(layout::headerSize - 5, '\0')},
        {"long", header + std::string(50, 'z'), header},
    };
    for (const Case& c : cases) {
        TempStore store;
        store.write("warelot.dat", c.file);
        store.write("warelot.cat", "");
        ageEntries(store.path());
        Snapshot before = snapshot(store.path());

        RunResult run = runProgram(store.path(), {"30"});
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, block) << c.what;
        EXPECT_EQ(store.names(), (std::vector<std::string>{"warelot.cat", "warelot.dat"}));
        EXPECT_EQ(store.read("warelot.dat"), c.expected) << c.what;
        EXPECT_NE(snapshot(store.path())["warelot.dat"].modified, before["warelot.dat"].modified)
            << c.what << ": the header is rewritten";
        EXPECT_EQ(snapshot(store.path())["warelot.cat"], before["warelot.cat"]) << c.what;
    }
}

TEST(StoreRun, ListThatIsMalformedOrMissingTouchesNothing) {
    const std::string block = titleBlockOnly({"30"});
    std::string thirty;
    for (int i = 1; i <= 30; ++i) {
        thirty += "autos,Copy " + std::to_string(i) + "\r\n";
    }
    struct Case {
        const char* what;
        void (*make)(const TempStore& store, const std::string& list);
        std::string list;
    };
    auto writeList = [](const TempStore& store, const std::string& list) {
        store.write("warelot.cat", list);
    };
    const Case cases[] = {
        {"an empty line", writeList, "autos,Cars\r\n\r\n"},
        {"a line without comma", writeList, "autos,Cars\r\nautos\r\n"},
        {"a name reaching out of the store", writeList, "autos,Cars\r\n../autos,Up\r\n"},
        {"a name from the root", writeList, "/etc/autos,Root\r\n"},
        {"a name with its extension", writeList, "autos.cat,Cars\r\n"},
        {"a name of 9 characters", writeList, "autoautos,Cars\r\n"},
        {"30 catalogs", writeList, thirty},
        {"no list", [](const TempStore&, const std::string&) {}, ""},
        {"a directory for a list",
         [](const TempStore& store, const std::string&) {
             fs::create_directory(store.file("warelot.cat"));
         },
         ""},
    };
    for (const Case& c : cases) {
        TempStore store;
        store.write("warelot.dat", storeHeader(3, 1, 1));
        store.write("autos.cat", purgeableCatalog());
        c.make(store, c.list);
        ageEntries(store.path());
        Snapshot before = snapshot(store.path());

        RunResult run = runProgram(store.path(), {"30"});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(splitErrorOutput(run.err).screen, block) << c.what;
        EXPECT_EQ(snapshot(store.path()), before) << c.what;
    }
}

// Limits the size of the files that the runs in its lifetime may write
// (the limit passes to the child), so that writing the header fails.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
        // Ignored, the signal turns into a failed write (the disposition
        // also passes to the child).
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(StoreRun, HeaderThatCannotBeWrittenStaysAsItWas) {
    TempStore store;
    store.write("WARELOT.DAT", storeHeader(3, 1, 1));
    store.write("warelot.cat", "");
    ageEntries(store.path());
    Snapshot before = snapshot(store.path());

    RunResult run;
    {
        // Room for the message on standard output, not for the header.
        FileSizeLimit limit(60);
        run = runProgram(store.path(), {"30"});
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "error writing warelot.dat\r\n");
    EXPECT_EQ(snapshot(store.path()), before) << "a temporary file is left or the header changed";
}

TEST(StoreRun, NamesKeepTheirOwnSpelling) {
    struct Case {
        const char* what;
        const char* listName;
        const char* catalog;
        const char* oldBackup; // "" when there is none
        std::vector<std::string> after;
        const char* backup;
    };
    const Case cases[] = {
        {"a first backup is spelled from the list",
         "autos",
         "AUTOS.CAT",
         "",
         {"AUTOS.CAT", "WARELOT.CAT", "WARELOT.DAT", "autos.bak"},
         "autos.bak"},
        {"an existing backup keeps its spelling",
         "autos",
         "AUTOS.CAT",
         "AUTOS.BAK",
         {"AUTOS.BAK", "AUTOS.CAT", "WARELOT.CAT", "WARELOT.DAT"},
         "AUTOS.BAK"},
        {"a list in capitals over a catalog in small letters",
         "AUTOS",
         "autos.cat",
         "",
         {"AUTOS.bak", "WARELOT.CAT", "WARELOT.DAT", "autos.cat"},
         "AUTOS.bak"},
        {"mixed spellings",
         "Autos",
         "aUTOS.cAT",
         "autos.BAK",
         {"WARELOT.CAT", "WARELOT.DAT", "aUTOS.cAT", "autos.BAK"},
         "autos.BAK"},
    };
    for (const Case& c : cases) {
        TempStore store;
        const std::string catalog = purgeableCatalog();
        store.write("WARELOT.DAT", storeHeader(3, 1, 1));
        store.write("WARELOT.CAT", std::string(c.listName) + ",Cars and Trucks\r\n");
        store.write(c.catalog, catalog);
        if (*c.oldBackup != '\0') {
            store.write(c.oldBackup, "a stale backup");
        }

        RunResult run = runProgram(store.path(), {"30"});
        EXPECT_EQ(run.status, 0) << c.what << "\n" << run.out;
        std::vector<std::string> after = c.after;
        after.emplace_back("lotager.rcp"); // the run's receipt
        std::sort(after.begin(), after.end());
        EXPECT_EQ(store.names(), after) << c.what;
        EXPECT_EQ(store.read(c.backup), catalog) << c.what;
        EXPECT_EQ(store.read(c.catalog), catalog.substr(layout::recordSize, layout::recordSize))
            << c.what;
        const std::string header = store.read("WARELOT.DAT");
        ASSERT_EQ(header.size(), layout::headerSize) << c.what;
        EXPECT_EQ(headerCounts(header).items, 1) << c.what;
        EXPECT_EQ(headerCounts(header).sold, 0) << c.what;
        EXPECT_EQ(headerCounts(header).pack, 0) << c.what;
        EXPECT_EQ(header.substr(layout::countersEnd),
                  storeHeader(3, 1, 1).substr(layout::countersEnd))
            << c.what;
        EXPECT_NE(run.err.find("Cars and Trucks"), std::string::npos) << run.err;
    }
}

} // namespace
