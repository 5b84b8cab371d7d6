// Whole runs on the file systems of a store's home machines, FAT and NTFS,
// mounted through FUSE (scratch_fuse.h): hard links, owners, modes and
// letter case there are what they are on those machines, not what the
// machine's own file system makes of them. A purge gives there what it
// gives here, and a run that the volume's free space cuts short at any step
// leaves the catalog and its backup as they were. As root only; skipped
// with the reason elsewhere, and under CI=true they must run.
#include "program.h"
#include "scratch_fuse.h"
#include "scratch_xfs.h"
#include "store_layout.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The volume by its name in a failure message.
void PrintTo(FuseVolume volume, std::ostream* out) {
    *out << volumeName(volume);
}

namespace {

// A catalog's bytes before and after "lotager 30". One that loses items
// loses, of every four records, one 40 days old marked for packing and one
// 45 days old marked sold; it keeps one 5 days old and one 60 days old
// marked permanent. Every record is told apart by its fill byte and number.
struct CatalogBytes {
    std::string old;
    std::string kept;
};

CatalogBytes catalogOf(char fill, int records, bool losesItems) {
    CatalogBytes catalog;
    for (int i = 0; i < records; ++i) {
        int kind = losesItems ? i % 4 : 0;
        Item item = kind == 0   ? itemAged(5, fill)
                    : kind == 1 ? itemAged(40, fill, 1, 0)
                    : kind == 2 ? itemAged(45, fill, 0, 1)
                                : itemAged(60, fill, 0, 0, 1);
        std::string record = itemRecord(item);
        putWord16(record, 10, i);
        catalog.old += record;
        if (kind == 0 || kind == 3) {
            catalog.kept += record;
        }
    }
    return catalog;
}

// The header whose counters are what the catalogs hold.
std::string headerFor(const std::vector<std::string>& catalogs) {
    int items = 0;
    int sold = 0;
    int pack = 0;
    for (const std::string& bytes : catalogs) {
        CatalogMarks marks = catalogMarks(bytes);
        items += marks.records;
        sold += marks.sold;
        pack += marks.pack;
    }
    return storeHeader(items, sold, pack);
}

using Files = std::map<std::string, std::string>; // name as spelled: bytes

void plant(const TempStore& store, const Files& files) {
    for (const auto& [name, bytes] : files) {
        store.write(name, bytes);
    }
}

std::string lowered(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// What a receipt says: that its run is under way, or the catalogs it
// names (by name in lower case), whatever the run's moment.
std::string receiptSummary(const std::string& receipt) {
    if (receipt.size() == receiptLayout::size &&
        receipt[receiptLayout::state] == receiptLayout::inProgress) {
        return "in progress";
    }
    std::string text = "of";
    for (const std::string& file : receiptFiles(receipt)) {
        text.append(" ").append(lowered(file));
    }
    return text;
}

// What the directory holds, by name in lower case: NTFS mounted to match
// names as Windows does lists every name in lower case. The receipt is
// what it says.
Files contents(const TempStore& store) {
    Files files;
    for (const std::string& name : store.names()) {
        std::string bytes = store.read(name);
        files[lowered(name)] = isReceiptName(name) ? receiptSummary(bytes) : bytes;
    }
    return files;
}

std::string describe(const Files& files) {
    std::string text;
    for (const auto& [name, bytes] : files) {
        text += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
    }
    return text;
}

// How the files differ from what was expected, one name at a time; empty
// when they are the same.
std::string differences(const Files& actual, const Files& expected) {
    std::string text;
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) {
            text += " " + name + " is missing;";
        } else if (found->second != bytes) {
            text += " " + name + " holds other bytes (" + std::to_string(found->second.size()) +
                    ", expected " + std::to_string(bytes.size()) + ");";
        }
    }
    for (const auto& [name, bytes] : actual) {
        if (expected.count(name) == 0) {
            text += " " + name + " should not be there;";
        }
    }
    return text;
}

class ForeignVolumes : public ::testing::TestWithParam<FuseVolume> {
  protected:
    void SetUp() override {
        if (!requireLinuxProgram(linuxOnly::mountNamespace)) {
            return;
        }
        volume_ = std::make_unique<ScratchFuse>(GetParam());
        if (!requireTool(volume_->reason(), volume_->mounted())) {
            return;
        }
        native_ = std::make_unique<TempStore>();
        onVolume_ = std::make_unique<TempStore>(volume_->path());
    }

    void TearDown() override { removeFiller(); } // before the volume is unmounted

    bool onFat() const { return GetParam() == FuseVolume::fat; }

