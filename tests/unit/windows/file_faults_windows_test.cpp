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

#include "captured_output.h"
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

// A fresh fault store, the current directory while it lives, as a run
// finds it.
class PlantedStore {
  public:
    PlantedStore() {
        fixture().plant(store_);
        hiddenHere =
            SetFileAttributesW(utf16Of(store_.file("gamma.cat")).c_str(), FILE_ATTRIBUTE_HIDDEN) &&
            isHidden(store_.file("gamma.cat"));
    }
    bool entered() const { return inside_.entered(); }
    const TempStore& store() const { return store_; }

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
void checkGammaHidden(const std::string& catalogPath, const std::string& backupPath,
                      bool rewritten) {
    if (!hiddenHere) {
        return;
    }
    EXPECT_TRUE(isHidden(catalogPath)) << "no longer hidden";
    if (rewritten) {
        EXPECT_TRUE(isHidden(backupPath)) << "the backup is not hidden";
    }
}

void expectStoreOfACompleteRun(const PlantedStore& planted) {
    faultoracle::expectStoreOfACompleteRun(planted.store(), fixture(), checkGammaHidden);
}

struct PlannedCall {
    SeenCall call;
    Step step;
    std::size_t catalog;    // in the catalog step: which one
    int basicInfoOfCatalog; // for a GetFileInformationByHandleEx of the catalog: the how-manieth
    bool afterFlush;        // in the catalog step, after its new version was flushed
    bool last;              // the run's last call
    bool tried;             // failed in turn (see planCalls)
    bool closesARename;     // closes a handle that was only renamed through
    bool closesALook;       // closes a handle that was only looked at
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
    Step phase = Step::lock;
    std::size_t catalog = 0;
    int basicInfos = 0;
    bool flushed = false;
    for (const SeenCall& call : calls) {
        if (call.path == "lotager.rcp" && phase == Step::headerWrite) {
            phase = Step::receipt; // written after the header
        } else if (call.path == "warelot.dat" && phase != Step::receipt) {
            phase = phase == Step::lock || phase == Step::headerRead ? Step::headerRead
                                                                     : Step::headerWrite;
        } else if (call.path == "warelot.cat" && phase == Step::headerRead) {
            phase = Step::list;
        } else if (phase == Step::list || phase == Step::catalog) {
            for (std::size_t i = 0; i < fixture().catalogs.size(); ++i) {
                if (call.path == fixture().catalogs[i].name + ".cat" &&
                    (phase == Step::list || i != catalog)) {
                    phase = Step::catalog;
                    catalog = i;
                    basicInfos = 0;
                    flushed = false;
                }
            }
        }
        bool ofCatalog = phase == Step::catalog &&
                         call.kind == CallKind::getFileInformationByHandleEx &&
                         call.path == fixture().catalogs[catalog].name + ".cat";
        planned.push_back({call, phase, catalog, ofCatalog ? ++basicInfos : 0, flushed, false, true,
                           false, false});
        flushed = flushed || (phase == Step::catalog && call.kind == CallKind::flushFileBuffers);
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
        // A file's version is read through a handle of its own.
        planned[i].closesALook =
            kind == CallKind::closeHandle &&
            planned[i - 1].call.kind == CallKind::getFileInformationByHandleEx &&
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

// What the call failing with the error is to the run.
FailingCall failingCall(const PlannedCall& planned, DWORD error) {
    const SeenCall& call = planned.call;
    FailingCall failing;
    failing.step = planned.step;
    failing.catalog = planned.catalog;
    failing.path = call.path;
    failing.closes = call.kind == CallKind::closeHandle;
    // The catalog's attributes read a second time and its descriptor are
    // what its copy takes over.
    failing.takesTraits =
        planned.basicInfoOfCatalog == 2 || call.kind == CallKind::getKernelObjectSecurity;
    failing.afterFlush = planned.afterFlush;
    if (call.kind == CallKind::setCurrentDirectory) {
        failing.step = Step::lock;
    }
    // The lock's end: closing the list's handle ends it.
    failing.lockEnd =
        planned.last && call.kind == CallKind::closeHandle && call.path == "warelot.cat";
    // A directory that cannot be flushed (its renames stand as they are), a
    // handle that was only renamed or looked through (its close changes
    // nothing), no hard links (the backup is a copy instead).
    failing.doneWithout =
        (call.path == "." &&
         (call.kind == CallKind::createFile || call.kind == CallKind::flushDirectory) &&
         cannotFlushDirectory(error)) ||
        planned.closesARename || planned.closesALook ||
        (call.kind == CallKind::createHardLink && noLinkHere(error));
    return failing;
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
    static RunEnd run() { return runWholeStore(*program_); }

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
        FailingCall failing = failingCall(planned, error);
        expectRunEnded(end, expectedEnd(failing, fixture()));
        expectStoreAfterAFailure(planted.store(), fixture(), failing, end.status, end.diagnostics,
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
    // Made only by a run that waits for the lock (the lock-wait tests), and
    // by reads at an offset, which only a copied backup makes (the matrix
    // without hard links fails those).
    for (CallKind elsewhere :
         {CallKind::getTickCount64, CallKind::sleep, CallKind::setFilePointerEx}) {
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
                for (const FixtureCatalog& catalog : fixture().catalogs) {
                    std::string target = " -> " + catalog.name + ".cat";
                    if (call.kind == CallKind::moveFileEx && catalog.removedItems() > 0 &&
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
        expectStoreOfACompleteRun(planted);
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
        EXPECT_TRUE(seam.securityGiven().empty());
    }
    EXPECT_EQ(end.status, 0) << end.diagnostics;
    EXPECT_EQ(end.out, "");
    expectStoreOfACompleteRun(planted);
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
    expectStoreOfACompleteRun(planted);
}

// The run's monotonic clock for the seam, in milliseconds: it stands still
// but for the sleeps, which pass at once.
ULONGLONG stillTicks = 0;

ULONGLONG stillTicksNow() {
    return stillTicks;
}

void stillSleep(DWORD milliseconds) {
    stillTicks += milliseconds;
}

// Another program rewrites the header every time the run's new header is
// complete, before it may take the header's name: the run tries again for
// two seconds on its clock, then gives up with its message, and says by
// how much each counter is too high and what sets them.
TEST_F(WindowsFileFaults, AHeaderThatKeepsChangingEndsTheRunWithWhatItsCountersLack) {
    PlantedStore planted;
    ASSERT_TRUE(planted.entered());
    std::string theirs = fixture().header();
    int headerOpens = 0;
    RunEnd end{};
    {
        SystemCallSeam seam;
        prepare(seam, 0);
        stillTicks = 1000;
        seam.useClock(stillTicksNow, stillSleep);
        seam.beforeEachCall([&](const SeenCall& call) {
            // The header is opened once for its reading, then once for each
            // try at its writing.
            headerOpens += call.kind == CallKind::createFile && call.path == "warelot.dat" ? 1 : 0;
            if (call.kind == CallKind::flushFileBuffers && isTemporaryName(call.path) &&
                headerOpens > 1) {
                ++theirs[50];
                writeFile("warelot.dat", theirs);
            }
        });
        end = run();
    }
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "error writing warelot.dat\r\n");
    int items = 0;
    int sold = 0;
    int pack = 0;
    for (const FixtureCatalog& catalog : fixture().catalogs) {
        items += catalog.removedItems();
        sold += catalog.removedSold();
        pack += catalog.removedPack();
    }
    EXPECT_EQ(end.diagnostics,
              "lotager: ./warelot.dat: it kept changing while it was written\n"
              "lotager: ./warelot.dat: counters left too high: items by " +
                  std::to_string(items) + ", sold by " + std::to_string(sold) + ", pack by " +
                  std::to_string(pack) +
                  "; lotager --fix-counters sets them to what the catalogs hold\n");
    EXPECT_GE(stillTicks - 1000, 2000U);
    StoreState state = inspectStore(planted.store(), fixture(), LeftBy::failure, checkGammaHidden);
    EXPECT_EQ(state.rewritten, fixture().rewrittenByACompleteRun());
    expectNoTemporaryLeft(planted.store(), fixture(), state, end.diagnostics);
    EXPECT_EQ(readFile("warelot.dat").value_or(""), theirs);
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
            ASSERT_EQ(runWholeStore(*program_).status, 0);
            SystemCallSeam seam;
            prepare(seam, linkRefusal);
            ASSERT_EQ(runWholeStore(*program_, true).status, 0);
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
            ASSERT_EQ(runWholeStore(*program_).status, 0);
            RunEnd end{};
            {
                SystemCallSeam seam;
                prepare(seam, linkRefusal);
                seam.failAt(call.kind, call.index, error);
                end = runWholeStore(*program_, true);
                EXPECT_EQ(seam.faultsMet(), 1) << "the call was never made";
                std::vector<std::string> open = seam.stillOpen();
                EXPECT_TRUE(open.empty()) << "left open: " << open.front();
            }
            EXPECT_TRUE(end.streamsClosed);
            expectStoreAfterAFailedUndo(planted.store(), end);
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
