// Files that the file system itself keeps from changing (chattr +i, +a):
// a catalog or backup so marked is not replaced, the run says why, and the
// store is left exactly as it was. Setting the flags needs root and a file
// system that has them.
#include "program.h"
#include "sample_stores.h"
#include "store_checks.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

// Sets or clears the file's flags; false when they cannot be set here.
bool setFlags(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return set;
}

TEST(Unchangeable, AFlaggedCatalogOrBackupIsNotReplaced) {
    if (!requireLinuxProgram(linuxOnly::fileFlags)) {
        return;
    }
    struct Case {
        const char* file;
        int flag;
        const char* diagnostic;
    };
    const Case cases[] = {
        {"autos.cat", FS_IMMUTABLE_FL, "lotager: autos.cat: it is immutable or append-only"},
        {"autos.cat", FS_APPEND_FL, "lotager: autos.cat: it is immutable or append-only"},
        {"autos.bak", FS_IMMUTABLE_FL,
         "lotager: autos.cat: cannot be replaced: Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) +
                     (c.flag == FS_APPEND_FL ? " append-only" : " immutable"));
        TempStore store;
        writeOldStore(store);
        if (!canChangeIdentity() || !setFlags(store.file(c.file), c.flag)) {
            GTEST_SKIP() << "file flags cannot be set here (needs root and ext4, XFS or tmpfs)";
        }
        Snapshot before = snapshot(store.path());
        RunResult run = runProgram(store.path(), {"30"});
        Snapshot after = snapshot(store.path());
        setFlags(store.file(c.file), 0);

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "error writing autos.cat\r\n");
        EXPECT_EQ(splitErrorOutput(run.err).diagnostics, std::vector<std::string>{c.diagnostic})
            << run.err;
        EXPECT_EQ(after, before) << "the store changed";
    }
}

// On an append-only store directory files can be made but never removed
// or renamed: no catalog is replaced, and every temporary that the run
// made and could not remove is named with what it holds, so that none is
// taken for one that is safe to delete or left unexplained.
TEST(Unchangeable, EveryTemporaryLeftInAnAppendOnlyDirectoryIsNamed) {
    if (!requireLinuxProgram(linuxOnly::fileFlags)) {
        return;
    }
    for (bool previousBackup : {false, true}) {
        SCOPED_TRACE(previousBackup ? "with a previous backup" : "without a backup");
        TempStore store;
        writeOldStore(store);
        if (!previousBackup) {
            std::remove(store.file("autos.bak").c_str());
        }
        std::string catalog = store.read("autos.cat");
        if (!canChangeIdentity() || !setFlags(store.path(), FS_APPEND_FL)) {
            GTEST_SKIP() << "file flags cannot be set here (needs root and ext4, XFS or tmpfs)";
        }
        RunResult run = runProgram(store.path(), {"30"});
        std::vector<std::string> left = temporaryNames(store.path());
        setFlags(store.path(), 0);

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "error writing autos.cat\r\n");
        EXPECT_EQ(store.read("autos.cat"), catalog);
        EXPECT_FALSE(left.empty()) << "the directory let the temporaries go";
        std::vector<std::string> diagnostics = splitErrorOutput(run.err).diagnostics;
        ASSERT_FALSE(diagnostics.empty());
        // The receipt that says the run is under way cannot take its name
        // either, and the catalog is left as it was.
        EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(),
                            "lotager: lotager.rcp: cannot be replaced, so autos.cat was left as "
                            "it was: Operation not permitted"),
                  diagnostics.end())
            << run.err;
        for (const std::string& name : left) {
            bool named = false;
            for (const std::string& line : diagnostics) {
                named = named || (line.rfind("lotager: " + name + ": ", 0) == 0 &&
                                  line.find("could not be removed") != std::string::npos);
            }
            EXPECT_TRUE(named) << name << " is left without a word\n" << run.err;
        }
    }
}

} // namespace
