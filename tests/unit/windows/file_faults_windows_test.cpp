// Every Win32 call of a whole run, in-process, fails in turn with each error
// that a disk, a full volume, a refusal of access or another program holding
// a file can give: the run ends with status 1 and its message (or goes on
// where the failure costs nothing), no handle stays open, and no failure
// costs a record: each catalog holds its complete old or new version, a new
// version has the old one as its backup, no temporary file is left, and the
// header matches the catalogs that were rewritten. The calls fail through
// the file services' table of Win32 calls. One catalog is hidden and has
// another owner and a DACL of its own (through the seam, as Wine keeps
// none), so that the calls that give a new version those are made too.
#include "run/locked_run.h"
#include "store/header.h"
#include "store/item_record.h"

#include "fault_store.h"
#include "store_layout.h"
#include "system_call_seam_windows.h"
#include "temp_store.h"
#include "test_clock.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace faultstore;

const wchar_t gammaDescriptor[] = L"O:BAG:BUD:P(A;;FA;;;BA)(A;;FR;;;WD)";

bool hiddenHere = false; // the volume keeps the hidden attribute

bool isHidden(const std::string& name) {
    DWORD attributes = GetFileAttributesW(utf16Of(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

// A fresh store holding the catalogs above, the current directory while it
// lives, as a run finds it.
class PlantedStore {
  public:
    PlantedStore() {
        store_.write("warelot.dat", oldHeader);
        std::string list;
        for (const Catalog& catalog : catalogs) {
            store_.write(catalog.name + ".cat", catalog.oldContent());
            if (!catalog.backup.empty()) {
                store_.write(catalog.name + ".bak", catalog.backup);
            }
            list += catalog.name + ",Title of " + catalog.name + "\r\n";
        }
        store_.write("warelot.cat", list);
        hiddenHere =
            SetFileAttributesW(utf16Of(store_.file("gamma.cat")).c_str(), FILE_ATTRIBUTE_HIDDEN) &&
            isHidden(store_.file("gamma.cat"));
    }
    bool entered() const { return inside_.entered(); }

  private:
    TempStore store_;
    InDirectory inside_{store_.path()};
};

// A seam for a run of the planted store: gamma's descriptor is another
// owner's, and no hard link can be made where linkRefusal is not 0.
void prepare(SystemCallSeam& seam, DWORD linkRefusal) {
    seam.pretendDescriptor("gamma.cat", descriptorOf(gammaDescriptor));
    if (linkRefusal != 0) {
        seam.refuseLinks(linkRefusal);
    }
}

// gamma's hidden attribute, which each of its versions keeps where the
// volume keeps it.
void checkGammaHidden(const std::string& catalogName, const std::string& backupName, bool isNew) {
    if (!hiddenHere) {
        return;
    }
    EXPECT_TRUE(isHidden(catalogName)) << "no longer hidden";
    if (isNew) {
        EXPECT_TRUE(isHidden(backupName)) << "the backup is not hidden";
    }
}

void expectStoreOfACompleteRun() {
    faultstore::expectStoreOfACompleteRun(checkGammaHidden);
}

// Standard output of the process, into a file of its own while this lives.
class CapturedOutput {
  public:
    CapturedOutput() {
        wchar_t directory[MAX_PATH + 1];
        wchar_t path[MAX_PATH + 1];
        if (GetTempPathW(MAX_PATH + 1, directory) == 0 ||
            GetTempFileNameW(directory, L"out", 0, path) == 0) {
            ADD_FAILURE() << "no file for standard output: " << GetLastError();
            return;
        }
        file_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
        if (file_ == INVALID_HANDLE_VALUE || !SetStdHandle(STD_OUTPUT_HANDLE, file_)) {
            ADD_FAILURE() << "standard output not captured: " << GetLastError();
        }
    }
    ~CapturedOutput() {
        restore();
        if (file_ != INVALID_HANDLE_VALUE) {
            CloseHandle(file_);
        }
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string text() {
        restore();
        std::string text;
        if (file_ == INVALID_HANDLE_VALUE || SetFilePointer(file_, 0, nullptr, FILE_BEGIN) != 0) {
            return text;
        }
        char block[256];
        DWORD got = 0;
        while (ReadFile(file_, block, sizeof block, &got, nullptr) && got > 0) {
            text.append(block, got);
        }
        return text;
    }

  private:
    void restore() {
        if (saved_ != nullptr) {
            EXPECT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, saved_));
            saved_ = nullptr;
        }
    }
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE saved_ = nullptr;
};

// The steps of a run: the directory entered and the store locked (on the
// catalog list), the header read, the list read, the catalogs, the header
// written; the lock's end is the run's last call.
enum class Phase { lock, headerRead, list, catalog, headerWrite, receipt };

struct PlannedCall {
    SeenCall call;
    Phase phase;
    std::size_t catalog;    // in the catalog phase: which one
    int basicInfoOfCatalog; // for a GetFileInformationByHandleEx of the catalog: the how-manieth
    bool afterFlush;        // in the catalog phase, after its new version was flushed
    bool last;              // the run's last call
    bool tried;             // failed in turn (see planCalls)
    bool closesARename;     // closes a handle that was only renamed through
};

bool readsTheDirectory(CallKind kind) {
    return kind == CallKind::findFirstFile || kind == CallKind::findNextFile ||
           kind == CallKind::findClose;
}

std::vector<PlannedCall> planCalls(std::vector<SeenCall> calls) {
    // A scan of the directory looks up the file that the next call is
    // about: it is about that file too.
    for (std::size_t i = calls.size(); i-- > 1;) {
        if (readsTheDirectory(calls[i - 1].kind)) {
            calls[i - 1].path = calls[i].path;
        }
    }
    std::vector<PlannedCall> planned;
    Phase phase = Phase::lock;
    std::size_t catalog = 0;
    int basicInfos = 0;
    bool flushed = false;
    for (const SeenCall& call : calls) {
        if (call.path == "lotager.rcp" && phase == Phase::headerWrite) {
            phase = Phase::receipt; // written after the header
        } else if (call.path == "warelot.dat" && phase != Phase::receipt) {
            phase = phase == Phase::lock || phase == Phase::headerRead ? Phase::headerRead
                                                                       : Phase::headerWrite;
        } else if (call.path == "warelot.cat" && phase == Phase::headerRead) {
            phase = Phase::list;
        } else if (phase == Phase::list || phase == Phase::catalog) {
            for (std::size_t i = 0; i < catalogs.size(); ++i) {
                if (call.path == catalogs[i].name + ".cat" &&
                    (phase == Phase::list || i != catalog)) {
                    phase = Phase::catalog;
                    catalog = i;
                    basicInfos = 0;
                    flushed = false;
                }
            }
        }
        bool ofCatalog = phase == Phase::catalog &&
                         call.kind == CallKind::getFileInformationByHandleEx &&
                         call.path == catalogs[catalog].name + ".cat";
        planned.push_back(
            {call, phase, catalog, ofCatalog ? ++basicInfos : 0, flushed, false, true, false});
        flushed = flushed || (phase == Phase::catalog && call.kind == CallKind::flushFileBuffers);
    }
    if (!planned.empty()) {
        planned.back().last = true;
    }
    // Every scan of the directory fails twice, at its start and at its
    // first entry: a scan that fails anywhere fails the lookup it was for,
    // and the unit tests fail each of its calls. Under Wine each run costs
    // tens of milliseconds.
    for (std::size_t i = 1; i < planned.size(); ++i) {
        CallKind kind = planned[i].call.kind;
        bool laterEntry =
            kind == CallKind::findNextFile && planned[i - 1].call.kind == CallKind::findNextFile;
        planned[i].tried = kind != CallKind::findClose && !laterEntry;
        // A rename is tried the POSIX way through a handle of its own.
        planned[i].closesARename =
            kind == CallKind::closeHandle &&
            planned[i - 1].call.kind == CallKind::setFileInformationByHandle &&
            planned[i - 1].call.path == planned[i].call.path;
    }
    return planned;
}

// The answers that the file services take for "no such thing here".
bool cannotFlushDirectory(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_ACCESS_DENIED;
}
bool noLinkHere(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_NOT_SAME_DEVICE || error == ERROR_TOO_MANY_LINKS ||
           error == ERROR_ACCESS_DENIED;
}

// What the run must end with when the call fails with the error.
Expected expectedOutcome(const PlannedCall& planned, DWORD error) {
    const SeenCall& call = planned.call;
    if (call.path == "." &&
        (call.kind == CallKind::createFile || call.kind == CallKind::flushDirectory) &&
        cannotFlushDirectory(error)) {
        return {}; // a directory that cannot be flushed: its renames stand as they are
    }
    if (planned.closesARename) {
        return {}; // renamed through, or not: its close changes nothing
    }
    // Not entered or not locked: nothing is read, drawn or written.
    if (call.kind == CallKind::setCurrentDirectory || planned.phase == Phase::lock) {
        return {1, "", false};
    }
    // The lock's end: closing the list's handle ends it, failed or not.
    if (planned.last && call.kind == CallKind::closeHandle && call.path == "warelot.cat") {
        return {};
    }
    switch (planned.phase) {
    case Phase::lock:
        break;
    case Phase::headerRead:
        if (call.kind == CallKind::closeHandle) {
            return {}; // the header is read by then
        }
        return {1, "", true};
    case Phase::list:
        if (call.kind == CallKind::closeHandle) {
            return {};
        }
        return {1, "", false};
    case Phase::catalog: {
        std::string name = catalogs[planned.catalog].name + ".cat";
        if (call.path == name && call.kind == CallKind::closeHandle) {
            return {}; // the catalog was only read, or only looked at
        }
        // The catalog is found, opened, checked to be a file and read; its
        // attributes read a second time and its descriptor are what its
        // copy takes over. Once its copy is flushed, whatever fails fails
        // the writing.
        bool traitsOfCatalog =
            planned.basicInfoOfCatalog == 2 || call.kind == CallKind::getKernelObjectSecurity;
        if (call.path == name && !traitsOfCatalog && !planned.afterFlush) {
            return {1, "error opening " + name + "\r\n", false};
        }
        if (call.kind == CallKind::createHardLink && noLinkHere(error)) {
            return {}; // no hard links here: the backup is a copy instead
        }
        return {1, "error writing " + name + "\r\n", false};
    }
    case Phase::headerWrite:
        if (call.kind == CallKind::closeHandle && call.path == "warelot.dat") {
            return {}; // the old header was only read, or looked at
        }
        return {1, "error writing warelot.dat\r\n", false};
    case Phase::receipt:
        if (call.kind == CallKind::closeHandle && call.path == "lotager.rcp") {
            return {}; // the receipt before was only read, for its traits
        }
        return {1, "error writing lotager.rcp\r\n", false};
    }
    return {};
}

class WindowsFileFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        program_ = std::make_unique<Program>();
        PlantedStore planted;
        ASSERT_TRUE(planted.entered());
        SystemCallSeam seam;
        prepare(seam, linkRefusal_);
        RunEnd end = run();
        ASSERT_EQ(end.status, 0) << end.out << end.diagnostics;
        planned_ = new std::vector<PlannedCall>(planCalls(seam.calls()));
    }
    static void TearDownTestSuite() {
        delete planned_;
        planned_ = nullptr;
        program_.reset();
    }

    // A whole run of the store, in the current directory.
    static RunEnd run() { return runWholeStore<CapturedOutput>(*program_); }

    // Fails every call whose kind the filter accepts with the error, one
    // run each, and checks the run and the store after it; of shards, the
    // shard-th part of them.
    static void failEveryCall(DWORD error, bool (*accepts)(const SeenCall&), int shard = 0,
                              int shards = 1) {
        ASSERT_NE(planned_, nullptr);
        int faulted = 0;
        int candidate = 0;
        for (const PlannedCall& planned : *planned_) {
            if (!planned.tried || !accepts(planned.call) || candidate++ % shards != shard) {
                continue;
            }
            ++faulted;
            SCOPED_TRACE(std::string(kindName(planned.call.kind)) + " #" +
                         std::to_string(planned.call.index) + " (" + planned.call.path +
                         ") failing with " + std::to_string(error));
            checkOneFault(planned, error);
        }
        EXPECT_GT(faulted, 0);
    }

    static void checkOneFault(const PlannedCall& planned, DWORD error) {
        PlantedStore planted;
        ASSERT_TRUE(planted.entered());
        RunEnd end{};
        {
            SystemCallSeam seam;
            prepare(seam, linkRefusal_);
            seam.failAt(planned.call.kind, planned.call.index, error);
            end = run();
            EXPECT_EQ(seam.faultsMet(), 1) << "the call was never made";
            std::vector<std::string> open = seam.stillOpen();
            EXPECT_TRUE(open.empty()) << "left open: " << open.front();
        }
        expectRunEnded(end, expectedOutcome(planned, error));

        FailedIn where = FailedIn::beforeCatalogs;
        switch (planned.phase) {
        case Phase::lock:
        case Phase::headerRead:
        case Phase::list:
            break;
        case Phase::catalog:
            where = FailedIn::catalog;
            break;
        case Phase::headerWrite:
            where = FailedIn::headerWrite;
            break;
        case Phase::receipt:
            where = FailedIn::receipt;
            break;
        }
        expectStoreAfterAFailure(end.status, where, planned.catalog, end.diagnostics,
                                 checkGammaHidden);
    }

    static inline std::unique_ptr<Program> program_;
    static inline std::vector<PlannedCall>* planned_ = nullptr;
    static inline DWORD linkRefusal_ = 0; // not 0: no link can be made, for this reason
};

