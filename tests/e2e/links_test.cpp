// Symbolic links among the store's files. A header, list or catalog that is
// a link is refused: the run stops at it as at a file that cannot be opened,
// and changes nothing, the link's target included; a link is no way to make
// a run read or replace a file outside the store. A backup that is a link is
// replaced by the old version, its target untouched.
#include "program.h"
#include "sample_stores.h"
#include "store_layout.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void plantStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(3, 1, 0));
    store.write("warelot.cat", "autos,Cars and Trucks\r\n");
    store.write("autos.cat", purgeableRecords());
}

// Puts a link in the place of a store file: the file moves outside the
// store and the link leads to it there.
void replaceByLink(const TempStore& store, const TempStore& outside, const std::string& name) {
    outside.write(name, store.read(name));
    ASSERT_EQ(unlink(store.file(name).c_str()), 0);
    ASSERT_EQ(symlink(outside.file(name).c_str(), store.file(name).c_str()), 0);
}

TEST(SymbolicLinks, StoreFileThatIsALinkIsRefusedAndNothingChanges) {
    if (!requireLinuxProgram(linuxOnly::symbolicLink)) {
        return;
    }
    struct Case {
        const char* name; // the file that is a link
        std::string out;  // standard output
        std::string err;  // a line that standard error holds
    };
    const Case cases[] = {
        {"warelot.dat", "", "\n     Cannot open WARELOT.DAT\n"},
        {"warelot.cat", "", ""},
        {"autos.cat", "error opening autos.cat\r\n", "lotager: autos.cat: is a symbolic link\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore store;
        TempStore outside;
        plantStore(store);
        replaceByLink(store, outside, c.name);
        ageEntries(store.path());
        ageEntries(outside.path());
        Snapshot before = snapshot(store.path());
        Snapshot targets = snapshot(outside.path());

        RunResult run = runProgram(store.path(), {"30"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        if (!c.err.empty()) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find("Cars and Trucks"), std::string::npos) << run.err;
        EXPECT_EQ(snapshot(store.path()), before) << "the store was changed";
        EXPECT_EQ(snapshot(outside.path()), targets) << "the link's target was changed";
    }
}

TEST(SymbolicLinks, LinkedCatalogStopsTheRunThereAndTheCatalogsBeforeItStand) {
    if (!requireLinuxProgram(linuxOnly::symbolicLink)) {
        return;
    }
    TempStore store;
    TempStore outside;
    plantStore(store);
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\n");
    store.write("pcs.cat", purgeableRecords());
    replaceByLink(store, outside, "pcs.cat");
    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "error opening pcs.cat\r\n");
    EXPECT_EQ(splitErrorOutput(run.err).diagnostics,
              std::vector<std::string>{"lotager: pcs.cat: is a symbolic link"})
        << run.err;
    EXPECT_EQ(store.read("autos.cat"), purgedRecords());
    EXPECT_EQ(store.read("autos.bak"), purgeableRecords());
    EXPECT_EQ(outside.read("pcs.cat"), purgeableRecords());
    EXPECT_EQ(store.names(), (std::vector<std::string>{"autos.bak", "autos.cat", "lotager.rcp",
                                                       "pcs.cat", "warelot.cat", "warelot.dat"}));
}

TEST(SymbolicLinks, BackupThatIsALinkIsReplacedAndItsTargetUntouched) {
    if (!requireLinuxProgram(linuxOnly::symbolicLink)) {
        return;
    }
    for (const char* target : {"an earlier backup", ""}) {
        SCOPED_TRACE(*target == '\0' ? "a link that leads nowhere" : "a link to a file");
        TempStore store;
        TempStore outside;
        plantStore(store);
        if (*target != '\0') {
            outside.write("autos.bak", target);
        }
        ASSERT_EQ(symlink(outside.file("autos.bak").c_str(), store.file("autos.bak").c_str()), 0);
        RunResult run = runProgram(store.path(), {"30"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(store.read("autos.cat"), purgedRecords());
        struct stat status {};
        ASSERT_EQ(lstat(store.file("autos.bak").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << "the backup is still a link";
        EXPECT_EQ(store.read("autos.bak"), purgeableRecords());
        if (*target != '\0') {
            EXPECT_EQ(outside.read("autos.bak"), target);
        } else {
            EXPECT_FALSE(outside.exists("autos.bak"));
        }
    }
}

} // namespace
