// The file services: names found without regard to case, temporary names,
// exclusive creation and the refusal of what is not a regular file.
#include "store/files.h"

#include "store/file_traits_posix.h"

#include "temp_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh directory of its own, as the program runs in
// the store's directory.
class FileServices : public InTempStore {
  protected:
    // The tests lend this one buffer to each stream in turn, so a stream must be refused or closed
    // before the next is attached to it.
    unsigned char buffer_[64] = {};
};

// One row of the lookup table: the names planted, the name asked for and the answer due. The field
// actual is compared only in rows that expect none; the other rows leave it empty.
struct LookupCase {
    std::vector<std::string> present;
    const char* wanted;
    FileFailure expected;
    const char* actual; // the spelling found, when found
};

// Runs two lookups over the same directory: findFile, which must give the one matching spelling or
// say why it cannot, and findAnySpelling, which must only tell whether the name is taken at all.
// They differ on AUTOS.CAT beside autos.cat: the first answers severalFiles, the second none,
// meaning something was found.
TEST_F(FileServices, FindsTheEntryWhateverItsCase) {
    const LookupCase cases[] = {
        {{"autos.cat"}, "autos.cat", FileFailure::none, "autos.cat"},
        {{"AUTOS.CAT"}, "autos.cat", FileFailure::none, "AUTOS.CAT"},
        {{"Autos.Cat"}, "autos.cat", FileFailure::none, "Autos.Cat"},
        {{"autos.cat"}, "AUTOS.CAT", FileFailure::none, "autos.cat"},
        // No spelling is preferred, the exact one included.
        {{"AUTOS.CAT", "autos.cat"}, "autos.cat", FileFailure::severalFiles, ""},
        {{"AUTOS.CAT", "Autos.cat", "autos.cat"}, "autos.cat", FileFailure::severalFiles, ""},
        {{"AUTOS.CAT", "Autos.cat"}, "autos.cat", FileFailure::severalFiles, ""},
        {{}, "autos.cat", FileFailure::missing, ""},
        {{"autos.ca", "xautos.cat", "autos.cat.x", "autos.bak"},
         "autos.cat",
         FileFailure::missing,
         ""},
    };
    for (const LookupCase& c : cases) {
        for (const std::string& name : c.present) {
            store().write(name, name);
        }
        FileName actual{};
        FileFailure lookup = findFile(c.wanted, actual).failure;
        EXPECT_EQ(lookup, c.expected) << c.wanted << " among " << c.present.size();
        if (c.expected == FileFailure::none) {
            EXPECT_STREQ(actual, c.actual);
        }
        FileFailure anySpelling = findAnySpelling(c.wanted).failure;
        ASSERT_TRUE(anySpelling == FileFailure::none || anySpelling == FileFailure::missing);
        bool taken = anySpelling == FileFailure::none;
        // Works out the answer without the code under test. The sizes are compared first because
        // std::equal goes by the length of n alone: autos.cat.x, with 11 characters, would run
        // past the 9 of autos.cat. The casts are there because tolower is undefined for negative
        // char values.
        bool anyMatch = std::any_of(c.present.begin(), c.present.end(), [&](const std::string& n) {
            return n.size() == std::string(c.wanted).size() &&
                   std::equal(n.begin(), n.end(), c.wanted, [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                   });
        });
        EXPECT_EQ(taken, anyMatch) << c.wanted;
        // The rows share one directory, so a name left here would count as another match in the
        // next row.
        for (const std::string& name : c.present) {
            fs::remove(name);
        }
    }
}

// Files that should open hold their own name as content, so the bytes read back prove which entry
// was opened, apart from the spelling reported in actual.
TEST_F(FileServices, OpensTheOneEntryOfTheName) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and work through the current
        // directory. A failed ASSERT_TRUE inside one leaves only that lambda, not the test.
        void (*make)();
        FileFailure expected;
        const char* actual; // the spelling opened, when opened
    };
    const Case cases[] = {
        {"exact", [] { ASSERT_TRUE(writeFile("autos.cat", "autos.cat")); }, FileFailure::none,
         "autos.cat"},
        {"another case", [] { ASSERT_TRUE(writeFile("AUTOS.CAT", "AUTOS.CAT")); },
         FileFailure::none, "AUTOS.CAT"},
        {"none", [] {}, FileFailure::missing, ""},
        {"two spellings, neither exact",
         [] {
             ASSERT_TRUE(writeFile("AUTOS.CAT", "x"));
             ASSERT_TRUE(writeFile("Autos.cat", "x"));
         },
         FileFailure::severalFiles, ""},
        {"two spellings, one exact",
         [] {
             ASSERT_TRUE(writeFile("AUTOS.CAT", "x"));
             ASSERT_TRUE(writeFile("autos.cat", "x"));
         },
         FileFailure::severalFiles, ""},
        {"a directory", [] { fs::create_directory("autos.cat"); }, FileFailure::notAFile, ""},
        {"a dangling link", [] { fs::create_symlink("nowhere", "autos.cat"); },
         FileFailure::symbolicLink, ""},
    };
    for (const Case& c : cases) {
        c.make();
        FileStream stream{};
        attachBuffer(stream, buffer_, sizeof buffer_);
        FileName actual{};
        FileError error = openExisting(stream, "autos.cat", actual);
        EXPECT_EQ(error.failure, c.expected) << c.what;
        if (!failed(error)) {
            EXPECT_STREQ(actual, c.actual) << c.what;
            // Zero-filled and longer than the 9 characters read, so the text is terminated for the
            // string comparison.
            char text[16] = {};
            EXPECT_EQ(readBytes(stream, text, std::strlen(c.actual)), ReadStatus::whole);
            EXPECT_STREQ(text, c.actual) << c.what;
            EXPECT_TRUE(closeStream(stream));
        } else {
            // A refused open must leave the stream closed, which is why this branch has nothing to
            // close.
            EXPECT_FALSE(isOpen(stream)) << c.what;
        }
        // A missing file is reported with the system's own code and the name that was asked for,
        // as no entry's spelling exists to report.
        if (error.failure == FileFailure::missing) {
            EXPECT_EQ(error.code, ENOENT) << c.what;
            EXPECT_STREQ(error.file, "autos.cat") << c.what;
        }
        store().clear();
    }
}

