// The file services on Windows: device names refused before any call,
// bytes as they are, the store's own program reading and writing beside a
// run, what is no file refused, hard links and their fallback, the
// directory's flush, the traits a new version keeps and the words of the
// system's errors. What Wine cannot make (a reparse point, a device, another
// owner) is made through the seam.
#include "store/device_names.h"
#include "store/file_system.h"
#include "store/file_traits_windows.h"
#include "store/files.h"
#include "store/replacement.h"

#include "system_call_seam_windows.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

class WindowsFiles : public InTempStore {
  protected:
    void TearDown() override { closeBase(); }
    void closeBase() {
        if (isOpen(base_)) {
            closeStream(base_);
        }
    }
    // autos.cat opened as a replacement's base, as the purge opens it.
    ReplacementBase openedBase() {
        closeBase();
        attachBuffer(base_, baseBuffer_, sizeof baseBuffer_);
        EXPECT_FALSE(failed(openForReading(base_, "autos.cat")));
        return ReplacementBase{&base_, 0};
    }
    unsigned char buffer_[64] = {};
    FileStream base_{};
    unsigned char baseBuffer_[64] = {};
};

TEST(DeviceNames, TheNamesWindowsKeepsForDevicesWithAnyExtensionAndCase) {
    const char* const devices[] = {"con",         "CON",        "Con.cat",
                                   "con.bak",     "con .cat",   "con  ",
                                   "con.",        "prn.cat",    "aux.dat",
                                   "nul",         "NUL.TXT",    "com1.cat",
                                   "COM9",        "com0.x",     "lpt1",
                                   "LPT9.CAT",    "lpt0.bak",   "conin$",
                                   "CONOUT$",     "conin$.x",   "com\xC2\xB9.cat",
                                   "lpt\xC2\xB3", "com\xC2\xB2"};
    for (const char* name : devices) {
        EXPECT_TRUE(isDeviceName(name)) << name;
    }
    const char* const files[] = {
        "console.cat", "cons.cat",        "com10.cat", "com.cat",   "lpt.cat",
        "lptx.cat",    "acon.cat",        "nul_.cat",  "auxx",      ".con",
        "com1x.cat",   "com\xC2\xB4.cat", "",          "autos.cat", "TMP1.$$$",
        "x.con"};
    for (const char* name : files) {
        EXPECT_FALSE(isDeviceName(name)) << name;
    }
}

// "con.cat" never reaches the console: every call given a name refuses it
// before the system sees it.
TEST_F(WindowsFiles, ADeviceNameIsRefusedBeforeAnyCall) {
    store().write("autos.cat", "x");
    FileTraits traits;
    newFileTraits(traits);
    for (const char* device : {"con.cat", "NUL.BAK", "aux", "com1.dat", "lpt9.cat", "conout$"}) {
        SCOPED_TRACE(device);
        SystemCallSeam seam;
        FileStream stream{};
        FileVersion version;
        FileError errors[] = {
            openForReading(stream, device),
            createExclusive(stream, device, traits),
            createEmpty(device),
            removeFile(device),
            linkFile("autos.cat", device),
            linkFile(device, "autos.bak"),
            renameFile("autos.cat", device),
            renameFile(device, "autos.cat"),
            fileVersionOf(device, version),
        };
        for (const FileError& error : errors) {
            EXPECT_EQ(error.failure, FileFailure::deviceName);
            EXPECT_STREQ(fileErrorText(error), "is the name of a device");
            EXPECT_TRUE(isStoreReason(error));
        }
        EXPECT_TRUE(seam.calls().empty()) << kindName(seam.calls().front().kind);
        EXPECT_FALSE(isOpen(stream));
    }
    EXPECT_EQ(store().read("autos.cat"), "x");
}

