// Runs of kept records handed to the kernel, in-process. The file system is
// made to look like one that shares blocks (its type and block size through
// the table of system calls), while the files stay in a temporary directory
// of the machine's own: there copy_file_range copies, so every byte can be
// checked. The tests show which ranges go to the kernel, that the result is
// the same byte for byte whatever the kernel does, that a refusal sends the
// rest of the run to the write path for good, and that a real failure costs
// nothing.
#include "run/purge_run.h"

#include "captured_output.h"
#include "purger.h"
#include "system_call_seam.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

// A record that no other of the catalog resembles: its number is spread
// over its bytes, so a record out of place or torn at any byte shows.
std::string record(int number, bool old) {
    std::string bytes(itemRecordSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((static_cast<std::size_t>(number) * 131 + i * 7) % 251);
    }
    auto put = [&bytes](std::size_t offset, int value) {
        auto bits = static_cast<std::uint16_t>(value);
        bytes[offset] = static_cast<char>(bits & 0xFF);
        bytes[offset + 1] = static_cast<char>(bits >> 8);
    };
    put(0, old ? 1 : 12);
    put(2, old ? 1 : 31);
    put(4, 93);
    put(6, number);
    put(282, 0);
    put(284, 0);
    put(286, 0);
    return bytes;
}

// A catalog as runs of kept and removed records, and junk after them.
struct Stretch {
    bool removed;
    int records;
};

struct CatalogShape {
    std::array<Stretch, 6> stretches{}; // up to the first empty one
    std::size_t trailing = 0;           // bytes of a torn last record

    std::string oldContent() const { return content(false); }
    std::string newContent() const { return content(true); }
    int removedRecords() const {
        int count = 0;
        for (const Stretch& stretch : stretches) {
            count += stretch.removed ? stretch.records : 0;
        }
        return count;
    }

  private:
    std::string content(bool purged) const {
        std::string bytes;
        int number = 0;
        for (const Stretch& stretch : stretches) {
            for (int i = 0; i < stretch.records; ++i) {
                std::string one = record(++number, stretch.removed);
                if (!(purged && stretch.removed)) {
                    bytes += one;
                }
            }
        }
        if (!purged) {
            bytes.append(trailing, 'T');
        }
        return bytes;
    }
};

constexpr Stretch kept(int records) {
    return {false, records};
}
constexpr Stretch removed(int records) {
    return {true, records};
}

// The program's storage with the catalogs listed (each its name for its
// title) and a store's worth of items counted in its header.
struct KernelPurger : Purger {
    explicit KernelPurger(const std::vector<const char*>& names) : Purger(titledByName(names)) {
        program->header.itemCount = 10000;
    }
    bool run() {
        bool removedAny = false;
        return Purger::run({30, false, false}, removedAny);
    }
    static std::vector<std::pair<const char*, const char*>>
    titledByName(const std::vector<const char*>& names) {
        std::vector<std::pair<const char*, const char*>> catalogs;
        for (const char* name : names) {
            catalogs.emplace_back(name, name);
        }
        return catalogs;
    }
};

// A seam whose directory reads as XFS (or what the test says), which
// shares blocks when the kernel copies.
struct SharingSeam : SystemCallSeam {
    explicit SharingSeam(std::uint32_t type = xfsType, long block = 4096) {
        pretendFileSystem(type, block);
    }
};

struct RangeCase {
    const char* what;
    CatalogShape catalog;
    std::vector<KernelCall> copies; // what the kernel is asked to copy, in order
    std::uint32_t type = xfsType;
    long block = 4096;
};