TEST_F(FileServices, StatusIsNeverTakenThroughALink) {
    // The store's files are read, and their status taken, by their own
    // entries: a link is refused, wherever it leads.
    store().write("autos.cat", "x");
    // Bits other than the 0644 a new file usually gets, so the mode checked below must come from
    // this file.
    fs::permissions("autos.cat", fs::perms(0640));
    fs::create_symlink("autos.cat", "link");
    fs::create_symlink("nowhere", "dangling");
    for (const char* name : {"link", "dangling"}) {
        FileStream stream{};
        attachBuffer(stream, buffer_, sizeof buffer_);
        EXPECT_EQ(openForReading(stream, name).failure, FileFailure::symbolicLink) << name;
        EXPECT_FALSE(isOpen(stream));
    }
    FileStream stream{};
    attachBuffer(stream, buffer_, sizeof buffer_);
    ASSERT_FALSE(failed(openForReading(stream, "autos.cat")));
    FileTraits traits;
    // The traits are asked of the open stream, not of a name, so they belong to the very file that
    // was opened.
    ASSERT_FALSE(failed(readTraits(stream, traits)));
    EXPECT_EQ(posixTraits(traits).mode, 0640U);
    EXPECT_TRUE(closeStream(stream));
}

// The name has 30 characters. It stays missing even when the exact spelling is present, and also
// when both spellings are, where a name of ordinary length would give severalFiles.
TEST_F(FileServices, NameTooLongForADosNameIsNeverFound) {
    // No store name is this long; another spelling of it must not be copied.
    const char* wanted = "abcdefghijklmnopqrstuvwxyz.cat";
    store().write("ABCDEFGHIJKLMNOPQRSTUVWXYZ.CAT", "x");
    FileName actual{};
    EXPECT_EQ(findFile(wanted, actual).failure, FileFailure::missing);
    store().write(wanted, "x");
    EXPECT_EQ(findFile(wanted, actual).failure, FileFailure::missing);
}

TEST_F(FileServices, JoinsNamesThatFit) {
    FileName name{};
    EXPECT_TRUE(makeFileName(name, "autos", ".cat"));
    EXPECT_STREQ(name, "autos.cat");
    EXPECT_TRUE(makeFileName(name, "12345678", ".bak"));
    EXPECT_STREQ(name, "12345678.bak");
    // 8 and 4 characters fit, 12 and 4 do not. The refusal also empties the name, so the
    // 12345678.bak of the call before does not linger as a result.
    EXPECT_FALSE(makeFileName(name, "123456789012", ".bak"));
    EXPECT_STREQ(name, "");
}

// The numbers are tried from 1 upwards and a name counts as taken in any case: Tmp1 and tMP2 lead
// to TMP3, while TMP2 alone leaves TMP1 free.
TEST_F(FileServices, TemporaryTakesTheFirstFreeNameInAnyCase) {
    struct Case {
        std::vector<std::string> planted;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "TMP1.$$$"},           {{"TMP1.$$$"}, "TMP2.$$$"},
        {{"tmp1.$$$"}, "TMP2.$$$"}, {{"Tmp1.$$$", "tMP2.$$$"}, "TMP3.$$$"},
        {{"TMP2.$$$"}, "TMP1.$$$"},
    };
    for (const Case& c : cases) {
        for (const std::string& name : c.planted) {
            store().write(name, "planted");
        }
        FileStream stream{};
        attachBuffer(stream, buffer_, sizeof buffer_);
        FileName name{};
        ASSERT_FALSE(failed(createTemporary(stream, name, traitsWithMode(0600))));
        EXPECT_STREQ(name, c.expected);
        EXPECT_TRUE(finishWriting(stream));
        // The planted files must keep their content: a taken name is passed over, not truncated.
        for (const std::string& planted : c.planted) {
            EXPECT_EQ(readFile(planted).value_or(""), "planted") << planted;
        }
        store().clear();
    }
}

