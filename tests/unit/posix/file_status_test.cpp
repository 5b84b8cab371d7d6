// What a new version takes over from the old one, and file systems that
// cannot give it: where the owner or the permission bits cannot be set
// (FAT: EPERM from the kernel's own, ENOSYS through FUSE) but the new file
// has the old one's values already, the replacement goes on; only a real
// difference is a failure, and then nothing is left behind.
#include "store/replacement.h"

#include "store/file_traits_posix.h"

#include "system_call_seam.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string oldVersion = "the old version";
const std::string newVersion = "the new version";

class FileSystemWithoutModes : public InTempStore {
  protected:
    void SetUp() override {
        InTempStore::SetUp();
        previousUmask_ = umask(022);
        ASSERT_TRUE(writeFile("data", oldVersion));
    }
    void TearDown() override { umask(previousUmask_); }

    // The traits of a file of this user and group with the bits.
    static PosixTraits ours(unsigned mode) {
        PosixTraits traits;
        traits.mode = mode;
        traits.owner = getuid();
        traits.group = getgid();
        traits.hasOwner = true;
        return traits;
    }

    // Replaces "data" with the traits, keeping the old version as backup;
    // error_ tells why it did not.
    bool replace(const PosixTraits& traits) {
        attachBuffer(stream_, buffer_, sizeof buffer_);
        FileStream base{};
        attachBuffer(base, baseBuffer_, sizeof baseBuffer_);
        EXPECT_FALSE(failed(openForReading(base, "data")));
        Replacement replacement;
        bool replaced = false;
        if (beginReplacement(replacement, "data", ReplacementBase{&base, 0}, fileTraits(traits),
                             stream_)) {
            EXPECT_TRUE(writeBytes(stream_, newVersion.data(), newVersion.size()));
            replaced = commitKeepingOld(replacement, "data.bak") == Commit::replaced;
        }
        EXPECT_TRUE(closeStream(base));
        error_ = replacement.error;
        return replaced;
    }

    FileError error_;
    FileStream stream_{};
    unsigned char buffer_[64] = {};
    unsigned char baseBuffer_[64] = {};
    mode_t previousUmask_ = 0;
};

struct Refusal {
    const char* what;
    int error;
};
const Refusal refusals[] = {
    {"the kernel's FAT", EPERM}, {"FAT through FUSE", ENOSYS}, {"no such operation", EOPNOTSUPP}};

TEST_F(FileSystemWithoutModes, SameValuesThatCannotBeSetAreNoFailure) {
    for (const Refusal& refusal : refusals) {
        for (bool hardLinks : {true, false}) {
            SCOPED_TRACE(std::string(refusal.what) + (hardLinks ? "" : ", no hard links"));
            SystemCallSeam seam;
            seam.refuseModes(refusal.error);
            seam.refuseOwners(refusal.error);
            if (!hardLinks) {
                seam.refuseLinks(refusal.error);
            }
            // Made with 0644 under the umask 022, the new file has the bits
            // already, and this user's owner and group.
            EXPECT_TRUE(replace(ours(0644))) << fileErrorText(error_);
            EXPECT_EQ(readFile("data").value_or(""), newVersion);
            EXPECT_EQ(readFile("data.bak").value_or(""), oldVersion);
            EXPECT_EQ(directoryNames("."), (std::vector<std::string>{"data", "data.bak"}));
            EXPECT_TRUE(seam.stillOpen().empty());
            std::remove("data.bak");
            ASSERT_TRUE(writeFile("data", oldVersion));
        }
    }
}

TEST_F(FileSystemWithoutModes, ARealDifferenceIsAFailureAndNothingIsLeft) {
    struct Case {
        const char* what;
        PosixTraits traits;
        bool modes; // refuse fchmod (otherwise fchown)
    };
    PosixTraits otherOwner = ours(0644);
    otherOwner.owner = getuid() + 1;
    PosixTraits otherGroup = ours(0644);
    otherGroup.group = getgid() + 1;
    const Case cases[] = {
        {"bits the umask took away", ours(0664), true},
        {"another owner", otherOwner, false},
        {"another group", otherGroup, false},
    };
    for (const Case& c : cases) {
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE(std::string(c.what) + ", " + refusal.what);
            SystemCallSeam seam;
            if (c.modes) {
                seam.refuseModes(refusal.error);
            } else {
                seam.refuseOwners(refusal.error);
            }
            EXPECT_FALSE(replace(c.traits));
            bool ownerNotKept = !c.modes && refusal.error == EPERM;
            EXPECT_EQ(error_.failure,
                      ownerNotKept ? FileFailure::ownerNotKept : FileFailure::system);
            EXPECT_EQ(error_.code, refusal.error) << fileErrorText(error_);
            EXPECT_EQ(directoryNames("."), std::vector<std::string>{"data"});
            EXPECT_EQ(readFile("data").value_or(""), oldVersion);
            EXPECT_TRUE(seam.stillOpen().empty());
        }
    }
}

TEST_F(FileSystemWithoutModes, OtherErrorsOfTheCallsAreFailures) {
    // Only the answers of a file system without modes are looked past.
    for (CallKind kind : {CallKind::fchmod, CallKind::fchown}) {
        SCOPED_TRACE(kindName(kind));
        SystemCallSeam seam;
        seam.failAt(kind, 1, EIO);
        EXPECT_FALSE(replace(ours(0644)));
        EXPECT_EQ(error_.code, EIO);
        EXPECT_EQ(directoryNames("."), std::vector<std::string>{"data"});
    }
}

} // namespace