// Every byte goes to the disk and comes back as it is: no text mode, no
// end at byte 26.
TEST_F(WindowsFiles, BytesAreWrittenAndReadAsTheyAre) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    bytes += "\r\n\n\x1a\x1a";
    FileTraits traits;
    newFileTraits(traits);
    FileStream out{};
    attachBuffer(out, buffer_, sizeof buffer_);
    ASSERT_FALSE(failed(createExclusive(out, "bytes.dat", traits)));
    ASSERT_TRUE(writeBytes(out, bytes.data(), bytes.size()));
    ASSERT_TRUE(finishWriting(out));
    EXPECT_EQ(store().read("bytes.dat"), bytes);

    FileStream in{};
    attachBuffer(in, buffer_, sizeof buffer_);
    ASSERT_FALSE(failed(openForReading(in, "bytes.dat")));
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(readBytes(in, back.data(), back.size()), ReadStatus::whole);
    unsigned char more = 0;
    EXPECT_EQ(readByte(in, more), ReadStatus::end);
    EXPECT_EQ(back, bytes);
    long long size = 0;
    EXPECT_FALSE(failed(openFileSize(in, size)));
    EXPECT_EQ(size, static_cast<long long>(bytes.size()));
    EXPECT_TRUE(closeStream(in));
}

// A copy of a range of one file into another reads at an offset and
// leaves the stream reading on where it was; past the end, the file was cut.
TEST_F(WindowsFiles, AReadAtAnOffsetLeavesTheStreamWhereItWas) {
    store().write("from.cat", "0123456789");
    unsigned char inBuffer[4];
    FileStream in{};
    attachBuffer(in, inBuffer, sizeof inBuffer);
    ASSERT_FALSE(failed(openForReading(in, "from.cat")));
    char first[2] = {};
    ASSERT_EQ(readBytes(in, first, 2), ReadStatus::whole);
    FileTraits traits;
    newFileTraits(traits);
    FileStream out{};
    attachBuffer(out, buffer_, sizeof buffer_);
    ASSERT_FALSE(failed(createExclusive(out, "to.cat", traits)));
    EXPECT_EQ(copyThroughBuffer(in, 6, out, 3), TransferStatus::done);
    EXPECT_EQ(copyThroughBuffer(in, 9, out, 2), TransferStatus::readFailed);
    EXPECT_EQ(in.error.code, ERROR_IO_DEVICE);
    char rest[8] = {};
    EXPECT_EQ(readBytes(in, rest, 8), ReadStatus::whole);
    EXPECT_EQ(std::string(first, 2) + std::string(rest, 8), "0123456789");
    EXPECT_TRUE(closeStream(in));
    ASSERT_TRUE(finishWriting(out));
    EXPECT_EQ(store().read("to.cat"), "6789");
    std::uint64_t copied = 1;
    EXPECT_EQ(copyByKernel(in, 0, out, 10, copied), TransferStatus::refused);
    EXPECT_EQ(copied, 0U);
    EXPECT_EQ(sharingBlockSize(in, out), 0U);
}

// While a run reads a catalog, the store's own program may still read,
// write, rename and remove it.
TEST_F(WindowsFiles, TheStoresOwnProgramWorksOnBesideARun) {
    store().write("autos.cat", "records");
    FileStream in{};
    attachBuffer(in, buffer_, sizeof buffer_);
    ASSERT_FALSE(failed(openForReading(in, "autos.cat")));
    HANDLE other = CreateFileW(L"autos.cat", GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(other, "R", 1, &written, nullptr));
    EXPECT_TRUE(CloseHandle(other));
    char first = 0;
    EXPECT_EQ(readBytes(in, &first, 1), ReadStatus::whole);
    EXPECT_EQ(first, 'R');
    EXPECT_TRUE(MoveFileExW(L"autos.cat", L"moved.cat", 0)) << GetLastError();
    EXPECT_TRUE(closeStream(in));
}

