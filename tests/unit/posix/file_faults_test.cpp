// Every file call of a whole run, in-process, fails in turn with each errno
// that a disk can give: the run ends with status 1 and its message (or goes
// on where the failure costs nothing), no descriptor stays open, and no
// failure costs a record: each catalog holds its complete old or new
// version, a new version has the old one as its backup, no temporary file is
// left, and the header matches the catalogs that were rewritten. The calls
// fail through the file services' table of system calls, so this runs on any
// C library and reaches calls that a preloaded injector does not wrap.
#include "run/locked_run.h"
#include "run/purge_run.h"
#include "store/header.h"
#include "store/item_record.h"

#include "access_list.h"
#include "captured_output.h"
#include "fault_store.h"
#include "still_clock.h"
#include "store_layout.h"
#include "system_call_seam.h"
#include "temp_store.h"
#include "test_clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace faultstore;

// gamma's catalog carries an access ACL, which each of its versions keeps,
// where the file system has ACLs.
const std::string gammaAcl = accesslist::readableBy(12345);
bool aclsHere = false;

// A fresh fault store, the current directory while it lives, as a run
// finds it.
class PlantedStore {
  public:
    PlantedStore() {
        fixture().plant(store_);
        aclsHere = accesslist::give(store_.file("gamma.cat"), gammaAcl);
    }
    bool entered() const { return inside_.entered(); }
    const TempStore& store() const { return store_; }

  private:
    TempStore store_;
    InDirectory inside_{store_.path()};
};

// gamma's access ACL, which each of its versions keeps where the file
// system has ACLs.
void checkGammaAcl(const std::string& catalogPath, const std::string& backupPath, bool rewritten) {
    if (!aclsHere) {
        return;
    }
    EXPECT_EQ(accesslist::of(catalogPath), gammaAcl) << "the ACL was lost";
    if (rewritten) {
        EXPECT_EQ(accesslist::of(backupPath), gammaAcl) << "the backup's ACL was lost";
    }
}

void expectStoreOfACompleteRun(const PlantedStore& planted) {
    faultoracle::expectStoreOfACompleteRun(planted.store(), fixture(), checkGammaAcl);
}

// A call of the run without faults, and the step of the run it belongs to.
struct PlannedCall {
    SeenCall call;
    Step step;
    std::size_t catalog; // in the catalog step: which one
    int fstatOfCatalog;  // for an fstat of the catalog file: the how-manieth
    bool afterFlush;     // in the catalog step, after its new version was flushed
    bool last;           // the run's last call
};

bool readsTheDirectory(CallKind kind) {
    return kind == CallKind::opendir || kind == CallKind::readdir || kind == CallKind::closedir;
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
    Step phase = Step::headerRead;
    std::size_t catalog = 0;
    int fstats = 0;
    bool flushed = false;
    for (const SeenCall& call : calls) {
        if (call.path == "warelot.cat") {
            phase = Step::list;
        } else if (call.path == "warelot.dat" && phase != Step::headerRead) {
            phase = Step::headerWrite;
        } else if (call.path == "lotager.rcp" && phase == Step::headerWrite) {
            phase = Step::receipt;
        } else if (phase == Step::list || phase == Step::catalog) {
            for (std::size_t i = 0; i < fixture().catalogs.size(); ++i) {
                if (call.path == fixture().catalogs[i].name + ".cat" &&
                    (phase == Step::list || i != catalog)) {
                    phase = Step::catalog;
                    catalog = i;
                    fstats = 0;
                    flushed = false;
                }
            }
        }
        bool ofCatalog = phase == Step::catalog && call.kind == CallKind::fstat &&
                         call.path == fixture().catalogs[catalog].name + ".cat";
        planned.push_back({call, phase, catalog, ofCatalog ? ++fstats : 0, flushed, false});
        flushed = flushed || (phase == Step::catalog && call.kind == CallKind::fsync);
    }
    if (!planned.empty()) {
        planned.back().last = true;
    }
    return planned;
}

