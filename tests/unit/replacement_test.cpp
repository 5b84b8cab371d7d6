// The safe replacement of a file: the temporary it writes, the backup it
// keeps, and what each failure leaves of the old and the new version.
#include "store/replacement.h"

#include "seam.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string oldVersion = "the old version";
const std::string newVersion = "the new version, longer than the old";

class FileReplacement : public InTempStore {
  protected:
    // Begins replacing "data" (holding the old version, opened as the
    // base, as the purge opens a catalog) and writes the new version to the
    // temporary.
    void beginWithNewVersion() {
        closeBase();
        store().write("data", oldVersion);
        attachBuffer(stream_, buffer_, sizeof buffer_);
        attachBuffer(base_, baseBuffer_, sizeof baseBuffer_);
        ASSERT_FALSE(failed(openForReading(base_, "data")));
        FileTraits traits;
        newFileTraits(traits);
        ASSERT_TRUE(
            beginReplacement(replacement_, "data", ReplacementBase{&base_, 0}, traits, stream_));
        ASSERT_TRUE(writeBytes(stream_, newVersion.data(), newVersion.size()));
    }
    void TearDown() override { closeBase(); }
    // The base is the caller's to close once the commit is over.
    void closeBase() {
        if (isOpen(base_)) {
            closeStream(base_);
        }
    }

    Replacement replacement_;
    FileStream stream_{};
    FileStream base_{};
    unsigned char buffer_[8] = {}; // smaller than a version: writes flush on the way
    unsigned char baseBuffer_[8] = {};
};

TEST_F(FileReplacement, TheTemporaryGoesWhenAbandoned) {
    beginWithNewVersion();
    EXPECT_STREQ(replacement_.target, "data");
    EXPECT_STREQ(replacement_.temporary, "TMP1.$$$");
    EXPECT_TRUE(pathExists("TMP1.$$$"));

    abandonReplacement(replacement_);
    EXPECT_FALSE(isOpen(stream_));
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"data"});
    EXPECT_EQ(readFile("data").value_or(""), oldVersion);
}

TEST_F(FileReplacement, CommitPutsTheNewVersionInPlace) {
    beginWithNewVersion();
    EXPECT_EQ(commitReplacement(replacement_), Commit::replaced);
    EXPECT_FALSE(isOpen(stream_));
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
    for (auto error : seamcall::linkRefusals) {
        SCOPED_TRACE(error);
        store().write("data.bak", "an earlier backup");
        SystemCallSeam seam;
        seam.failAt(seamcall::link, 1, error);
        beginWithNewVersion();
        EXPECT_EQ(commitKeepingOld(replacement_, "data.bak"), Commit::replaced);
        EXPECT_EQ(seam.faultsMet(), 1);
        EXPECT_EQ(directoryNames("."), (std::vector<std::string>{"data", "data.bak"}));
        EXPECT_EQ(readFile("data").value_or(""), newVersion);
        EXPECT_EQ(readFile("data.bak").value_or(""), oldVersion);
        closeBase();
        EXPECT_TRUE(seam.stillOpen().empty());
    }
}