TEST_F(WindowsFiles, ACreateIsExclusive) {
    store().write("TMP1.$$$", "someone's");
    FileTraits traits;
    newFileTraits(traits);
    FileStream out{};
    attachBuffer(out, buffer_, sizeof buffer_);
    FileError error = createExclusive(out, "tmp1.$$$", traits);
    EXPECT_EQ(error.failure, FileFailure::nameTaken);
    EXPECT_STREQ(error.file, "tmp1.$$$");
    EXPECT_FALSE(isOpen(out));
    EXPECT_EQ(createEmpty("TMP1.$$$").failure, FileFailure::nameTaken);
    FileName name{};
    ASSERT_FALSE(failed(createTemporary(out, name, traits)));
    EXPECT_STREQ(name, "TMP2.$$$");
    EXPECT_TRUE(closeStream(out));
    EXPECT_EQ(store().read("TMP1.$$$"), "someone's");
}

// A directory, a device and a reparse point (a symbolic link, a junction)
// are no catalogs.
TEST_F(WindowsFiles, WhatIsNoFileIsRefused) {
    ASSERT_TRUE(CreateDirectoryW(L"dir.cat", nullptr));
    store().write("link.cat", "the target's bytes");
    store().write("tty.cat", "");
    SystemCallSeam seam;
    seam.pretendReparsePoint("link.cat");
    seam.pretendDevice("tty.cat");
    struct Case {
        const char* name;
        FileFailure failure;
    };
    for (const Case& c :
         {Case{"dir.cat", FileFailure::notAFile}, Case{"link.cat", FileFailure::symbolicLink},
          Case{"tty.cat", FileFailure::notAFile}, Case{"none.cat", FileFailure::missing}}) {
        FileStream in{};
        attachBuffer(in, buffer_, sizeof buffer_);
        FileError error = openForReading(in, c.name);
        EXPECT_EQ(error.failure, c.failure) << c.name;
        EXPECT_STREQ(error.file, c.name);
        EXPECT_NE(std::string(fileErrorText(error)), "") << c.name;
        EXPECT_FALSE(isOpen(in)) << c.name;
    }
    EXPECT_TRUE(seam.stillOpen().empty()) << seam.stillOpen().front();
    // A directory does not take the name of a file, as on Linux (Wine
    // would rename it).
    store().write("TMP1.$$$", "");
    FileError moved = renameFile("dir.cat", "TMP1.$$$");
    EXPECT_EQ(moved.failure, FileFailure::notAFile);
    EXPECT_STREQ(fileErrorText(moved), "Is a directory"); // as a Linux run says it
    EXPECT_EQ(GetFileAttributesW(L"dir.cat") & FILE_ATTRIBUTE_DIRECTORY,
              DWORD{FILE_ATTRIBUTE_DIRECTORY});
}

// The list gives each entry once, in UTF-8, and a short name beside a long
// one takes that name too; a short name that is the long one in capitals
// (NTFS keeps one for "Autos.Cat") is the same entry.
TEST_F(WindowsFiles, EntriesAreListedWithTheirShortNames) {
    store().write("Autos.Cat", "a");
    store().write("Boats catalog.bak", "b");
    store().write("\xC3\xA4rger.cat", "c");
    SystemCallSeam seam;
    seam.pretendShortName("Autos.Cat", "AUTOS.CAT");
    seam.pretendShortName("Boats catalog.bak", "BOATSC~1.BAK");
    seam.pretendShortName("\xC3\xA4rger.cat", "RGER~1.CAT");
    std::vector<std::string> names;
    ASSERT_FALSE(failed(listDirectory(
        [](const char* name, void* context) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(name);
        },
        &names)));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Autos.Cat", "BOATSC~1.BAK", "Boats catalog.bak",
                                               "RGER~1.CAT", "\xC3\xA4rger.cat"}));
    FileName actual{};
    EXPECT_FALSE(failed(findFile("autos.cat", actual)));
    EXPECT_STREQ(actual, "Autos.Cat");
    EXPECT_EQ(findAnySpelling("boatsc~1.bak").failure, FileFailure::none);
    EXPECT_TRUE(seam.stillOpen().empty());
}