TEST(KernelCopies, TheWholeBlocksOfRunsInLine) {
    // Records are 304 bytes: 256 of them make 19 blocks of 4096, so the catalog
    // and its copy line up on a block again only after a multiple of 256
    // records has been removed.
    const std::vector<RangeCase> cases = {
        {"a catalog that loses nothing: its whole blocks, the last part block written",
         {{kept(1000)}},
         {{0, 303104, 0}}},
        {"a torn last record stays out", {{kept(1000)}, 100}, {{0, 303104, 0}}},
        {"only the part before the first removed record",
         {{kept(500), removed(1), kept(500)}},
         {{0, 151552, 0}}},
        {"in line again after 256 removed records, from the next block boundary on",
         {{kept(300), removed(256), kept(600)}},
         {{0, 90112, 0}, {172032, 176128, 94208}}},
        {"a run behind a removed record is out of line", {{removed(1), kept(1000)}}, {}},
        {"whole blocks short of 64 KiB are written", {{kept(215)}}, {}},
        {"whole blocks of 64 KiB go to the kernel", {{kept(216)}}, {{0, 65536, 0}}},
        {"blocks of 64 KiB", {{kept(1000)}}, {{0, 262144, 0}}, xfsType, 65536},
        {"a block larger than 64 KiB is not used", {{kept(1000)}}, {}, xfsType, 131072},
        {"a file system that copies every byte (ext4)", {{kept(1000)}}, {}, ext4Type},
        {"an empty catalog", {{}}, {}},
        {"every record removed", {{removed(1000)}}, {}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore directory;
        InDirectory inside(directory.path());
        ASSERT_TRUE(inside.entered());
        ASSERT_TRUE(writeFile("autos.cat", c.catalog.oldContent()));
        SharingSeam seam(c.type, c.block);
        KernelPurger purger({"autos"});

        ASSERT_TRUE(purger.run());

        EXPECT_EQ(seam.copies(), c.copies);
        EXPECT_EQ(readFile("autos.cat").value_or(""), c.catalog.newContent());
        if (c.catalog.removedRecords() > 0) {
            EXPECT_EQ(readFile("autos.bak").value_or(""), c.catalog.oldContent());
        }
        EXPECT_EQ(purger.program->header.itemCount, 10000 - c.catalog.removedRecords());
        EXPECT_FALSE(pathExists("TMP1.$$$"));
        EXPECT_FALSE(purger.program->kernelCopies.refused);
    }
}

// What every kernel copy must leave, and what the purge of this store leaves
// when it completes.
const CatalogShape losesNothing{{kept(1000)}};
const CatalogShape losesSome{{kept(400), removed(3), kept(100), removed(1), kept(50)}, 7};

void plantTwoCatalogs() {
    ASSERT_TRUE(writeFile("autos.cat", losesNothing.oldContent()));
    ASSERT_TRUE(writeFile("boats.cat", losesSome.oldContent()));
}

void expectPurged() {
    EXPECT_EQ(readFile("autos.cat").value_or(""), losesNothing.newContent());
    EXPECT_FALSE(pathExists("autos.bak"));
    EXPECT_EQ(readFile("boats.cat").value_or(""), losesSome.newContent());
    EXPECT_EQ(readFile("boats.bak").value_or(""), losesSome.oldContent());
    EXPECT_FALSE(pathExists("TMP1.$$$"));
}

// The two catalogs planted in a directory of their own.
struct TwoCatalogs : InTempStore {
    void SetUp() override {
        InTempStore::SetUp();
        plantTwoCatalogs();
    }
};

TEST_F(TwoCatalogs, EachCatalogHandsItsRunToTheKernel) {
    SharingSeam seam;
    KernelPurger purger({"autos", "boats"});
    ASSERT_TRUE(purger.run());
    const std::vector<KernelCall> expected = {{0, 303104, 0}, {0, 118784, 0}};
    EXPECT_EQ(seam.copies(), expected);
    expectPurged();
}

// Refused in each of the ways that a kernel or file system refuses: the
// catalog goes on through the write path with the same result, and no
// copy_file_range is asked for again in the run.
TEST(KernelCopies, ARefusalSendsTheRestOfTheRunToTheWritePath) {
    for (int error : {EXDEV, EOPNOTSUPP, ENOSYS, EINVAL}) {
        SCOPED_TRACE(std::strerror(error));
        TempStore directory;
        InDirectory inside(directory.path());
        ASSERT_TRUE(inside.entered());
        plantTwoCatalogs();
        SharingSeam seam;
        seam.failAt(CallKind::copy_file_range, 1, error);
        KernelPurger purger({"autos", "boats"});

        ASSERT_TRUE(purger.run());

        EXPECT_EQ(seam.copies().size(), 1U) << "asked again after a refusal";
        EXPECT_TRUE(purger.program->kernelCopies.refused);
        expectPurged();
    }
}

// A kernel that copies part of a run and then refuses: the rest is written
// after what it copied.
TEST_F(TwoCatalogs, ARefusalPartWayIsWrittenOnFromThere) {
    SharingSeam seam;
    seam.copyAtMost(40960);
    seam.failAt(CallKind::copy_file_range, 3, EINVAL);
    KernelPurger purger({"autos", "boats"});

    ASSERT_TRUE(purger.run());

    const std::vector<KernelCall> expected = {
        {0, 303104, 0}, {40960, 262144, 40960}, {81920, 221184, 81920}};
    EXPECT_EQ(seam.copies(), expected);
    expectPurged();
}

// Short copies are carried on until the run is in.
TEST_F(TwoCatalogs, ShortCopiesAreCarriedOn) {
    SharingSeam seam;
    seam.copyAtMost(100000);
    KernelPurger purger({"autos", "boats"});
    ASSERT_TRUE(purger.run());
    const std::vector<KernelCall> expected = {{0, 303104, 0},           {100000, 203104, 100000},
                                              {200000, 103104, 200000}, {300000, 3104, 300000},
                                              {0, 118784, 0},           {100000, 18784, 100000}};
    EXPECT_EQ(seam.copies(), expected);
    expectPurged();
}

// Where the file system cannot be told, or the catalog is on another one
// than its copy, every byte is written.
TEST(KernelCopies, NoKernelCopiesWithoutOneFileSystemThatShares) {
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "two file systems" : "statfs failing");
        TempStore directory;
        InDirectory inside(directory.path());
        ASSERT_TRUE(inside.entered());
        plantTwoCatalogs();
        SharingSeam seam;
        if (separate) {
            seam.pretendFileSystem(xfsType, 4096, true);
        } else {
            seam.refuse(CallKind::fstatfs, EIO);
        }
        KernelPurger purger({"autos", "boats"});
        ASSERT_TRUE(purger.run());
        EXPECT_TRUE(seam.copies().empty());
        expectPurged();
    }
}

