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
#include "fault_store.h"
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

// A fresh store holding the catalogs above, the current directory while it
// lives, as a run finds it.
class PlantedStore {
  public:
    PlantedStore() {
        store_.write("warelot.dat", oldHeader);
        std::string list;
        for (const Catalog& catalog : catalogs) {
            store_.write(catalog.name + ".cat", catalog.oldContent());
            if (catalog.name == "gamma") {
                aclsHere = accesslist::give(store_.file("gamma.cat"), gammaAcl);
            }
            if (!catalog.backup.empty()) {
                store_.write(catalog.name + ".bak", catalog.backup);
            }
            list += catalog.name + ",Title of " + catalog.name + "\r\n";
        }
        store_.write("warelot.cat", list);
    }
    bool entered() const { return inside_.entered(); }

  private:
    TempStore store_;
    InDirectory inside_{store_.path()};
};

// gamma's access ACL, which each of its versions keeps where the file
// system has ACLs.
void checkGammaAcl(const std::string& catalogName, const std::string& backupName, bool isNew) {
    if (!aclsHere) {
        return;
    }
    EXPECT_EQ(accesslist::of(catalogName), gammaAcl) << "the ACL was lost";
    if (isNew) {
        EXPECT_EQ(accesslist::of(backupName), gammaAcl) << "the backup's ACL was lost";
    }
}

void expectStoreOfACompleteRun() {
    faultstore::expectStoreOfACompleteRun(checkGammaAcl);
}

// Standard output of the process, into a file of its own while this lives.
class CapturedOutput {
  public:
    CapturedOutput() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
            ADD_FAILURE() << "standard output not captured: " << std::strerror(errno);
        }
    }
    ~CapturedOutput() { restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string text() {
        restore();
        std::string text;
        if (file_ != nullptr) {
            std::rewind(file_);
            char block[256];
            std::size_t got = 0;
            while ((got = std::fread(block, 1, sizeof block, file_)) > 0) {
                text.append(block, got);
            }
        }
        return text;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            EXPECT_GE(dup2(saved_, STDOUT_FILENO), 0);
            close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

enum class Phase { headerRead, list, catalog, headerWrite, receipt };

// A call of the run without faults, and the step of the run it belongs to.
struct PlannedCall {
    SeenCall call;
    Phase phase;
    std::size_t catalog; // in the catalog phase: which one
    int fstatOfCatalog;  // for an fstat of the catalog file: the how-manieth
    bool afterFlush;     // in the catalog phase, after its new version was flushed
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
    Phase phase = Phase::headerRead;
    std::size_t catalog = 0;
    int fstats = 0;
    bool flushed = false;
    for (const SeenCall& call : calls) {
        if (call.path == "warelot.cat") {
            phase = Phase::list;
        } else if (call.path == "warelot.dat" && phase != Phase::headerRead) {
            phase = Phase::headerWrite;
        } else if (call.path == "lotager.rcp" && phase == Phase::headerWrite) {
            phase = Phase::receipt;
        } else if (phase == Phase::list || phase == Phase::catalog) {
            for (std::size_t i = 0; i < catalogs.size(); ++i) {
                if (call.path == catalogs[i].name + ".cat" &&
                    (phase == Phase::list || i != catalog)) {
                    phase = Phase::catalog;
                    catalog = i;
                    fstats = 0;
                    flushed = false;
                }
            }
        }
        bool ofCatalog = phase == Phase::catalog && call.kind == CallKind::fstat &&
                         call.path == catalogs[catalog].name + ".cat";
        planned.push_back({call, phase, catalog, ofCatalog ? ++fstats : 0, flushed, false});
        flushed = flushed || (phase == Phase::catalog && call.kind == CallKind::fsync);
    }
    if (!planned.empty()) {
        planned.back().last = true;
    }
    return planned;
}

// What the run must end with when the call fails with the errno.
Expected expectedOutcome(const PlannedCall& planned, int error) {
    const SeenCall& call = planned.call;
    if (call.kind == CallKind::dirsync && error == EINVAL) {
        return {}; // a directory that cannot be synced: its renames stand as they are
    }
    if (call.kind == CallKind::fstatfs) {
        return {}; // the file system cannot be told: every kept byte is written
    }
    // The store's directory is entered and locked through a descriptor of
    // it before the header is read; closing that descriptor, the run's last
    // call, ends the lock, failed or not.
    if (call.kind == CallKind::chdir || call.kind == CallKind::flock ||
        (planned.phase == Phase::headerRead && call.kind == CallKind::open && call.path == ".")) {
        return {1, "", false}; // not entered or not locked: nothing is read, drawn or written
    }
    if (planned.last && call.kind == CallKind::close && call.path == ".") {
        return {};
    }
    switch (planned.phase) {
    case Phase::headerRead:
        if (call.kind == CallKind::close) {
            return {}; // the header is read by then
        }
        return {1, "", true};
    case Phase::list:
        if (call.kind == CallKind::close) {
            return {};
        }
        return {1, "", false};
    case Phase::catalog: {
        std::string name = catalogs[planned.catalog].name + ".cat";
        if (call.path == name && call.kind == CallKind::close) {
            return {}; // the catalog was only read
        }
        // The catalog is found, opened, checked to be a file and read; its
        // status after that (fstat, flags and ACL) is what its copy takes
        // over. Once its copy is flushed, whatever fails fails the writing:
        // the looks at the catalog before the copy takes its name, and,
        // without a hard link, its second reading for the backup's copy.
        bool statusOfCatalog = planned.fstatOfCatalog == 2 || call.kind == CallKind::fgetxattr ||
                               call.kind == CallKind::getflags || call.kind == CallKind::lstat;
        if (call.path == name && !statusOfCatalog && !planned.afterFlush) {
            return {1, "error opening " + name + "\r\n", false};
        }
        if (call.kind == CallKind::link && (error == EXDEV || error == EPERM)) {
            return {}; // no hard links here: the backup is a copy instead
        }
        return {1, "error writing " + name + "\r\n", false};
    }
    case Phase::headerWrite:
        if (call.kind == CallKind::close && call.path == "warelot.dat") {
            return {}; // the old header was only read, for its status
        }
        return {1, "error writing warelot.dat\r\n", false};
    case Phase::receipt:
        if (call.kind == CallKind::close && call.path == "lotager.rcp") {
            return {}; // the receipt before was only read, for its traits
        }
        return {1, "error writing lotager.rcp\r\n", false};
    }
    return {};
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
    static RunEnd run() { return runWholeStore<CapturedOutput>(*program_); }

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
        expectRunEnded(end, expectedOutcome(planned, error));

        FailedIn where = FailedIn::beforeCatalogs;
        switch (planned.phase) {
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
                for (const Catalog& catalog : catalogs) {
                    std::string target = " -> " + catalog.name + ".cat";
                    if (call.kind == CallKind::rename && catalog.losesItems() &&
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
        EXPECT_EQ(runWholeStore<CapturedOutput>(*program_).status, 0);
        SystemCallSeam seam;
        seam.refuseLinks(linkRefusal);
        RunEnd end = runWholeStore<CapturedOutput>(*program_, true);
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
            ASSERT_EQ(runWholeStore<CapturedOutput>(*program_).status, 0);
            RunEnd end{};
            {
                SystemCallSeam seam;
                seam.refuseLinks(linkRefusal);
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
        expectStoreOfACompleteRun();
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
    expectStoreOfACompleteRun();
}

} // namespace