// What the call failing with the errno is to the run.
FailingCall failingCall(const PlannedCall& planned, int error) {
    const SeenCall& call = planned.call;
    FailingCall failing;
    failing.step = planned.step;
    failing.catalog = planned.catalog;
    failing.path = call.path;
    failing.closes = call.kind == CallKind::close;
    // The catalog's status after its reading (fstat, flags and ACL) is what
    // its copy takes over; so are the looks at the catalog before the copy
    // takes its name.
    failing.takesTraits = planned.fstatOfCatalog == 2 || call.kind == CallKind::fgetxattr ||
                          call.kind == CallKind::getflags || call.kind == CallKind::lstat;
    failing.afterFlush = planned.afterFlush;
    // The store's directory is entered and locked through a descriptor of
    // it before the header is read; closing that descriptor, the run's last
    // call, ends the lock.
    if (call.kind == CallKind::chdir || call.kind == CallKind::flock ||
        (planned.step == Step::headerRead && call.kind == CallKind::open && call.path == ".")) {
        failing.step = Step::lock;
    }
    failing.lockEnd = planned.last && call.kind == CallKind::close && call.path == ".";
    // A directory that cannot be synced, a file system that cannot be told
    // (every kept byte is written), no hard links (the backup is a copy).
    failing.doneWithout = (call.kind == CallKind::dirsync && error == EINVAL) ||
                          call.kind == CallKind::fstatfs ||
                          (call.kind == CallKind::link && (error == EXDEV || error == EPERM));
    failing.pause = call.kind == CallKind::nanosleep;
    return failing;
}

class FileFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        program_ = std::make_unique<Program>();
        PlantedStore planted;
        ASSERT_TRUE(planted.entered());
        SystemCallSeam seam;
        seam.refuseLinks(linkRefusal_);
        RunEnd end = run();
        ASSERT_EQ(end.status, 0) << end.out;
        planned_ = new std::vector<PlannedCall>(planCalls(seam.calls()));
    }
    static void TearDownTestSuite() {
        delete planned_;
        planned_ = nullptr;
        program_.reset();
    }

    // A whole run of the store, in the current directory.
    static RunEnd run() { return runWholeStore(*program_); }

    // Fails every call whose kind the filter accepts with the errno, one run
    // each, and checks the run and the store after it.
    static void failEveryCall(int error, bool (*accepts)(CallKind)) {
        ASSERT_NE(planned_, nullptr);
        int faulted = 0;
        for (const PlannedCall& planned : *planned_) {
            if (!accepts(planned.call.kind)) {
                continue;
            }
            ++faulted;
            SCOPED_TRACE(std::string(kindName(planned.call.kind)) + " #" +
                         std::to_string(planned.call.index) + " (" + planned.call.path +
                         ") failing with " + std::strerror(error));
            checkOneFault(planned, error);
        }
        EXPECT_GT(faulted, 0);
    }

    static void checkOneFault(const PlannedCall& planned, int error) {
        PlantedStore planted;
        ASSERT_TRUE(planted.entered());
        RunEnd end{};
        {
            SystemCallSeam seam;
            seam.refuseLinks(linkRefusal_);
            seam.failAt(planned.call.kind, planned.call.index, error);
            end = run();
            EXPECT_EQ(seam.faultsMet(), 1) << "the call was never made";
            std::vector<std::string> open = seam.stillOpen();
            EXPECT_TRUE(open.empty()) << "left open: " << open.front();
        }
        FailingCall failing = failingCall(planned, error);
        expectRunEnded(end, expectedEnd(failing, fixture()));
        expectStoreAfterAFailure(planted.store(), fixture(), failing, end.status, end.diagnostics,
                                 checkGammaAcl);
    }

    static inline std::unique_ptr<Program> program_;
    static inline std::vector<PlannedCall>* planned_ = nullptr;
    static inline int linkRefusal_ = 0; // not 0: no link can be made, for this reason
};