    // Fills the volume, outside the store, until no more than `level`
    // bytes are free; the bytes then free. The filler stays open and grows
    // from one call to the next: fusefat puts a write to a file opened for
    // appending at the wrong offset, and on NTFS the space that a new file
    // took is not always free again once it is deleted.
    std::int64_t fillTo(std::int64_t level) {
        if (filler_ < 0) {
            filler_ = open(fillerName().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            EXPECT_GE(filler_, 0) << "the filler: " << std::strerror(errno);
        }
        std::string block(64 * 1024, 'f');
        for (std::int64_t free = freeBytes(volume_->path()); filler_ >= 0 && free > level;
             free = freeBytes(volume_->path())) {
            std::size_t piece = static_cast<std::size_t>(
                std::min<std::int64_t>(free - level, static_cast<std::int64_t>(block.size())));
            if (write(filler_, block.data(), piece) <= 0) {
                break; // full before the figures said so
            }
        }
        return freeBytes(volume_->path());
    }
    void removeFiller() {
        if (filler_ >= 0) {
            EXPECT_EQ(close(filler_), 0) << std::strerror(errno);
            EXPECT_EQ(unlink(fillerName().c_str()), 0) << std::strerror(errno);
            filler_ = -1;
        }
    }
    std::string fillerName() const { return volume_->path() + "/filler"; }

    // Declared first, so that it is unmounted after the stores on it go.
    std::unique_ptr<ScratchFuse> volume_;
    std::unique_ptr<TempStore> native_;   // on the machine's own file system
    std::unique_ptr<TempStore> onVolume_; // on the FUSE volume
    int filler_ = -1;                     // open while it fills the volume
};

// What the tests and the program take the volumes for: if a new fusefat or
// ntfs-3g behaved otherwise, the purges below would no longer cover what
// they are meant to (the copied backup on FAT, the hard link on NTFS).
TEST_P(ForeignVolumes, BehaveAsTheirHomeSystems) {
    if (!volume_->mounted()) {
        return;
    }
    InDirectory inside(onVolume_->path());
    ASSERT_TRUE(inside.entered());
    ASSERT_TRUE(writeFile("Cat01.Cat", "old"));
    struct stat status {};

    // Hard links: none on FAT, refused with the errno of a protected link.
    int linked = link("Cat01.Cat", "cat01.bak");
    int linkError = errno;
    if (onFat()) {
        EXPECT_EQ(linked, -1);
        EXPECT_EQ(linkError, EPERM) << std::strerror(linkError);
    } else {
        EXPECT_EQ(linked, 0) << std::strerror(linkError);
        ASSERT_EQ(stat("Cat01.Cat", &status), 0);
        EXPECT_EQ(status.st_nlink, 2U);
        EXPECT_EQ(unlink("cat01.bak"), 0);
    }

    // Owners and modes: none of their own; every file has the same.
    int changedMode = chmod("Cat01.Cat", 0640);
    int modeError = errno;
    int changedOwner = chown("Cat01.Cat", 1, 1);
    int ownerError = errno;
    mode_t everyFile = onFat() ? 0700 : 0777;
    if (onFat()) {
        EXPECT_EQ(changedMode, -1);
        EXPECT_EQ(modeError, ENOSYS) << std::strerror(modeError);
        EXPECT_EQ(changedOwner, -1);
        EXPECT_EQ(ownerError, ENOSYS) << std::strerror(ownerError);
    } else {
        EXPECT_EQ(changedMode, 0) << std::strerror(modeError);
        EXPECT_EQ(changedOwner, 0) << std::strerror(ownerError);
    }
    int made = open("PCS.CAT", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0) << std::strerror(errno);
    EXPECT_EQ(close(made), 0);
    for (const char* name : {"Cat01.Cat", "PCS.CAT"}) {
        ASSERT_EQ(stat(name, &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, everyFile) << name;
        EXPECT_EQ(status.st_uid, geteuid()) << name;
        EXPECT_EQ(status.st_gid, getegid()) << name;
    }

    // Letter case: one file whatever the spelling; FAT shows it as written.
    made = open("CAT01.CAT", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_EQ(made, -1);
    EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
    EXPECT_EQ(readFile("cat01.cat").value_or("?"), "old");
    std::vector<std::string> expectedNames = {"Cat01.Cat", "PCS.CAT"};
    if (!onFat()) {
        expectedNames = {"cat01.cat", "pcs.cat"};
    }
    EXPECT_EQ(directoryNames("."), expectedNames);

    // A rename replaces an existing file, in any spelling.
    ASSERT_TRUE(writeFile("TMP1.$$$", "new"));
    EXPECT_EQ(rename("TMP1.$$$", "CAT01.cat"), 0) << std::strerror(errno);
    EXPECT_EQ(readFile("Cat01.Cat").value_or("?"), "new");
    EXPECT_FALSE(pathExists("TMP1.$$$"));

    // The directory syncs, and takes the store's lock against a second open.
    int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int again = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ASSERT_GE(again, 0);
    EXPECT_EQ(fsync(directory), 0) << std::strerror(errno);
    EXPECT_EQ(flock(directory, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    EXPECT_EQ(flock(again, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK) << std::strerror(errno);
    close(again);
    close(directory);

    // A full volume: fusefat answers a write with EPERM, not ENOSPC.
    EXPECT_GT(freeBytes("."), 1024 * 1024);
    fillTo(0);
    EXPECT_EQ(freeBytes("."), 0);
    int full = open("PCS.CAT", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::string block(8192, 'x');
    EXPECT_EQ(write(full, block.data(), block.size()), -1);
    EXPECT_EQ(errno, onFat() ? EPERM : ENOSPC) << std::strerror(errno);
    close(full);
    removeFiller();
}

// A store as DOS users write one, the list and the names in mixed case: a
// catalog that loses items and has an earlier backup, one that loses items
// and has none, and one that loses nothing, whose backup stays.
struct MixedCaseStore {
    CatalogBytes autos = catalogOf('a', 40, true);
    CatalogBytes pcs = catalogOf('p', 24, true);
    CatalogBytes boats = catalogOf('b', 12, false);
    std::string autosBackup = catalogOf('A', 50, false).old;
    std::string boatsBackup = catalogOf('B', 15, false).old;

    Files files() const {
        return {{"WARELOT.DAT", headerFor({autos.old, pcs.old, boats.old})},
                {"Warelot.Cat",
                 "AUTOS,Cars and Trucks\r\nPcs,Computers, Printers\r\nboats,Boats and Motors\r\n"},
                {"autos.cat", autos.old},
                {"AUTOS.BAK", autosBackup},
                {"PCS.CAT", pcs.old},
                {"Boats.Cat", boats.old},
                {"boats.BAK", boatsBackup}};
    }
};

TEST_P(ForeignVolumes, APurgeGivesWhatItGivesOnTheMachinesOwnFileSystem) {
    if (!volume_->mounted()) {
        return;
    }
    MixedCaseStore store;
    plant(*native_, store.files());
    plant(*onVolume_, store.files());
    // What the machine's own file system must hold after the purge.
    const Files expected = {
        {"warelot.dat", headerFor({store.autos.kept, store.pcs.kept, store.boats.old})},
        {"warelot.cat", store.files().at("Warelot.Cat")},
        {"autos.cat", store.autos.kept},
        {"autos.bak", store.autos.old},
        {"pcs.cat", store.pcs.kept},
        {"pcs.bak", store.pcs.old},
        {"boats.cat", store.boats.old},
        {"boats.bak", store.boatsBackup},
        {"lotager.rcp", "of autos.cat pcs.cat"}};

    RunResult here = runProgram(native_->path(), {"30"});
    RunResult there = runProgram(onVolume_->path(), {"30"});
    ASSERT_EQ(here.status, 0) << here.out << here.err;
    ASSERT_EQ(differences(contents(*native_), expected), "");
    EXPECT_EQ(there.status, 0) << there.out << there.err;
    EXPECT_EQ(there.out, here.out);
    EXPECT_EQ(there.err, here.err); // the same screen, and no diagnostic
    Files purged = contents(*onVolume_);
    EXPECT_EQ(differences(purged, expected), "");
    if (onFat()) {
        // FAT keeps each name as it was written, as the machine's own does.
        EXPECT_EQ(onVolume_->names(), native_->names());
    }

    // The next run removes nothing more, and the backups stay.
    RunResult secondHere = runProgram(native_->path(), {"30"});
    RunResult secondThere = runProgram(onVolume_->path(), {"30"});
    EXPECT_EQ(secondHere.status, 0) << secondHere.out << secondHere.err;
    EXPECT_EQ(secondThere.status, 0) << secondThere.out << secondThere.err;
    EXPECT_EQ(secondThere.err, secondHere.err);
    EXPECT_EQ(differences(contents(*native_), expected), "");
    EXPECT_EQ(differences(contents(*onVolume_), expected), "");
}

// The volume filled to every level from enough for the whole run down to
// nothing free, so that each step of the replacement in turn runs out of
// space: the new version, the copy of the old one that becomes the backup
// (FAT, which has no hard links), the header. Whatever step fails, the run
// says "error writing NAME" with status 1; a catalog whose new version did
// not go in is byte for byte as it was, and so is its backup, or it is
// still missing; nothing is left under a temporary name.
struct FullVolumeCase {
    const char* what;
    bool earlierBackup;
};

TEST_P(ForeignVolumes, ANearlyFullVolumeLeavesTheCatalogAndItsPreviousBackupAsTheyWere) {
    if (!volume_->mounted()) {
        return;
    }
    const FullVolumeCase cases[] = {{"with an earlier backup", true}, {"without a backup", false}};
    for (const FullVolumeCase& test : cases) {
        CatalogBytes autos = catalogOf('a', 40, true);
        std::string previous = catalogOf('A', 6, false).old;
        Files before = {{"WARELOT.DAT", headerFor({autos.old})},
                        {"Warelot.Cat", "Autos,Cars and Trucks\r\n"},
                        {"AUTOS.CAT", autos.old}};
        if (test.earlierBackup) {
            before["autos.bak"] = previous;
        }
        Files unpurged; // as it was, by name in lower case
        for (const auto& [name, bytes] : before) {
            unpurged[lowered(name)] = bytes;
        }
        const Files purged = {{"warelot.dat", headerFor({autos.kept})},
                              {"warelot.cat", before.at("Warelot.Cat")},
                              {"autos.cat", autos.kept},
                              {"autos.bak", autos.old},
                              {"lotager.rcp", "of autos.cat"}};
        Files headerNotWritten = purged; // the catalog done, the counters not lowered
        headerNotWritten["warelot.dat"] = before.at("WARELOT.DAT");
        // The catalog and the header done, the receipt still under way.
        Files receiptNotWritten = purged;
        receiptNotWritten["lotager.rcp"] = "in progress";

        int catalogFailures = 0;
        int headerFailures = 0;
        int completeRuns = 0;
        // Steps of one FAT cluster, from room for the new version, a copy
        // of the old one and the header, and some more, down to nothing:
        // the filler only grows from one level to the next.
        const std::int64_t step = 2048;
        const std::int64_t top =
            (static_cast<std::int64_t>(autos.old.size() + autos.kept.size()) / step + 6) * step;
        removeFiller();
        for (std::int64_t level = top; level >= 0; level -= step) {
            SCOPED_TRACE(std::string(test.what) + ", " + std::to_string(level) +
                         " bytes free before the run");
            onVolume_->clear();
            plant(*onVolume_, before);
            std::int64_t free = fillTo(level);
            ASSERT_LE(free, level);
            RunResult run = runProgram(onVolume_->path(), {"30"});
            Files after = contents(*onVolume_);
            std::string trace = "status " + std::to_string(run.status) + ", " +
                                std::to_string(free) + " bytes free, standard output \"" + run.out +
                                "\", standard error:\n" + run.err + "\nleft:" + describe(after);
            if (run.status == 0) {
                ++completeRuns;
                EXPECT_EQ(differences(after, purged), "") << trace;
            } else if (run.out == "error writing Autos.cat\r\n") {
                ++catalogFailures;
                EXPECT_EQ(run.status, 1) << trace;
                EXPECT_EQ(differences(after, unpurged), "") << trace;
            } else if (run.out == "error writing warelot.dat\r\n") {
                ++headerFailures;
                EXPECT_EQ(run.status, 1) << trace;
                EXPECT_EQ(differences(after, headerNotWritten), "") << trace;
            } else if (run.out == "error writing warelot.dat\r\nerror writing lotager.rcp\r\n") {
                ++headerFailures;
                headerNotWritten["lotager.rcp"] = "in progress";
                EXPECT_EQ(run.status, 1) << trace;
                EXPECT_EQ(differences(after, headerNotWritten), "") << trace;
                headerNotWritten["lotager.rcp"] = "of autos.cat";
            } else if (run.out == "error writing lotager.rcp\r\n") {
                EXPECT_EQ(run.status, 1) << trace;
                EXPECT_EQ(differences(after, receiptNotWritten), "") << trace;
            } else {
                ADD_FAILURE() << "neither a complete run nor a failure to write; " << trace;
            }
            EXPECT_TRUE(temporaryNames(onVolume_->path()).empty()) << trace;
        }
        removeFiller();
        onVolume_->clear();
        // The top is enough; nothing free is not. On FAT the new version
        // and the backup's copy each run out at some level.
        EXPECT_GT(completeRuns, 0) << test.what;
        EXPECT_GT(catalogFailures, onFat() ? 2 : 0) << test.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ForeignVolumes, ::testing::Values(FuseVolume::fat, FuseVolume::ntfs),
                         [](const ::testing::TestParamInfo<FuseVolume>& volume) {
                             return std::string(volumeName(volume.param));
                         });

} // namespace