// The same run on a volume without hard links (FAT32, exFAT): every backup
// is a copy of the old version, written before the new version takes the
// catalog's name.
class WindowsFileFaultsWithoutHardLinks : public WindowsFileFaults {
  protected:
    static void SetUpTestSuite() {
        linkRefusal_ = ERROR_INVALID_FUNCTION;
        WindowsFileFaults::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        WindowsFileFaults::TearDownTestSuite();
        linkRefusal_ = 0;
    }
};

bool anyCall(const SeenCall&) {
    return true;
}
bool linkCall(const SeenCall& call) {
    return call.kind == CallKind::createHardLink;
}
// The directory's flush, and its opening for it.
bool directoryFlush(const SeenCall& call) {
    return call.kind == CallKind::flushDirectory ||
           (call.kind == CallKind::createFile && call.path == ".");
}

TEST_F(WindowsFileFaults, TheRunMakesEveryKindOfCall) {
    std::set<CallKind> kinds;
    for (const PlannedCall& planned : *planned_) {
        kinds.insert(planned.call.kind);
    }
    // Made only by a run that waits for the lock (the lock-wait tests).
    for (CallKind elsewhere : {CallKind::getTickCount64, CallKind::sleep}) {
        EXPECT_EQ(kinds.count(elsewhere), 0U) << kindName(elsewhere);
        kinds.insert(elsewhere);
    }
    for (int kind = 0; kind < callKinds; ++kind) {
        EXPECT_EQ(kinds.count(static_cast<CallKind>(kind)), 1U)
            << kindName(static_cast<CallKind>(kind)) << " never called: the matrix misses it";
    }
    EXPECT_TRUE(hiddenHere) << "the volume keeps no hidden attribute: a call is missed";
}