// Every call that a commit makes fails in turn, on both paths of the backup
// and with or without a previous one: a commit that fails leaves the file
// and its backup byte for byte as they were and no temporary behind; one
// that gets the new version in place leaves the old one as the backup. What
// the calls are is the commit's own affair: they are taken from a commit
// without faults.
TEST_F(FileReplacement, EveryFailedCommitLeavesBothNamesAsTheyWere) {
    const std::string earlier = "an earlier backup";
    struct Setting {
        const char* what;
        bool keepOld;
        bool hadBackup;
        bool noLinks; // no hard links: the backup is a copy
    };
    const Setting settings[] = {
        {"no backup kept", false, true, false},
        {"hard link, earlier backup", true, true, false},
        {"hard link, no earlier backup", true, false, false},
        {"copy, earlier backup", true, true, true},
        {"copy, no earlier backup", true, false, true},
    };
    auto commit = [this](const Setting& setting) {
        Commit result = setting.keepOld ? commitKeepingOld(replacement_, "data.bak")
                                        : commitReplacement(replacement_);
        closeBase();
        return result;
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.what);
        std::size_t first = 0;
        std::vector<SeenCall> calls;
        {
            if (setting.hadBackup) {
                store().write("data.bak", earlier);
            }
            SystemCallSeam seam;
            seam.refuseLinks(setting.noLinks ? seamcall::linkRefusals[0] : 0);
            beginWithNewVersion();
            first = seam.calls().size();
            ASSERT_EQ(commit(setting), Commit::replaced);
            calls.assign(seam.calls().begin() + static_cast<long>(first), seam.calls().end());
            store().clear();
        }
        for (const SeenCall& call : calls) {
            SCOPED_TRACE(std::string(kindName(call.kind)) + " #" + std::to_string(call.index) +
                         " (" + call.path + ")");
            if (setting.hadBackup) {
                store().write("data.bak", earlier);
            }
            Commit result = Commit::failed;
            int error = 0;
            {
                SystemCallSeam seam;
                seam.refuseLinks(setting.noLinks ? seamcall::linkRefusals[0] : 0);
                seam.failAt(call.kind, call.index, seamcall::ioError);
                beginWithNewVersion();
                result = commit(setting);
                error = replacement_.error.code;
                EXPECT_EQ(seam.faultsMet(), 1);
                EXPECT_TRUE(seam.stillOpen().empty());
            }
            EXPECT_FALSE(isOpen(stream_));
            std::vector<std::string> names = directoryNames(".");
            std::string data = readFile("data").value_or("");
            std::string backup = readFile("data.bak").value_or("");
            bool hasBackup = pathExists("data.bak");
            if (result == Commit::failed) {
                EXPECT_EQ(error, static_cast<int>(seamcall::ioError)) << "the error tells why";
                EXPECT_EQ(data, oldVersion);
                EXPECT_EQ(hasBackup, setting.hadBackup);
                EXPECT_EQ(backup, setting.hadBackup ? earlier : "");
                EXPECT_EQ(names.size(), setting.hadBackup ? 2U : 1U) << "a temporary was left";
                EXPECT_EQ(replacement_.left.count, 0) << "a clean-up that went well is named";
            } else if (result == Commit::unsynced || result == Commit::appendsNotCarried ||
                       replacement_.left.count > 0) {
                // The new version stands; what failed came after it.
                EXPECT_EQ(data, newVersion);
                EXPECT_EQ(backup, setting.keepOld ? oldVersion : earlier);
                // What was left holds what its diagnostic says: the
                // previous backup set aside, or the copied backup that
                // could not be closed.
                for (int i = 0; i < replacement_.left.count; ++i) {
                    const LeftFile& left = replacement_.left.files[i];
                    bool aside = left.holding == LeftHolding::previousBackup;
                    EXPECT_TRUE(aside || left.holding == LeftHolding::backupInDoubt);
                    EXPECT_EQ(readFile(left.name).value_or(""), aside ? earlier : oldVersion);
                }
            } else {
                // A failure that costs nothing (an empty placeholder's name
                // taken, a link refused and a copy made instead).
                EXPECT_EQ(result, Commit::replaced);
                EXPECT_EQ(data, newVersion);
                EXPECT_EQ(backup, setting.keepOld ? oldVersion : earlier);
            }
            store().clear();
        }
    }
}

// Every call that the beginning makes fails in turn: no temporary is left,
// and the error tells why.
TEST_F(FileReplacement, NoTemporaryNoReplacement) {
    store().write("data", oldVersion);
    FileTraits traits;
    newFileTraits(traits);
    std::vector<SeenCall> calls;
    {
        SystemCallSeam seam;
        attachBuffer(stream_, buffer_, sizeof buffer_);
        ASSERT_TRUE(beginReplacement(replacement_, "data", ReplacementBase{}, traits, stream_));
        calls = seam.calls();
        abandonReplacement(replacement_);
    }
    EXPECT_FALSE(calls.empty());
    for (const SeenCall& call : calls) {
        SCOPED_TRACE(std::string(kindName(call.kind)) + " #" + std::to_string(call.index) + " (" +
                     call.path + ")");
        SystemCallSeam seam;
        seam.failAt(call.kind, call.index, seamcall::ioError);
        attachBuffer(stream_, buffer_, sizeof buffer_);
        EXPECT_FALSE(beginReplacement(replacement_, "data", ReplacementBase{}, traits, stream_));
        EXPECT_EQ(replacement_.error.code, static_cast<int>(seamcall::ioError));
        EXPECT_FALSE(isOpen(stream_));
        EXPECT_EQ(directoryNames("."), std::vector<std::string>{"data"});
        EXPECT_TRUE(seam.stillOpen().empty());
    }
}

} // namespace