TEST_F(WindowsFiles, AnEmptyDirectoryListsNothingAndAFailedListIsAFailure) {
    std::vector<std::string> names;
    auto add = [](const char* name, void* context) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(name);
    };
    {
        SystemCallSeam seam;
        seam.refuse(CallKind::findFirstFile, ERROR_FILE_NOT_FOUND); // a drive's empty root
        EXPECT_FALSE(failed(listDirectory(add, &names)));
    }
    for (CallKind kind : {CallKind::findFirstFile, CallKind::findNextFile, CallKind::findClose}) {
        SystemCallSeam seam;
        seam.refuse(kind, ERROR_IO_DEVICE);
        FileError error = listDirectory(add, &names);
        EXPECT_EQ(error.failure, FileFailure::system) << kindName(kind);
        EXPECT_EQ(error.code, ERROR_IO_DEVICE) << kindName(kind);
        EXPECT_TRUE(seam.stillOpen().empty());
    }
    EXPECT_TRUE(names.empty());
}

// A version is the file (its volume and number), its size and its times: a
// write, or another file in its place, is another version.
TEST_F(WindowsFiles, AVersionChangesWithAWriteOrAnotherFile) {
    store().write("autos.cat", "one");
    FileVersion first;
    ASSERT_FALSE(failed(fileVersionOf("autos.cat", first)));
    FileStream in{};
    attachBuffer(in, buffer_, sizeof buffer_);
    ASSERT_FALSE(failed(openForReading(in, "autos.cat")));
    EXPECT_TRUE(sameVersion(openedVersion(in), first, true));
    EXPECT_TRUE(closeStream(in));
    EXPECT_EQ(first.size, 3);

    store().write("autos.cat", "one more");
    FileVersion written;
    ASSERT_FALSE(failed(fileVersionOf("autos.cat", written)));
    EXPECT_FALSE(sameVersion(first, written, false));
    EXPECT_EQ(written.index, first.index);

    store().write("other.cat", "one more");
    ASSERT_TRUE(MoveFileExW(L"other.cat", L"autos.cat", MOVEFILE_REPLACE_EXISTING));
    FileVersion replaced;
    ASSERT_FALSE(failed(fileVersionOf("autos.cat", replaced)));
    EXPECT_NE(replaced.index, written.index);
    EXPECT_FALSE(sameVersion(written, replaced, false));
    EXPECT_EQ(fileVersionOf("none.cat", replaced).failure, FileFailure::missing);
}

TEST_F(WindowsFiles, AHardLinkOrTheReasonThatNoneCanBeMade) {
    store().write("autos.cat", "old");
    ASSERT_FALSE(failed(linkFile("autos.cat", "autos.bak")));
    EXPECT_EQ(store().read("autos.bak"), "old");
    FileError taken = linkFile("autos.cat", "autos.bak");
    EXPECT_EQ(taken.failure, FileFailure::nameTaken);
    EXPECT_STREQ(taken.file, "autos.bak");
    EXPECT_EQ(linkFile("none.cat", "none.bak").failure, FileFailure::missing);

    // FAT32 and exFAT, a share, another volume, too many links, and access
    // refused (Wine's answer for a file system without links): a copy does.
    const DWORD noLinks[] = {ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED, ERROR_NOT_SAME_DEVICE,
                             ERROR_TOO_MANY_LINKS, ERROR_ACCESS_DENIED};
    for (DWORD code : noLinks) {
        SystemCallSeam seam;
        seam.refuseLinks(code);
        FileError error = linkFile("autos.cat", "second.bak");
        EXPECT_EQ(error.failure, FileFailure::linksRefused) << code;
        EXPECT_EQ(error.code, static_cast<int>(code));
    }
    SystemCallSeam seam;
    seam.refuseLinks(ERROR_DISK_FULL);
    EXPECT_EQ(linkFile("autos.cat", "second.bak").failure, FileFailure::system);
}

