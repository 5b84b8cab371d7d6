// The store's own program rewrites the header in a tight loop while a run
// wants to write it: the run tries again until the loop pauses, and then
// lowers the counters from the header as the program left it, keeping what
// the program wrote. (A program that never pauses makes the run give up
// after about two seconds, with the message and what the counters lack:
// see the in-process whole run in the fault tests, on a clock of the
// test's own.)
#include "program.h"
#include "sample_stores.h"
#include "store_layout.h"
#include "temp_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The store's program at work on byte 50 of the header, a byte of its own:
// open, write, close, again and again, until told to pause. A byte written
// alone never tears, so the counters the run reads are always whole.
class HeaderRewriter {
  public:
    explicit HeaderRewriter(std::string path) : path_(std::move(path)) {
        rewrite(); // once before the run starts: the header is the program's
        thread_ = std::thread([this] {
            while (!pause_) {
                rewrite();
            }
        });
    }
    ~HeaderRewriter() { pause(); }
    HeaderRewriter(const HeaderRewriter&) = delete;
    HeaderRewriter& operator=(const HeaderRewriter&) = delete;

    void pause() {
        pause_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    long rewrites() const { return rewrites_; }

  private:
    void rewrite() {
        char value = static_cast<char>(1 + rewrites_ % 200);
        int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (pwrite(fd, &value, 1, 50) == 1) {
                ++rewrites_;
            }
            close(fd);
        }
    }

    std::string path_;
    std::atomic<bool> pause_{false};
    std::atomic<long> rewrites_{0};
    std::thread thread_;
};

TEST(BusyHeader, ARunWaitsOutAHeaderRewrittenInALoopAndKeepsWhatTheProgramWrote) {
    TempStore store;
    const std::string header = storeHeader(5, 1, 0);
    store.write("warelot.dat", header);
    store.write("warelot.cat", "autos,Cars\r\n");
    store.write("autos.cat", purgeableRecords());

    HeaderRewriter rewriter(store.file("warelot.dat"));
    StartedRun run = startProgram(store.path(), {"30"});
    // Once the catalog's new version stands the run goes on to the header,
    // which the program goes on rewriting for a while longer: less than the
    // two seconds that the run tries for.
    reachedWhileRunning(run, [&store] { return store.read("autos.cat") == purgedRecords(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rewriter.pause();
    RunResult result = finishRun(run, 60);
    RecordProperty("header_rewrites", static_cast<int>(rewriter.rewrites()));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(store.read("autos.cat"), purgedRecords());
    EXPECT_EQ(store.read("autos.bak"), purgeableRecords());
    // The counters lowered by the two items removed, one of them sold; the
    // program's byte as it wrote it.
    std::string after = store.read("warelot.dat");
    ASSERT_EQ(after.size(), header.size());
    EXPECT_NE(after[50], header[50]) << "the program's rewrite was lost";
    std::string expected = withCounts(header, 3, 0, 0);
    expected[50] = after[50];
    EXPECT_EQ(after, expected) << describeCounts(after);
    EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
}

} // namespace
