// The safe replacement of a file: the temporary it writes, the backup it
// keeps, and what each failure leaves of the old and the new version.
#include "store/replacement.h"

#include "system_call_seam.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string oldVersion = "the old version";
const std::string newVersion = "the new version, longer than the old";

class FileReplacement : public InTempStore {
  protected:
    // Begins replacing "data" (holding the old version) and writes the new
    // version to the temporary.
    void beginWithNewVersion(unsigned mode = 0644) {
        store().write("data", oldVersion);
        FileStatus status;
        status.mode = mode;
        attachBuffer(stream_, buffer_, sizeof buffer_);
        ASSERT_TRUE(beginReplacement(replacement_, "data", status, stream_));
        ASSERT_TRUE(writeBlock(stream_, newVersion.data(), newVersion.size()));
    }

    Replacement replacement_;
    FileStream stream_{};
    unsigned char buffer_[8] = {}; // smaller than a version: writes flush on the way
};

TEST_F(FileReplacement, TemporaryCarriesTheGivenBitsAndGoesWhenAbandoned) {
    mode_t previous = umask(077);
    beginWithNewVersion(0640);
    umask(previous);
    EXPECT_STREQ(replacement_.target, "data");
    EXPECT_STREQ(replacement_.temporary, "TMP1.$$$");
    struct stat status {};
    ASSERT_EQ(stat("TMP1.$$$", &status), 0);
    EXPECT_EQ(status.st_mode & 07777U, 0640U);

    errno = EIO; // the error that made the caller give up
    abandonReplacement(replacement_);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stream_.fd, -1);
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"data"});
    EXPECT_EQ(readFile("data").value_or(""), oldVersion);
}

TEST_F(FileReplacement, CommitPutsTheNewVersionInPlace) {
    beginWithNewVersion();
    EXPECT_EQ(commitReplacement(replacement_), Commit::replaced);
    EXPECT_EQ(stream_.fd, -1);
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"data"});
    EXPECT_EQ(readFile("data").value_or(""), newVersion);
}