// The directory is flushed through a handle that may write it; where
// Windows flushes none, or this user may not open it so, the renames stand
// as the volume keeps them.
TEST_F(WindowsFiles, TheDirectoryIsFlushedWhereWindowsCan) {
    {
        SystemCallSeam seam;
        EXPECT_FALSE(failed(syncDirectory()));
        EXPECT_EQ(seam.count(CallKind::flushDirectory), 1);
        EXPECT_TRUE(seam.stillOpen().empty());
    }
    const DWORD noFlush[] = {ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED, ERROR_ACCESS_DENIED};
    for (DWORD code : noFlush) {
        for (CallKind kind : {CallKind::createFile, CallKind::flushDirectory}) {
            SystemCallSeam seam;
            seam.refuse(kind, code);
            EXPECT_FALSE(failed(syncDirectory())) << kindName(kind) << " " << code;
            EXPECT_TRUE(seam.stillOpen().empty());
        }
    }
    for (CallKind kind : {CallKind::createFile, CallKind::flushDirectory, CallKind::closeHandle}) {
        SystemCallSeam seam;
        seam.refuse(kind, ERROR_IO_DEVICE);
        FileError error = syncDirectory();
        EXPECT_EQ(error.failure, FileFailure::system) << kindName(kind);
        EXPECT_EQ(error.code, ERROR_IO_DEVICE);
    }
}

// A file its owner marked read-only is one that Windows lets no rename
// replace: it is refused before anything is made.
TEST_F(WindowsFiles, AReadOnlyFileIsNotReplaced) {
    store().write("autos.cat", "kept");
    ASSERT_TRUE(SetFileAttributesW(L"autos.cat", FILE_ATTRIBUTE_READONLY));
    FileStream in{};
    attachBuffer(in, buffer_, sizeof buffer_);
    ASSERT_FALSE(failed(openForReading(in, "autos.cat")));
    FileTraits traits;
    FileError error = readTraits(in, traits);
    EXPECT_EQ(error.failure, FileFailure::readOnly);
    EXPECT_STREQ(fileErrorText(error), "it is read-only");
    EXPECT_TRUE(isStoreReason(error));
    EXPECT_TRUE(closeStream(in));
    EXPECT_TRUE(SetFileAttributesW(L"autos.cat", FILE_ATTRIBUTE_NORMAL));
}