// A kernel copy or the write of a run's ends failing for real: the catalog
// stays as it was, its temporary goes, its counters stay, and the run
// ends with that catalog's error.
TEST(KernelCopies, AFailureOfTheKernelPathCostsNothing) {
    struct Case {
        const char* what;
        void (*fail)(SystemCallSeam&);
        PurgeStatus status;
        int error;
    };
    const Case cases[] = {
        {"copy_file_range: EIO",
         [](SystemCallSeam& seam) { seam.failAt(CallKind::copy_file_range, 1, EIO); },
         PurgeStatus::writeFailed, EIO},
        {"copy_file_range: ENOSPC",
         [](SystemCallSeam& seam) { seam.failAt(CallKind::copy_file_range, 1, ENOSPC); },
         PurgeStatus::writeFailed, ENOSPC},
        {"copy_file_range: EIO after a short copy",
         [](SystemCallSeam& seam) {
             seam.copyAtMost(4096);
             seam.failAt(CallKind::copy_file_range, 2, EIO);
         },
         PurgeStatus::writeFailed, EIO},
        {"reading a run's end: EIO",
         [](SystemCallSeam& seam) { seam.failAt(CallKind::pread, 1, EIO); },
         PurgeStatus::readFailed, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore directory;
        InDirectory inside(directory.path());
        ASSERT_TRUE(inside.entered());
        plantTwoCatalogs();
        SharingSeam seam;
        c.fail(seam);
        KernelPurger purger({"autos"});

        CatalogOutcome outcome = purger.purgeOne({30, false, false});

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.error.code, c.error);
        EXPECT_FALSE(outcome.replaced);
        EXPECT_FALSE(purger.program->kernelCopies.refused);
        EXPECT_EQ(readFile("autos.cat").value_or(""), losesNothing.oldContent());
        EXPECT_FALSE(pathExists("TMP1.$$$"));
        EXPECT_FALSE(isOpen(purger.program->input));
        EXPECT_FALSE(isOpen(purger.program->output));
    }
}

// Every file call of a run that shares fails in turn, the kernel's copies
// and the reads of the runs' ends among them: whatever fails, each catalog
// holds its complete old or new version, a new one that lost items has the
// old one as its backup, no temporary is left and no descriptor stays open.
TEST(KernelCopyFaults, EveryCallOfASharingRunFailingInTurn) {
    std::vector<SeenCall> faults;
    {
        TempStore directory;
        InDirectory inside(directory.path());
        ASSERT_TRUE(inside.entered());
        plantTwoCatalogs();
        SharingSeam seam;
        KernelPurger purger({"autos", "boats"});
        ASSERT_TRUE(purger.run());
        ASSERT_EQ(seam.copies().size(), 2U);
        faults = seam.calls();
    }
    for (const SeenCall& fault : faults) {
        for (int error : {EIO, ENOSPC}) {
            SCOPED_TRACE(std::string(kindName(fault.kind)) + " #" + std::to_string(fault.index) +
                         ": " + std::strerror(error));
            TempStore directory;
            InDirectory inside(directory.path());
            ASSERT_TRUE(inside.entered());
            plantTwoCatalogs();
            SharingSeam seam;
            seam.failAt(fault.kind, fault.index, error);
            KernelPurger purger({"autos", "boats"});
            CapturedOutput output;
            bool complete = purger.run();
            std::string said = output.text();

            std::string autos = readFile("autos.cat").value_or("");
            EXPECT_TRUE(autos == losesNothing.oldContent()) << "autos.cat is torn";
            std::string boats = readFile("boats.cat").value_or("");
            bool boatsNew = boats == losesSome.newContent();
            EXPECT_TRUE(boatsNew || boats == losesSome.oldContent()) << "boats.cat is torn";
            if (boatsNew) {
                EXPECT_EQ(readFile("boats.bak").value_or(""), losesSome.oldContent());
            }
            EXPECT_EQ(purger.program->header.itemCount,
                      10000 - (boatsNew ? losesSome.removedRecords() : 0));
            if (complete) {
                EXPECT_TRUE(boatsNew);
                EXPECT_EQ(said, "");
            } else {
                // The catalog whose purge failed, named on standard output.
                EXPECT_TRUE(said == "error opening autos.cat\r\n" ||
                            said == "error writing autos.cat\r\n" ||
                            said == "error opening boats.cat\r\n" ||
                            said == "error writing boats.cat\r\n")
                    << said;
            }
            for (const std::string& name : directoryNames(".")) {
                EXPECT_EQ(name.find("TMP"), std::string::npos) << "left behind: " << name;
            }
            EXPECT_TRUE(seam.stillOpen().empty()) << seam.stillOpen().front();
        }
    }
}

} // namespace
