#include "store_checks.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace storechecks {

std::string Call::describe(const Fixture& fixture) const {
    std::string text = kind;
    text.append(" #").append(std::to_string(index)).append(" (").append(path).append(") while ");
    switch (phase) {
    case Phase::lock:
        text.append("locking the store");
        break;
    case Phase::headerRead:
        text.append("reading the header");
        break;
    case Phase::list:
        text.append("reading the list");
        break;
    case Phase::catalog:
        text.append("catalog ").append(fixture.catalogs[catalog].name);
        break;
    case Phase::headerWrite:
        text.append("writing the header");
        break;
    case Phase::receipt:
        text.append("writing the receipt");
        break;
    }
    return text;
}

namespace {

bool takesFd(const std::string& kind) {
    return kind == "read" || kind == "write" || kind == "fsync" || kind == "dirsync" ||
           kind == "close" || kind == "fchmod" || kind == "copy_file_range";
}

// The number of a "fd=<n>" field; -1 for anything else.
int descriptorIn(const std::string& field) {
    if (field.rfind("fd=", 0) != 0 || field.size() == 3) {
        return -1;
    }
    char* end = nullptr;
    long fd = std::strtol(field.c_str() + 3, &end, 10);
    return *end == '\0' && fd >= 0 && fd <= 65535 ? static_cast<int>(fd) : -1;
}

} // namespace

namespace {

// The header is written after the last catalog: its replacement starts (at
// the latest) with the scan for a free temporary name (an opendir) and ends
// with the rename of that temporary to warelot.dat. The line of that scan, or
// npos.
std::size_t headerWriteStart(const std::string& log) {
    std::size_t start = std::string::npos;
    std::size_t lastScan = std::string::npos;
    std::istringstream lines(log);
    std::string line;
    for (std::size_t number = 0; std::getline(lines, line); ++number) {
        std::istringstream fields(line);
        std::string kind;
        std::string index;
        std::string from;
        std::string to;
        fields >> kind >> index >> from >> to;
        if (kind == "opendir") {
            lastScan = number;
        } else if (kind == "rename" && to == "warelot.dat") {
            start = lastScan;
        }
    }
    return start;
}

} // namespace

std::vector<Call> parseCallLog(const std::string& log, const Fixture& fixture) {
    std::vector<Call> calls;
    const std::size_t headerStart = headerWriteStart(log);
    // The files open at this point of the run, by the descriptor that their
    // open returned (which the log gives).
    std::map<int, std::string> open;
    Phase phase = Phase::headerRead;
    std::size_t catalog = 0;
    bool catalogsDone = fixture.catalogs.empty();
    bool afterHeader = false;
    std::istringstream lines(log);
    std::string line;
    for (std::size_t number = 0; std::getline(lines, line); ++number) {
        std::istringstream fields(line);
        Call call;
        std::string detail;
        std::string more;
        fields >> call.kind >> call.index >> detail >> more;
        if (number == headerStart) {
            phase = Phase::headerWrite;
            catalogsDone = true;
        }
        // The receipt is written after the header (and its directory's
        // sync): it starts with the scan for its name.
        if (phase == Phase::headerWrite && call.kind == "rename" && more == "warelot.dat") {
            afterHeader = true;
        } else if (afterHeader && call.kind == "opendir") {
            phase = Phase::receipt;
        }
        if (call.kind == "open") {
            if (detail == "warelot.cat") {
                phase = Phase::list;
            } else if (detail == "warelot.dat" && phase != Phase::headerRead) {
                // The header's write takes the old header's status first.
                phase = Phase::headerWrite;
                catalogsDone = true;
            } else if (!catalogsDone) {
                for (std::size_t i = 0; i < fixture.catalogs.size(); ++i) {
                    if (detail == fixture.catalogs[i].name + ".cat") {
                        phase = Phase::catalog;
                        catalog = i;
                    }
                }
            }
            int fd = descriptorIn(more);
            EXPECT_TRUE(more.rfind("fd=", 0) == 0) << "an open without its descriptor: " << line;
            if (fd >= 0) {
                EXPECT_EQ(open.count(fd), 0U) << "a descriptor given twice: " << line;
                open[fd] = detail;
            }
            call.path = detail;
        } else if (takesFd(call.kind)) {
            int fd = descriptorIn(detail);
            auto file = open.find(fd);
            if (file == open.end()) {
                ADD_FAILURE() << "a call on a descriptor that no open gave: " << line;
            } else {
                call.path = file->second;
                if (call.kind == "close") {
                    open.erase(file);
                }
            }
        } else {
            call.path = detail;
            if (!more.empty()) {
                call.path.append(" -> ").append(more);
            }
        }
        call.phase = phase;
        call.catalog = catalog;
        calls.push_back(call);
    }
    // A directory scan looks up the file that the next call is about: it
    // belongs to that call's phase, and is about the file that call opens.
    for (std::size_t i = calls.size(); i-- > 0;) {
        if (calls[i].kind != "opendir" || i + 1 == calls.size()) {
            continue;
        }
        const Call& next = calls[i + 1];
        calls[i].phase = next.phase;
        calls[i].catalog = next.catalog;
        if (next.kind == "open" || next.kind == "opendir") {
            calls[i].path = next.path;
        }
    }
    return calls;
}

void FaultStoreTest::SetUpTestSuite() {
    if (!faultInjectorBuilt() || testedBuild() == ProgramBuild::windows) {
        return; // each test says so in its SetUp
    }
    const char* onXfs = std::getenv("LOTAGER_TEST_ON_XFS");
    if (onXfs != nullptr && std::strcmp(onXfs, "1") == 0) {
        xfs_ = new ScratchXfs();
        if (!xfs_->mounted()) {
            return; // each test says why in its SetUp
        }
        xfs_->takeTemporaryDirectories();
    }
    fixture_ = new Fixture(faultFixture());
    TempStore store;
    TempStore logs;
    fixture_->plant(store);
    RunOptions options;
    options.preload = faultInjectPreload();
    options.environment = {"FAULTINJECT_LOG=" + logs.file("calls.log")};
    RunResult run = runProgram(store.path(), {"30"}, options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    calls_ = new std::vector<Call>(parseCallLog(logs.read("calls.log"), *fixture_));
}

void FaultStoreTest::TearDownTestSuite() {
    delete fixture_;
    delete calls_;
    fixture_ = nullptr;
    calls_ = nullptr;
    delete xfs_;
    xfs_ = nullptr;
}

void FaultStoreTest::SetUp() {
    if (!requireFaultInjector("file calls cannot be faulted")) {
        return;
    }
    if (xfs_ != nullptr && !requireTool(xfs_->reason(), xfs_->mounted())) {
        return;
    }
    ASSERT_NE(fixture_, nullptr);
    ASSERT_NE(calls_, nullptr) << "the run without faults failed";
}

} // namespace storechecks