// A previous backup marked read-only would be set aside but could not be
// removed: it is not moved, and the replacement that would set it aside
// leaves both names as they were.
TEST_F(WindowsFiles, AReadOnlyPreviousBackupIsNotSetAside) {
    store().write("autos.cat", "old");
    store().write("autos.bak", "older");
    ASSERT_TRUE(SetFileAttributesW(L"autos.bak", FILE_ATTRIBUTE_READONLY));
    FileName aside{};
    FileError error = moveToTemporary("autos.bak", aside);
    EXPECT_EQ(error.failure, FileFailure::readOnly);
    EXPECT_STREQ(error.file, "autos.bak");
    FileTraits traits;
    newFileTraits(traits);
    Replacement replacement;
    FileStream out{};
    attachBuffer(out, buffer_, sizeof buffer_);
    ASSERT_TRUE(beginReplacement(replacement, "autos.cat", openedBase(), traits, out));
    ASSERT_TRUE(writeBytes(out, "new", 3));
    EXPECT_EQ(commitKeepingOld(replacement, "autos.bak"), Commit::failed);
    closeBase(); // a name removed while its file is open goes with the last handle
    EXPECT_EQ(replacement.error.failure, FileFailure::readOnly);
    EXPECT_TRUE(SetFileAttributesW(L"autos.bak", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(store().read("autos.cat"), "old");
    EXPECT_EQ(store().read("autos.bak"), "older");
    EXPECT_EQ(store().names(), (std::vector<std::string>{"autos.bak", "autos.cat"}));
}

// The store's own program holds the catalog open (sharing it all) while
// its new version is to take the name. Windows 10 renames the POSIX way and
// replaces it (the program reads on in the old version, as on Linux); Wine
// and older Windows refuse, and nothing is replaced. Where the old version's
// second name (a hard link) took the backup name, that name holds a file
// that is open too, and cannot take the previous backup back: it stays
// under its temporary name, which the replacement names. No version is
// lost either way.
TEST_F(WindowsFiles, AFileThatAnotherProgramHoldsOpenIsReplacedWholeOrNotAtAll) {
    store().write("autos.cat", "old");
    store().write("autos.bak", "older");
    HANDLE held = CreateFileW(L"autos.cat", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    FileTraits traits;
    newFileTraits(traits);
    Replacement replacement;
    FileStream out{};
    attachBuffer(out, buffer_, sizeof buffer_);
    ASSERT_TRUE(beginReplacement(replacement, "autos.cat", openedBase(), traits, out));
    ASSERT_TRUE(writeBytes(out, "new", 3));
    Commit commit = commitKeepingOld(replacement, "autos.bak");
    char first = 0;
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(held, &first, 1, &got, nullptr));
    EXPECT_EQ(first, 'o') << "the holder reads on in the old version";
    EXPECT_TRUE(CloseHandle(held));
    std::vector<std::string> names{"autos.bak", "autos.cat"};
    if (commit == Commit::replaced) {
        EXPECT_EQ(store().read("autos.cat"), "new");
        EXPECT_EQ(store().read("autos.bak"), "old");
    } else {
        ASSERT_EQ(commit, Commit::failed);
        EXPECT_EQ(replacement.error.code, ERROR_ACCESS_DENIED) << fileErrorText(replacement.error);
        EXPECT_EQ(store().read("autos.cat"), "old");
        if (replacement.left.count == 0) {
            EXPECT_EQ(store().read("autos.bak"), "older");
        } else {
            ASSERT_EQ(replacement.left.count, 1);
            const LeftFile& left = replacement.left.files[0];
            EXPECT_EQ(left.holding, LeftHolding::backupAside);
            EXPECT_EQ(store().read("autos.bak"), "old");
            EXPECT_EQ(store().read(left.name), "older");
            names.insert(names.begin(), left.name);
        }
    }
    EXPECT_EQ(store().names(), names);
}

// The old version's traits as a replacement takes them over, through the
// seam's descriptor for it.
class WindowsTraitsTest : public WindowsFiles {
  protected:
    FileTraits traitsOf(const char* name) {
        FileStream in{};
        attachBuffer(in, buffer_, sizeof buffer_);
        FileTraits traits;
        EXPECT_FALSE(failed(openForReading(in, name)));
        EXPECT_FALSE(failed(readTraits(in, traits)));
        EXPECT_TRUE(closeStream(in));
        return traits;
    }
    // A replacement of autos.cat that keeps its old version as autos.bak.
    Commit replace(const FileTraits& traits) {
        Replacement replacement;
        FileStream out{};
        attachBuffer(out, buffer_, sizeof buffer_);
        if (!beginReplacement(replacement, "autos.cat", openedBase(), traits, out)) {
            error_ = replacement.error;
            return Commit::failed;
        }
        EXPECT_TRUE(writeBytes(out, "new", 3));
        Commit commit = commitKeepingOld(replacement, "autos.bak");
        closeBase();
        error_ = replacement.error;
        return commit;
    }
    FileError error_;
};

// Another user's file, with a DACL of its own: the new version is given
// that owner, group and DACL, protected as it was.
const wchar_t otherOwners[] = L"O:BAG:BUD:P(A;;FA;;;BA)(A;;FR;;;WD)";

TEST_F(WindowsTraitsTest, TheNewVersionAndItsCopiedBackupTakeOverTheDescriptor) {
    store().write("autos.cat", "old");
    SystemCallSeam seam;
    seam.pretendDescriptor("autos.cat", descriptorOf(otherOwners));
    seam.refuseLinks(ERROR_INVALID_FUNCTION); // the backup is a copy, made with them too
    FileTraits traits = traitsOf("autos.cat");
    ASSERT_EQ(replace(traits), Commit::replaced) << fileErrorText(error_);
    EXPECT_EQ(store().read("autos.cat"), "new");
    EXPECT_EQ(store().read("autos.bak"), "old");
    std::vector<std::string> given;
    for (const SecurityGiven& security : seam.securityGiven()) {
        given.push_back(security.owner + " " + security.group + " " + security.dacl + " " +
                        std::to_string(security.parts));
    }
    const std::string owner = "S-1-5-32-544 S-1-5-32-545  3";
    const std::string dacl =
        "  D:(A;;FA;;;BA)(A;;FR;;;WD) " +
        std::to_string(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
    EXPECT_EQ(given, (std::vector<std::string>{owner, dacl, owner, dacl}));
    EXPECT_EQ(seam.count(CallKind::reOpenFile), 2);
    EXPECT_TRUE(seam.stillOpen().empty()) << seam.stillOpen().front();
}

// Where the descriptor is the one a new file has already (the runner's own
// file, in the directory that gives every file the same), nothing is set.
TEST_F(WindowsTraitsTest, ADescriptorThatIsThereAlreadyIsNotSetAgain) {
    store().write("autos.cat", "old");
    SystemCallSeam seam;
    FileTraits traits = traitsOf("autos.cat");
    ASSERT_EQ(replace(traits), Commit::replaced) << fileErrorText(error_);
    EXPECT_EQ(seam.count(CallKind::setSecurityInfo), 0);
    EXPECT_EQ(seam.count(CallKind::reOpenFile), 0);
}

// The owner cannot be given by this user: nothing is replaced, and no
// temporary is left.
TEST_F(WindowsTraitsTest, AnOwnerThatCannotBeGivenLeavesTheFileAsItWas) {
    store().write("autos.cat", "old");
    struct Case {
        CallKind kind;
        DWORD code;
        FileFailure failure;
    };
    for (const Case& c :
         {Case{CallKind::setSecurityInfo, ERROR_INVALID_OWNER, FileFailure::ownerNotKept},
          Case{CallKind::setSecurityInfo, ERROR_PRIVILEGE_NOT_HELD, FileFailure::ownerNotKept},
          Case{CallKind::reOpenFile, ERROR_ACCESS_DENIED, FileFailure::ownerNotKept},
          Case{CallKind::setSecurityInfo, ERROR_IO_DEVICE, FileFailure::system},
          Case{CallKind::getKernelObjectSecurity, ERROR_IO_DEVICE, FileFailure::system}}) {
        SCOPED_TRACE(std::string(kindName(c.kind)) + " " + std::to_string(c.code));
        SystemCallSeam seam;
        seam.pretendDescriptor("autos.cat", descriptorOf(otherOwners));
        FileTraits traits = traitsOf("autos.cat");
        seam.refuse(c.kind, c.code);
        EXPECT_EQ(replace(traits), Commit::failed);
        EXPECT_EQ(error_.failure, c.failure);
        EXPECT_EQ(store().read("autos.cat"), "old");
        EXPECT_EQ(store().names(), std::vector<std::string>{"autos.cat"});
    }
}

// The runner's own file, as the descriptor of autos.cat says, with another
// primary group.
std::string ownFileWithGroup(const wchar_t* group) {
    HANDLE file = CreateFileW(L"autos.cat", READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    unsigned char descriptor[4096];
    DWORD needed = 0;
    LPWSTR text = nullptr;
    bool read = file != INVALID_HANDLE_VALUE &&
                GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, descriptor,
                                        sizeof descriptor, &needed) &&
                ConvertSecurityDescriptorToStringSecurityDescriptorW(
                    descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION, &text, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!read) {
        ADD_FAILURE() << "no descriptor of autos.cat: " << GetLastError();
        return {};
    }
    std::wstring sddl = std::wstring(text) + L"G:" + group + L"D:(A;;FA;;;WD)";
    LocalFree(text);
    return descriptorOf(sddl.c_str());
}

// The primary group grants nothing on Windows: one that this user may not
// give stays as the new file has it, where the owner is kept.
TEST_F(WindowsTraitsTest, AGroupThatCannotBeGivenStaysAsTheNewFileHasIt) {
    store().write("autos.cat", "old");
    const DWORD refusals[] = {ERROR_ACCESS_DENIED, ERROR_INVALID_OWNER};
    for (DWORD code : refusals) {
        SystemCallSeam seam;
        seam.pretendDescriptor("autos.cat", ownFileWithGroup(L"BA"));
        FileTraits traits = traitsOf("autos.cat");
        seam.refuse(CallKind::reOpenFile, code);
        EXPECT_EQ(replace(traits), Commit::replaced) << fileErrorText(error_);
        EXPECT_EQ(seam.count(CallKind::reOpenFile), 1);
        store().write("autos.cat", "old");
    }
    SystemCallSeam seam;
    seam.pretendDescriptor("autos.cat", ownFileWithGroup(L"BA"));
    FileTraits traits = traitsOf("autos.cat");
    seam.refuse(CallKind::reOpenFile, ERROR_IO_DEVICE);
    EXPECT_EQ(replace(traits), Commit::failed);
    EXPECT_EQ(error_.failure, FileFailure::system);
    EXPECT_EQ(store().read("autos.cat"), "old");
}

// A descriptor larger than the traits hold is not dropped: the file is not
// replaced. A volume without security (FAT) has none to keep.
TEST_F(WindowsTraitsTest, ADescriptorIsKeptWholeOrTheVolumeHasNone) {
    store().write("autos.cat", "old");
    std::wstring huge = L"O:BAG:BUD:P";
    for (int i = 0; i < 200; ++i) {
        huge += L"(A;;FR;;;S-1-5-21-1-2-3-" + std::to_wstring(1000 + i) + L")";
    }
    FileTraits traits;
    {
        SystemCallSeam seam;
        seam.pretendDescriptor("autos.cat", descriptorOf(huge.c_str()));
        FileStream in{};
        attachBuffer(in, buffer_, sizeof buffer_);
        ASSERT_FALSE(failed(openForReading(in, "autos.cat")));
        FileError error = readTraits(in, traits);
        EXPECT_EQ(error.failure, FileFailure::system);
        EXPECT_EQ(error.code, ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(closeStream(in));
    }
    {
        SystemCallSeam seam;
        seam.refuse(CallKind::getKernelObjectSecurity, ERROR_INVALID_FUNCTION);
        traits = traitsOf("autos.cat");
        EXPECT_EQ(windowsTraits(traits).descriptorSize, 0U);
        EXPECT_EQ(replace(traits), Commit::replaced) << fileErrorText(error_);
        EXPECT_EQ(seam.count(CallKind::setSecurityInfo), 0);
    }
}

TEST_F(WindowsTraitsTest, TheAttributesThatSayHowAFileIsShownAreKept) {
    store().write("autos.cat", "old");
    ASSERT_TRUE(SetFileAttributesW(L"autos.cat",
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    DWORD before = GetFileAttributesW(L"autos.cat");
    if ((before & FILE_ATTRIBUTE_HIDDEN) == 0) {
        GTEST_SKIP() << "this file system keeps no attributes";
    }
    SystemCallSeam seam;
    seam.refuseLinks(ERROR_INVALID_FUNCTION);
    FileTraits traits = traitsOf("autos.cat");
    ASSERT_EQ(replace(traits), Commit::replaced) << fileErrorText(error_);
    for (const wchar_t* name : {L"autos.cat", L"autos.bak"}) {
        DWORD attributes = GetFileAttributesW(name);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0U) << utf8Of(name);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0U) << utf8Of(name);
    }
    EXPECT_GE(seam.count(CallKind::setFileInformationByHandle), 2);
}

TEST_F(WindowsFiles, TheSystemsWordsForItsErrors) {
    std::string missing = systemErrorText(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.empty());
    EXPECT_EQ(missing.find_first_of("\r\n"), std::string::npos) << missing;
    EXPECT_NE(missing.back(), ' ');
    EXPECT_STREQ(systemErrorText(0x2FFFFFFF), "Windows error 805306367");
    FileName actual{};
    FileError error = findFile("none.cat", actual);
    EXPECT_EQ(fileErrorText(error), missing);
}

TEST_F(WindowsFiles, ADirectoryThatCannotBeEnteredIsNoMissingFile) {
    FileError error = enterDirectory("no such directory");
    EXPECT_EQ(error.failure, FileFailure::system);
    EXPECT_EQ(error.code, ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(error.file, "");
    EXPECT_FALSE(failed(enterDirectory(".")));
}

} // namespace