TEST_F(FileReplacement, OldVersionTakesTheBackupNameInItsOwnSpelling) {
    struct Case {
        const char* previous; // an earlier backup, if any
        const char* backup;   // the name the old version ends up under
    };
    const Case cases[] = {
        {nullptr, "data.bak"}, {"data.bak", "data.bak"}, {"DATA.BAK", "DATA.BAK"}};
    for (const Case& c : cases) {
        if (c.previous != nullptr) {
            store().write(c.previous, "an earlier backup");
        }
        beginWithNewVersion();
        EXPECT_EQ(commitKeepingOld(replacement_, "data.bak"), Commit::replaced);
        std::vector<std::string> expected{c.backup, "data"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(directoryNames("."), expected);
        EXPECT_EQ(readFile("data").value_or(""), newVersion);
        EXPECT_EQ(readFile(c.backup).value_or(""), oldVersion);
        fs::remove(c.backup);
    }
}

TEST_F(FileReplacement, WithoutHardLinksTheBackupIsACopyOfTheOldVersion) {
    for (int error : {EXDEV, EPERM, EOPNOTSUPP, ENOSYS, EMLINK}) {
        SCOPED_TRACE(std::strerror(error));
        store().write("data.bak", "an earlier backup");
        SystemCallSeam seam;
        seam.failAt(CallKind::link, 1, error);
        beginWithNewVersion();
        EXPECT_EQ(commitKeepingOld(replacement_, "data.bak"), Commit::replaced);
        EXPECT_EQ(seam.faultsMet(), 1);
        EXPECT_EQ(directoryNames("."), (std::vector<std::string>{"data", "data.bak"}));
        EXPECT_EQ(readFile("data").value_or(""), newVersion);
        EXPECT_EQ(readFile("data.bak").value_or(""), oldVersion);
        EXPECT_TRUE(seam.stillOpen().empty());
    }
}

struct CommitFault {
    const char* what;
    std::vector<std::pair<CallKind, int>> failing; // calls counted from the begin
    bool keepOld;
    Commit result;
    const char* data;      // what "data" holds afterwards: "old", "new" or "" (gone)
    const char* backup;    // what "data.bak" holds afterwards, likewise or "earlier"
    const char* temporary; // what "TMP1.$$$" holds afterwards, likewise
};

const CommitFault commitFaults[] = {
    {"the flush of the temporary",
     {{CallKind::fsync, 1}},
     true,
     Commit::failed,
     "old",
     "earlier",
     ""},
    {"the close of the temporary", {{CallKind::close, 1}}, false, Commit::failed, "old", "", ""},
    {"the last write of the temporary",
     {{CallKind::write, 5}},
     false,
     Commit::failed,
     "old",
     "",
     ""},
    {"the removal of an earlier backup",
     {{CallKind::unlink, 1}},
     true,
     Commit::failed,
     "old",
     "earlier",
     ""},
    {"the hard link", {{CallKind::link, 1}}, true, Commit::failed, "old", "", ""},
    {"the rename into place", {{CallKind::rename, 1}}, false, Commit::failed, "old", "", ""},
    {"the rename into place after the link",
     {{CallKind::rename, 1}},
     true,
     Commit::failed,
     "old",
     "old",
     ""},
    {"the rename of the backup's copy without hard links",
     {{CallKind::link, 1}, {CallKind::rename, 1}},
     true,
     Commit::failed,
     "old",
     "",
     ""},
    {"the rename into place after the backup's copy",
     {{CallKind::link, 1}, {CallKind::rename, 2}},
     true,
     Commit::failed,
     "old",
     "old",
     ""},
    {"the directory sync", {{CallKind::dirsync, 1}}, true, Commit::unsynced, "new", "old", ""},
};

TEST_F(FileReplacement, EveryFailureLeavesACompleteVersion) {
    for (const CommitFault& c : commitFaults) {
        SCOPED_TRACE(c.what);
        store().write("data.bak", "an earlier backup");
        SystemCallSeam seam;
        for (const auto& [kind, nth] : c.failing) {
            // EXDEV for the link: a file system without hard links. For
            // every other call, the disk.
            seam.failAt(kind, nth, kind == CallKind::link && c.failing.size() > 1 ? EXDEV : EIO);
        }
        beginWithNewVersion();
        errno = 0;
        Commit result = c.keepOld ? commitKeepingOld(replacement_, "data.bak")
                                  : commitReplacement(replacement_);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(seam.faultsMet(), static_cast<int>(c.failing.size()));
        if (result != Commit::replaced) {
            EXPECT_EQ(errno, EIO) << "errno tells why";
        }
        auto expectHolds = [](const char* name, const std::string& what) {
            if (what.empty()) {
                EXPECT_FALSE(fs::exists(name)) << name;
                return;
            }
            const std::string& expected = what == "old"   ? oldVersion
                                          : what == "new" ? newVersion
                                                          : std::string("an earlier backup");
            EXPECT_EQ(readFile(name).value_or(""), expected) << name;
        };
        expectHolds("data", c.data);
        // A backup is asked for only when the old version is to be kept;
        // otherwise the earlier one stays as it was.
        expectHolds("data.bak", c.keepOld ? c.backup : "earlier");
        expectHolds("TMP1.$$$", c.temporary);
        EXPECT_EQ(stream_.fd, -1);
        EXPECT_TRUE(seam.stillOpen().empty());
        store().clear();
    }
}

TEST_F(FileReplacement, NoTemporaryNoReplacement) {
    store().write("data", oldVersion);
    for (CallKind kind : {CallKind::opendir, CallKind::open, CallKind::fchmod}) {
        SCOPED_TRACE(kindName(kind));
        SystemCallSeam seam;
        seam.failAt(kind, 1, EACCES);
        FileStatus status;
        status.mode = 0644;
        attachBuffer(stream_, buffer_, sizeof buffer_);
        EXPECT_FALSE(beginReplacement(replacement_, "data", status, stream_));
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(stream_.fd, -1);
        EXPECT_EQ(directoryNames("."), std::vector<std::string>{"data"});
        EXPECT_TRUE(seam.stillOpen().empty());
    }
}

} // namespace
