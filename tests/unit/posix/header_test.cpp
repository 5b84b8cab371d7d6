// The store header file: its counters, the bytes it passes through, and how
// it is read and replaced, also while another program keeps changing it.
#include "store/header.h"

#include "still_clock.h"
#include "store_layout.h"
#include "system_call_seam.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class HeaderFile : public InTempStore {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InTempStore::SetUp());
        attachBuffer(stream_, buffer_, sizeof buffer_);
    }

    // Bytes that mean nothing to the program, different at every offset.
    static std::string pattern(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(0x5B + i * 13);
        }
        return bytes;
    }
    static std::string imageOf(const StoreHeader& header) {
        return std::string(reinterpret_cast<const char*>(header.image), storeHeaderSize);
    }

    // Writes the header as --fix-counters does: its counters set to
    // header's, its other bytes as they are on disk.
    FileError write(const StoreHeader& header) {
        CounterChange change;
        change.set = true;
        change.itemCount = header.itemCount;
        change.soldCount = header.soldCount;
        change.packCount = header.packCount;
        StoreHeader written;
        LeftFiles left;
        return updateStoreHeader(header, change, stream_, written, left);
    }

    StoreHeader header_{};
    FileStream stream_{};
    unsigned char buffer_[32] = {}; // smaller than the header: reads refill
};

TEST_F(HeaderFile, CountersAreSignedLittleEndianWordsAtTwoFourSix) {
    std::string bytes = pattern(storeHeaderSize);
    const unsigned char counters[] = {0x34, 0x12, 0xFF, 0xFF, 0x01, 0x80};
    std::copy(std::begin(counters), std::end(counters), bytes.begin() + layout::itemCount);
    store().write("warelot.dat", bytes);

    ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none);
    EXPECT_EQ(header_.itemCount, 0x1234);
    EXPECT_EQ(header_.soldCount, -1);
    EXPECT_EQ(header_.packCount, -32767);
    EXPECT_EQ(imageOf(header_), bytes);

    header_.itemCount = -2;
    header_.soldCount = 0x0102;
    header_.packCount = 0x7FFF;
    ASSERT_EQ(write(header_).failure, FileFailure::none);
    std::string expected = bytes;
    const unsigned char written[] = {0xFE, 0xFF, 0x02, 0x01, 0xFF, 0x7F};
    std::copy(std::begin(written), std::end(written), expected.begin() + layout::itemCount);
    EXPECT_EQ(readFile("warelot.dat").value_or(""), expected);
}

TEST_F(HeaderFile, ShortAndLongFilesAreWrittenBackAsNinetyFourBytes) {
    const std::size_t sizes[] = {
        0, 1, 3, 7, layout::headerSize - 1, layout::headerSize, layout::headerSize + 1, 1000};
    for (std::size_t size : sizes) {
        std::string bytes = pattern(size);
        store().write("warelot.dat", bytes);
        header_ = StoreHeader{};
        ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none) << size;
        std::string expected = bytes.substr(0, std::min(size, storeHeaderSize));
        expected.resize(storeHeaderSize, '\0');
        EXPECT_EQ(imageOf(header_), expected) << size;
        ASSERT_EQ(write(header_).failure, FileFailure::none) << size;
        EXPECT_EQ(readFile("warelot.dat").value_or(""), expected) << size;
    }
}

TEST_F(HeaderFile, ReadFillsOverAnEarlierHeader) {
    // The short file's missing bytes are zero, not what was there before.
    std::memset(header_.image, 0xEE, storeHeaderSize);
    store().write("warelot.dat", "ab");
    ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none);
    EXPECT_EQ(imageOf(header_), std::string("ab") + std::string(storeHeaderSize - 2, '\0'));
    EXPECT_EQ(header_.itemCount, 0);
}

TEST_F(HeaderFile, MissingHeaderIsMissing) {
    store().write("warelot.da", "x");
    store().write("warelot.dat.bak", "x");
    EXPECT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::missing);
}

TEST_F(HeaderFile, HeaderThatCannotBeReadIsNotOk) {
    struct Case {
        const char* what;
        void (*make)();
    };
    const Case cases[] = {
        {"directory", [] { fs::create_directory("warelot.dat"); }},
        {"fifo", [] { ASSERT_EQ(mkfifo("warelot.dat", 0644), 0); }},
        {"symlink loop",
         [] {
             fs::create_symlink("loop", "warelot.dat");
             fs::create_symlink("warelot.dat", "loop");
         }},
        {"dangling symlink", [] { fs::create_symlink("nowhere", "warelot.dat"); }},
        {"upper-case directory", [] { fs::create_directory("WARELOT.DAT"); }},
    };
    alarm(20); // an open that blocks on the FIFO ends the test instead of hanging it
    for (const Case& c : cases) {
        c.make();
        EXPECT_TRUE(failed(readStoreHeader(header_, stream_))) << c.what;
        EXPECT_FALSE(isOpen(stream_)) << c.what;
        store().clear();
    }
    alarm(0);
}