// A full matrix is run in quarters, side by side: under Wine a run takes
// tens of milliseconds.
constexpr int quarters = 4;

class WindowsFileFaultQuarter : public WindowsFileFaults,
                                public ::testing::WithParamInterface<int> {};

TEST_P(WindowsFileFaultQuarter, EveryCallFailingWithAnIoError) {
    failEveryCall(ERROR_IO_DEVICE, anyCall, GetParam(), quarters);
}

// The calls where refused access means more than a failure (no link here:
// a copy does; no flush of the directory; an owner that cannot be given),
// and those that it is the answer of a file's rights for.
bool refusedByRights(const SeenCall& call) {
    switch (call.kind) {
    case CallKind::createFile:
    case CallKind::createHardLink:
    case CallKind::flushDirectory:
    case CallKind::reOpenFile:
    case CallKind::setSecurityInfo:
    case CallKind::getKernelObjectSecurity:
    case CallKind::setFileInformationByHandle:
    case CallKind::moveFileEx:
    case CallKind::deleteFile:
    case CallKind::findFirstFile:
    case CallKind::setCurrentDirectory:
        return true;
    default:
        break;
    }
    return false;
}

TEST_F(WindowsFileFaults, EveryCallOfRightsFailingWithAccessDenied) {
    failEveryCall(ERROR_ACCESS_DENIED, refusedByRights);
}