// A link takes its name whether or not it leads anywhere, so numbers 1 and 2 are both passed over.
// Following the first would overwrite victim; creating through the second would make the file
// nowhere.
TEST_F(FileServices, TemporaryNeverFollowsALink) {
    store().write("victim", "the store's own");
    fs::create_symlink("victim", "TMP1.$$$");
    fs::create_symlink("nowhere", "tmp2.$$$");
    FileStream stream{};
    attachBuffer(stream, buffer_, sizeof buffer_);
    FileName name{};
    ASSERT_FALSE(failed(createTemporary(stream, name, traitsWithMode(0600))));
    EXPECT_STREQ(name, "TMP3.$$$");
    ASSERT_TRUE(writeBytes(stream, "new", 3));
    EXPECT_TRUE(finishWriting(stream));
    EXPECT_EQ(readFile("victim").value_or(""), "the store's own");
    EXPECT_FALSE(fs::exists("nowhere"));
    EXPECT_EQ(readFile("TMP3.$$$").value_or(""), "new");
}

// The dangling link is the subtle case: its target does not exist, yet the name is taken, and the
// target must not come into being.
TEST_F(FileServices, ExclusiveCreateRefusesAnyExistingName) {
    store().write("taken", "old");
    fs::create_symlink("nowhere", "link");
    FileStream stream{};
    attachBuffer(stream, buffer_, sizeof buffer_);
    EXPECT_EQ(createExclusive(stream, "taken", traitsWithMode(0644)).failure,
              FileFailure::nameTaken);
    EXPECT_EQ(createExclusive(stream, "link", traitsWithMode(0644)).failure,
              FileFailure::nameTaken);
    EXPECT_EQ(readFile("taken").value_or(""), "old");
    EXPECT_FALSE(fs::exists("nowhere"));
}

TEST_F(FileServices, CreatedFileCarriesTheGivenBitsWhateverTheUmask) {
    // Under this mask a plain creation with 0644 or 0666 would end as 0600, so the bits must be
    // set in a way the mask does not touch. The mask belongs to the whole process, hence the saved
    // value.
    mode_t previous = umask(077);
    for (unsigned mode : {0644U, 0640U, 0666U, 0400U}) {
        FileStream stream{};
        attachBuffer(stream, buffer_, sizeof buffer_);
        ASSERT_FALSE(failed(createExclusive(stream, "made", traitsWithMode(mode))));
        FileTraits got;
        EXPECT_FALSE(failed(readTraits(stream, got)));
        EXPECT_TRUE(finishWriting(stream));
        EXPECT_EQ(posixTraits(got).mode, mode);
        struct stat status {};
        ASSERT_EQ(stat("made", &status), 0);
        // st_mode holds the file type as well; the mask leaves the permission bits, turning
        // 0100644 into 0644.
        EXPECT_EQ(status.st_mode & 07777U, mode);
        // The next round creates the same name exclusively and would be refused if it were still
        // there.
        fs::remove("made");
    }
    umask(previous);
}

TEST_F(FileServices, ReadingRefusesWhatIsNotARegularFile) {
    fs::create_directory("folder");
    // Opening a FIFO for reading normally waits for a writer, and here none ever comes.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    fs::create_symlink("loop2", "loop1");
    fs::create_symlink("loop1", "loop2");
    fs::create_symlink("nowhere", "dangling");
    alarm(20); // a FIFO that blocks the open ends the test instead of hanging it
    for (const char* name : {"folder", "fifo", "loop1", "dangling", "absent"}) {
        FileStream stream{};
        attachBuffer(stream, buffer_, sizeof buffer_);
        EXPECT_TRUE(failed(openForReading(stream, name))) << name;
        EXPECT_FALSE(isOpen(stream)) << name;
    }
    // Cancels the pending alarm, whose signal would otherwise end the process during a later test.
    alarm(0);
}

TEST_F(FileServices, ReadsBytesAcrossBufferRefills) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) {
        // Neighbouring bytes differ by 7 modulo 256, so a byte lost or doubled at a refill shows
        // up in the comparison.
        bytes += static_cast<char>(i * 7);
    }
    store().write("data", bytes);
    FileStream stream{};
    attachBuffer(stream, buffer_, 10); // far smaller than what is read at once
    ASSERT_FALSE(failed(openForReading(stream, "data")));
    std::string got;
    char block[64];
    for (;;) {
        ReadStatus status = readBytes(stream, block, sizeof block);
        ASSERT_NE(status, ReadStatus::failed);
        // The end is also the answer when fewer bytes remain than were asked for, so a block is
        // appended only when it was filled.
        if (status == ReadStatus::end) {
            break;
        }
        got.append(block, sizeof block);
    }
    EXPECT_TRUE(closeStream(stream));
    // 1000 / 64 is 15, so 15 whole blocks, 960 bytes, are expected. The last 40 do not fill a
    // block and are left out.
    EXPECT_EQ(got, bytes.substr(0, 1000 / 64 * 64));
}

} // namespace