TEST_F(HeaderFile, HeaderWithoutReadPermissionIsUnreadable) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the superuser";
    }
    store().write("warelot.dat", pattern(storeHeaderSize));
    fs::permissions("warelot.dat", fs::perms::none);
    // There, so not missing: unreadable.
    EXPECT_TRUE(failed(readStoreHeader(header_, stream_)));
}

TEST_F(HeaderFile, AmbiguousSpellingsCountAsUnreadable) {
    // Several files match the name, the exact spelling among them or not:
    // which one is the header is not known.
    for (const char* exact : {"Warelot.dat", "warelot.dat"}) {
        store().write("WARELOT.DAT", pattern(storeHeaderSize));
        store().write(exact, pattern(storeHeaderSize));
        EXPECT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::severalFiles) << exact;
        fs::remove(exact);
    }
}

TEST_F(HeaderFile, RemovedItemsLowerTheCountersWithWrapAround) {
    struct Case {
        std::int16_t item, sold, pack;
        RemovedItems removed;
        std::int16_t itemAfter, soldAfter, packAfter;
    };
    const Case cases[] = {
        // One item, with the marks it carries.
        {0, 0, 0, {1, 0, 0}, -1, 0, 0},
        {5, 3, 2, {1, 1, 0}, 4, 3, 1},
        {5, 3, 2, {1, 0, 1}, 4, 2, 2},
        {5, 3, 2, {1, 1, 1}, 4, 2, 1},
        {-32768, 0, -32768, {1, 1, 1}, 32767, -1, 32767},
        // A whole catalog's worth at once, more than 16 bits can count.
        {10, 5, 5, {3, 1, 2}, 7, 3, 4},
        {100, 5, 5, {70000, 65536, 3}, -4364, 2, 5},
    };
    for (const Case& c : cases) {
        header_.itemCount = c.item;
        header_.soldCount = c.sold;
        header_.packCount = c.pack;
        lowerCounters(header_, c.removed);
        EXPECT_EQ(header_.itemCount, c.itemAfter) << c.removed.items;
        EXPECT_EQ(header_.soldCount, c.soldAfter) << c.removed.items;
        EXPECT_EQ(header_.packCount, c.packAfter) << c.removed.items;
    }
}

TEST_F(HeaderFile, ReplacementKeepsTheOldPermissionBits) {
    mode_t previous = umask(077);
    for (fs::perms mode : {fs::perms(0644), fs::perms(0600), fs::perms(0666), fs::perms(0444)}) {
        store().write("warelot.dat", pattern(storeHeaderSize));
        fs::permissions("warelot.dat", mode);
        ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none);
        ASSERT_EQ(write(header_).failure, FileFailure::none);
        EXPECT_EQ(fs::status("warelot.dat").permissions(), mode);
        fs::remove("warelot.dat");
    }
    umask(previous);
}

TEST_F(HeaderFile, ReplacementKeepsTheFileSpellingAndLeavesNoTemporary) {
    for (const char* spelling : {"warelot.dat", "WARELOT.DAT", "Warelot.Dat"}) {
        store().write(spelling, pattern(storeHeaderSize));
        store().write("tmp1.$$$", "another program's");
        ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none) << spelling;
        header_.itemCount = 7;
        ASSERT_EQ(write(header_).failure, FileFailure::none) << spelling;
        std::vector<std::string> expected{spelling, "tmp1.$$$"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(directoryNames("."), expected);
        std::string written = readFile(spelling).value_or("");
        ASSERT_EQ(written.size(), storeHeaderSize);
        EXPECT_EQ(written[layout::itemCount], 7);
        EXPECT_EQ(readFile("tmp1.$$$").value_or(""), "another program's");
        fs::remove(spelling);
        fs::remove("tmp1.$$$");
    }
}

TEST_F(HeaderFile, ReplacementCreatesAHeaderThatIsGone) {
    header_.image[0] = 0x42;
    header_.itemCount = 3;
    ASSERT_EQ(write(header_).failure, FileFailure::none);
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"warelot.dat"});
    std::string written = readFile("warelot.dat").value_or("");
    ASSERT_EQ(written.size(), storeHeaderSize);
    EXPECT_EQ(written[0], 0x42);
    EXPECT_EQ(written[layout::itemCount], 3);
}

TEST_F(HeaderFile, HeaderWhoseStatusCannotBeKnownIsNotWritten) {
    // Its bits would be lost to those of a new file.
    store().write("warelot.dat", pattern(storeHeaderSize));
    fs::permissions("warelot.dat", fs::perms(0600));
    ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none);
    header_.itemCount = 9;
    {
        SystemCallSeam seam;
        seam.failAt(CallKind::fstat, 1, EACCES);
        EXPECT_TRUE(failed(write(header_)));
        EXPECT_EQ(seam.faultsMet(), 1);
    }
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"warelot.dat"});
    EXPECT_EQ(readFile("warelot.dat").value_or(""), pattern(storeHeaderSize));

    // A link that leads nowhere has no bits to take over either.
    fs::remove("warelot.dat");
    fs::create_symlink("nowhere", "warelot.dat");
    EXPECT_TRUE(failed(write(header_)));
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"warelot.dat"});
    EXPECT_TRUE(fs::is_symlink("warelot.dat"));
    EXPECT_FALSE(isOpen(stream_));
}