INSTANTIATE_TEST_SUITE_P(Quarter, WindowsFileFaultQuarter, ::testing::Range(0, quarters));

// The calls that a full volume fails: those that write or make an entry.
bool writes(const SeenCall& call) {
    switch (call.kind) {
    case CallKind::createFile:
    case CallKind::writeFile:
    case CallKind::flushFileBuffers:
    case CallKind::flushDirectory:
    case CallKind::setFileInformationByHandle:
    case CallKind::setSecurityInfo:
    case CallKind::moveFileEx:
    case CallKind::createHardLink:
        return true;
    default:
        break;
    }
    return false;
}

TEST_F(WindowsFileFaults, EveryWriteFailingWithTheDiskFull) {
    failEveryCall(ERROR_DISK_FULL, writes);
}

// The calls that another program's hold on a file without sharing fails:
// those that open, rename or remove one.
bool opensOrMoves(const SeenCall& call) {
    return call.kind == CallKind::createFile || call.kind == CallKind::reOpenFile ||
           call.kind == CallKind::moveFileEx || call.kind == CallKind::deleteFile ||
           call.kind == CallKind::createHardLink;
}

TEST_F(WindowsFileFaults, EveryOpenRenameOrRemoveFailingWithASharingViolation) {
    failEveryCall(ERROR_SHARING_VIOLATION, opensOrMoves);
}