// The same run where no hard link can be made (a kernel that protects hard
// links, a file system without them): every backup is a copy of the old
// version, written before the new version takes the catalog's name.
class FileFaultsWithoutHardLinks : public FileFaults {
  protected:
    static void SetUpTestSuite() {
        linkRefusal_ = EPERM;
        FileFaults::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        FileFaults::TearDownTestSuite();
        linkRefusal_ = 0;
    }
};

bool anyCall(CallKind) {
    return true;
}
bool linkCall(CallKind kind) {
    return kind == CallKind::link;
}
bool directorySync(CallKind kind) {
    return kind == CallKind::dirsync;
}

TEST_F(FileFaults, TheRunMakesEveryKindOfCall) {
    std::set<CallKind> kinds;
    for (const PlannedCall& planned : *planned_) {
        kinds.insert(planned.call.kind);
    }
    if (!aclsHere) {
        kinds.insert(CallKind::fsetxattr); // no ACL to give on this file system
    }
    // Made only where the file system shares blocks (the kernel-copy tests
    // fail those) and by a run that waits for the lock (the lock-wait tests).
    for (CallKind elsewhere :
         {CallKind::copy_file_range, CallKind::clock_gettime, CallKind::clock_nanosleep}) {
        EXPECT_EQ(kinds.count(elsewhere), 0U) << kindName(elsewhere);
        kinds.insert(elsewhere);
    }
    for (int kind = 0; kind < callKinds; ++kind) {
        EXPECT_EQ(kinds.count(static_cast<CallKind>(kind)), 1U)
            << kindName(static_cast<CallKind>(kind)) << " never called: the matrix misses it";
    }
}

TEST_F(FileFaults, EveryCallFailingWithEIO) {
    failEveryCall(EIO, anyCall);
}

TEST_F(FileFaults, EveryCallFailingWithENOSPC) {
    failEveryCall(ENOSPC, anyCall);
}

TEST_F(FileFaults, EveryCallFailingWithEACCES) {
    failEveryCall(EACCES, anyCall);
}

// A file system without hard links: the backup is a copy of the old
// version instead, and the run goes on.
TEST_F(FileFaults, LinkRefusedWithEXDEVOrEPERM) {
    failEveryCall(EXDEV, linkCall);
    failEveryCall(EPERM, linkCall);
}