TEST_F(HeaderFile, FailedReplacementLeavesNoTemporaryBehind) {
    // A directory has taken the header's place since it was read.
    store().write("warelot.dat", pattern(storeHeaderSize));
    ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none);
    fs::remove("warelot.dat");
    fs::create_directory("warelot.dat");
    store().write("warelot.dat/inside", "x");
    EXPECT_TRUE(failed(write(header_)));
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"warelot.dat"});
    EXPECT_EQ(readFile("warelot.dat/inside").value_or(""), "x");
    EXPECT_FALSE(isOpen(stream_));
}

// Another program that rewrites the header while the run writes it: each
// time the run's new version is complete, before it may take the header's
// name, the header gets a new version of its own, its byte 50 counting the
// rewrites. The run's clock stands still but for its sleeps.
struct BusyHeader {
    int rewrites = 0;
    int stopAfter = -1; // the program goes quiet after so many; -1: never
};

class BusyHeaderFile : public HeaderFile {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HeaderFile::SetUp());
        stillclock::reset();
        original_ = storeHeader(40, 7, 9);
        store().write("warelot.dat", original_);
        ASSERT_EQ(readStoreHeader(header_, stream_).failure, FileFailure::none);
    }

    // The header as the other program leaves it after its nth rewrite.
    std::string rewritten(int nth) const {
        std::string bytes = original_;
        bytes[50] = static_cast<char>(nth);
        return bytes;
    }

    // Lowers the counters by 3 items, 1 of them sold and 2 packed, as a run
    // that removed them, while the other program works.
    FileError lowerWhileBusy() {
        CounterChange change;
        change.lowerBy = RemovedItems{3, 2, 1};
        StoreHeader written;
        SystemCallSeam seam;
        seam.useClock(stillclock::gettime, stillclock::sleep);
        seam.beforeEachCall([this](const SeenCall& call) {
            bool newVersionDone = call.kind == CallKind::fsync && isTemporaryName(call.path);
            if (newVersionDone && busy_.rewrites != busy_.stopAfter) {
                ++busy_.rewrites;
                store().write("warelot.dat", rewritten(busy_.rewrites));
            }
        });
        LeftFiles left;
        FileError error = updateStoreHeader(header_, change, stream_, written, left);
        EXPECT_EQ(left.count, 0) << "a clean-up failed";
        return error;
    }

    BusyHeader busy_;
    std::string original_;
};

TEST_F(BusyHeaderFile, AHeaderChangedOnEveryTryIsGivenUpAfterAboutTwoSeconds) {
    FileError error = lowerWhileBusy();
    EXPECT_EQ(error.failure, FileFailure::keptChangingHeader);
    EXPECT_STREQ(error.file, "warelot.dat");
    EXPECT_STREQ(fileErrorText(error), "it kept changing while it was written");
    // The other program's last version stands, and nothing of the run's.
    EXPECT_EQ(readFile("warelot.dat").value_or(""), rewritten(busy_.rewrites));
    EXPECT_EQ(directoryNames("."), std::vector<std::string>{"warelot.dat"});
    EXPECT_FALSE(isOpen(stream_));
    // Tried for two seconds, no more, with pauses that begin short, so that
    // a short burst costs little, and grow, so that a long one is not
    // chased: a few dozen tries, not thousands.
    EXPECT_GE(stillclock::now, 2000000);
    EXPECT_LE(stillclock::now, 2100000);
    ASSERT_FALSE(stillclock::pauses.empty());
    EXPECT_LE(stillclock::pauses.front(), 2000);
    EXPECT_TRUE(std::is_sorted(stillclock::pauses.begin(), stillclock::pauses.end() - 1));
    EXPECT_LE(*std::max_element(stillclock::pauses.begin(), stillclock::pauses.end()), 200000);
    EXPECT_LT(busy_.rewrites, 100);
}

TEST_F(BusyHeaderFile, AHeaderThatStopsChangingIsLoweredWithTheOtherProgramsBytes) {
    for (int quietAfter : {1, 5, 15}) {
        SCOPED_TRACE(quietAfter);
        store().write("warelot.dat", original_);
        busy_ = BusyHeader{};
        stillclock::reset();
        busy_.stopAfter = quietAfter;
        ASSERT_EQ(lowerWhileBusy().failure, FileFailure::none);
        // Its other bytes as the other program last wrote them, its counters
        // lowered from its own.
        EXPECT_EQ(readFile("warelot.dat").value_or(""),
                  withCounts(rewritten(quietAfter), 37, 6, 7));
        EXPECT_EQ(directoryNames("."), std::vector<std::string>{"warelot.dat"});
        EXPECT_LT(stillclock::now, 2000000);
    }
}

} // namespace