// A volume without hard links: the backup is a copy instead, and the run
// goes on.
TEST_F(WindowsFileFaults, LinkRefusedAsOnAVolumeWithoutLinks) {
    failEveryCall(ERROR_INVALID_FUNCTION, linkCall);
    failEveryCall(ERROR_NOT_SAME_DEVICE, linkCall);
}

TEST_F(WindowsFileFaults, DirectoryFlushUnsupported) {
    failEveryCall(ERROR_INVALID_FUNCTION, directoryFlush);
}

// At the moment the new version takes a catalog's name, its backup name
// holds the complete old version, on both paths.
TEST_F(WindowsFileFaults, TheBackupStandsBeforeTheNewVersionTakesTheName) {
    for (DWORD refusal : {DWORD{0}, DWORD{ERROR_INVALID_FUNCTION}}) {
        SCOPED_TRACE(refusal == 0 ? "hard links" : "no hard links");
        PlantedStore planted;
        ASSERT_TRUE(planted.entered());
        int checked = 0;
        RunEnd end{};
        {
            SystemCallSeam seam;
            prepare(seam, refusal);
            seam.beforeEachCall([&checked](const SeenCall& call) {
                for (const Catalog& catalog : catalogs) {
                    std::string target = " -> " + catalog.name + ".cat";
                    if (call.kind == CallKind::moveFileEx && catalog.losesItems() &&
                        call.path.size() > target.size() &&
                        call.path.compare(call.path.size() - target.size(), target.size(),
                                          target) == 0) {
                        EXPECT_EQ(readFile(catalog.name + ".bak").value_or(""),
                                  catalog.oldContent())
                            << catalog.name;
                        ++checked;
                    }
                }
            });
            end = run();
        }
        EXPECT_EQ(end.status, 0) << end.diagnostics;
        EXPECT_EQ(checked, 3);
        expectStoreOfACompleteRun();
    }
}

class WindowsFileFaultQuarterWithoutHardLinks : public WindowsFileFaultsWithoutHardLinks,
                                                public ::testing::WithParamInterface<int> {};

TEST_P(WindowsFileFaultQuarterWithoutHardLinks, EveryCallFailingWithAnIoError) {
    failEveryCall(ERROR_IO_DEVICE, anyCall, GetParam(), quarters);
}