// At the moment the new version takes a catalog's name, its backup name
// holds the complete old version, on both paths.
TEST_F(FileFaults, TheBackupStandsBeforeTheNewVersionTakesTheName) {
    for (int refusal : {0, EPERM}) {
        SCOPED_TRACE(refusal == 0 ? "hard links" : "no hard links");
        PlantedStore planted;
        ASSERT_TRUE(planted.entered());
        int checked = 0;
        RunEnd end{};
        {
            SystemCallSeam seam;
            seam.refuseLinks(refusal);
            seam.beforeEachCall([&checked](const SeenCall& call) {
                for (const FixtureCatalog& catalog : fixture().catalogs) {
                    std::string target = " -> " + catalog.name + ".cat";
                    if (call.kind == CallKind::rename && catalog.removedItems() > 0 &&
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

// The undo of a complete purge, every call of it failing in turn: no
// record is lost, a catalog is undone whole or left as the purge left it.
class UndoFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { program_ = std::make_unique<Program>(); }
    static void TearDownTestSuite() { program_.reset(); }

    // The calls of an undo without faults.
    static std::vector<SeenCall> callsOfAnUndo(int linkRefusal) {
        PlantedStore planted;
        EXPECT_TRUE(planted.entered());
        EXPECT_EQ(runWholeStore(*program_).status, 0);
        SystemCallSeam seam;
        seam.refuseLinks(linkRefusal);
        RunEnd end = runWholeStore(*program_, true);
        EXPECT_EQ(end.status, 0) << end.diagnostics;
        return seam.calls();
    }

    static void failEveryCall(int error, int linkRefusal) {
        const std::vector<SeenCall> calls = callsOfAnUndo(linkRefusal);
        ASSERT_FALSE(calls.empty());
        for (const SeenCall& call : calls) {
            SCOPED_TRACE(std::string(kindName(call.kind)) + " #" + std::to_string(call.index) +
                         " (" + call.path + ") failing with " + std::strerror(error));
            PlantedStore planted;
            ASSERT_TRUE(planted.entered());
            ASSERT_EQ(runWholeStore(*program_).status, 0);
            RunEnd end{};
            {
                SystemCallSeam seam;
                seam.refuseLinks(linkRefusal);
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

TEST_F(UndoFaults, EveryCallFailingWithEIO) {
    failEveryCall(EIO, 0);
}

// Where no hard link can be made, the version the undo replaces becomes
// the backup as a copy.
TEST_F(UndoFaults, EveryCallFailingWithoutHardLinks) {
    failEveryCall(ENOSPC, EPERM);
}

TEST_F(FileFaultsWithoutHardLinks, EveryCallFailingWithEIO) {
    failEveryCall(EIO, anyCall);
}

TEST_F(FileFaultsWithoutHardLinks, EveryCallFailingWithENOSPC) {
    failEveryCall(ENOSPC, anyCall);
}

TEST_F(FileFaults, DirectorySyncUnsupported) {
    failEveryCall(EINVAL, directorySync);
}

// A FAT file system: no permission bits or owners can be set, and every
// file has the same ones, so a whole run (its backups copied, as FAT has no
// hard links either) goes as anywhere else.
TEST_F(FileFaults, FileSystemWithoutModesOrOwners) {
    for (int error : {EPERM, ENOSYS}) {
        SCOPED_TRACE(std::strerror(error));
        mode_t previous = umask(022);
        PlantedStore planted;
        ASSERT_TRUE(planted.entered());
        RunEnd end{};
        {
            SystemCallSeam seam;
            seam.refuseModes(error);
            seam.refuseOwners(error);
            seam.refuseLinks(EPERM);
            end = run();
        }
        umask(previous);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.out, "");
        expectStoreOfACompleteRun(planted);
    }
}

// Writes that take less than they are given are carried on, not failures.
TEST_F(FileFaults, ShortWritesAreCarriedOn) {
    PlantedStore planted;
    ASSERT_TRUE(planted.entered());
    RunEnd end{};
    {
        SystemCallSeam seam;
        seam.shortenWrites();
        end = run();
    }
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "");
    expectStoreOfACompleteRun(planted);
}

// Another program rewrites the header every time the run's new header is
// complete, before it may take the header's name: the run tries again for
// two seconds on its clock, then gives up with its message, and says by
// how much each counter is too high and what sets them.
TEST_F(FileFaults, AHeaderThatKeepsChangingEndsTheRunWithWhatItsCountersLack) {
    PlantedStore planted;
    ASSERT_TRUE(planted.entered());
    std::string theirs = fixture().header();
    int headerOpens = 0;
    RunEnd end{};
    {
        SystemCallSeam seam;
        stillclock::reset();
        seam.useClock(stillclock::gettime, stillclock::sleep);
        seam.beforeEachCall([&](const SeenCall& call) {
            // The header is opened once for its reading, then once for each
            // try at its writing.
            headerOpens += call.kind == CallKind::open && call.path == "warelot.dat" ? 1 : 0;
            if (call.kind == CallKind::fsync && isTemporaryName(call.path) && headerOpens > 1) {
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
    EXPECT_GE(stillclock::now, 2000000);
    // Every catalog rewritten, the header as the other program left it.
    StoreState state = inspectStore(planted.store(), fixture(), LeftBy::failure, checkGammaAcl);
    EXPECT_EQ(state.rewritten, fixture().rewrittenByACompleteRun());
    expectNoTemporaryLeft(planted.store(), fixture(), state, end.diagnostics);
    EXPECT_EQ(readFile("warelot.dat").value_or(""), theirs);
}

} // namespace