INSTANTIATE_TEST_SUITE_P(Quarter, WindowsFileFaultQuarterWithoutHardLinks,
                         ::testing::Range(0, quarters));

TEST_F(WindowsFileFaultsWithoutHardLinks, EveryWriteFailingWithTheDiskFull) {
    failEveryCall(ERROR_DISK_FULL, writes);
}

// A volume without security (FAT): no descriptor is read or given, no link
// made, and a whole run goes as anywhere else.
TEST_F(WindowsFileFaults, VolumeWithoutSecurityOrLinks) {
    PlantedStore planted;
    ASSERT_TRUE(planted.entered());
    RunEnd end{};
    {
        SystemCallSeam seam;
        seam.refuse(CallKind::getKernelObjectSecurity, ERROR_INVALID_FUNCTION);
        seam.refuseLinks(ERROR_INVALID_FUNCTION);
        end = run();
        EXPECT_EQ(seam.count(CallKind::setSecurityInfo), 0);
    }
    EXPECT_EQ(end.status, 0) << end.diagnostics;
    EXPECT_EQ(end.out, "");
    expectStoreOfACompleteRun();
}

// Writes that take less than they are given are carried on, not failures.
TEST_F(WindowsFileFaults, ShortWritesAreCarriedOn) {
    PlantedStore planted;
    ASSERT_TRUE(planted.entered());
    RunEnd end{};
    {
        SystemCallSeam seam;
        prepare(seam, 0);
        seam.shortenWrites();
        end = run();
    }
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "");
    expectStoreOfACompleteRun();
}

// The undo of a complete purge, every call of it failing in turn (of a
// directory scan, its start and its first entry): no record is lost, a
// catalog is undone whole or left as the purge left it.
class WindowsUndoFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { program_ = std::make_unique<Program>(); }
    static void TearDownTestSuite() { program_.reset(); }

    static void failEveryCall(DWORD error, DWORD linkRefusal) {
        std::vector<SeenCall> calls;
        {
            PlantedStore planted;
            ASSERT_TRUE(planted.entered());
            ASSERT_EQ(runWholeStore<CapturedOutput>(*program_).status, 0);
            SystemCallSeam seam;
            prepare(seam, linkRefusal);
            ASSERT_EQ(runWholeStore<CapturedOutput>(*program_, true).status, 0);
            calls = seam.calls();
        }
        ASSERT_FALSE(calls.empty());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const SeenCall& call = calls[i];
            bool laterEntry = i > 0 && call.kind == CallKind::findNextFile &&
                              calls[i - 1].kind == CallKind::findNextFile;
            if (call.kind == CallKind::findClose || laterEntry) {
                continue;
            }
            SCOPED_TRACE(std::string(kindName(call.kind)) + " #" + std::to_string(call.index) +
                         " (" + call.path + ") failing with " + std::to_string(error));
            PlantedStore planted;
            ASSERT_TRUE(planted.entered());
            ASSERT_EQ(runWholeStore<CapturedOutput>(*program_).status, 0);
            RunEnd end{};
            {
                SystemCallSeam seam;
                prepare(seam, linkRefusal);
                seam.failAt(call.kind, call.index, error);
                end = runWholeStore<CapturedOutput>(*program_, true);
                EXPECT_EQ(seam.faultsMet(), 1) << "the call was never made";
                std::vector<std::string> open = seam.stillOpen();
                EXPECT_TRUE(open.empty()) << "left open: " << open.front();
            }
            EXPECT_TRUE(end.streamsClosed);
            expectStoreAfterAFailedUndo(end);
        }
    }

    static inline std::unique_ptr<Program> program_;
};

TEST_F(WindowsUndoFaults, EveryCallFailingWithAnIoError) {
    failEveryCall(ERROR_IO_DEVICE, 0);
}

TEST_F(WindowsUndoFaults, EveryCallFailingWithoutHardLinks) {
    failEveryCall(ERROR_DISK_FULL, ERROR_INVALID_FUNCTION);
}

} // namespace
