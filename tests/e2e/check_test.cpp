// --check reports what the catalogs hold against the header's counters and
// writes nothing; --fix-counters sets the counters to what the catalogs
// hold, keeping the header's other bytes.
#include "catalog_kill.h"
#include "program.h"
#include "store_checks.h"
#include "store_layout.h"
#include "temp_store.h"
#include "whole_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Three catalogs whose marks the header counts exactly: autos has a backup.
void consistentStore(const TempStore& store) {
    // The arguments are items, sold and pack, and they have to equal the sums of the catalogs
    // below: 4 + 2 + 0 items, 2 + 0 + 0 sold, 2 + 1 + 0 pack. A change to a record here must be
    // carried into this header and into the expected reports.
    store.write("warelot.dat", storeHeader(6, 2, 3));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\nempty,Nothing\r\n");
    // After the fill character, itemAged takes pack, sold and permanent, so pack comes before sold
    // here, while storeHeader takes sold before pack. The records of 40 and 400 days are pack,
    // those of 5 and 400 days sold, and those of 400 and 3 days permanent: the report's 2, 2 and
    // 2.
    store.write("autos.cat", records({itemAged(40, 'x', 1), itemAged(5, 'x', 0, 1),
                                      itemAged(400, 'x', 1, 1, 1), itemAged(3, 'x', 0, 0, 1)}));
    // The backup's one record must not reach the totals, which stay at 6 items. It only turns the
    // backup column of autos to "yes".
    store.write("autos.bak", records({itemAged(900, 'x')}));
    store.write("pcs.cat", records({itemAged(2, 'x', 1), itemAged(1, 'x')}));
    // An empty catalog is a valid one: it gets a row of zeros and is not reported as unreadable.
    store.write("empty.cat", "");
}

// Shared by the tests that compare a whole report and by the one that looks only at its beginning,
// so the column widths are fixed in one place.
const std::string heading = "catalog    records     sold     pack  permanent  trailing  backup\n";

// The whole report is compared here, which fixes the order of the rows: the catalogs as listed,
// then the total, the header and the verdict. The table of cases further down only searches for
// single lines.
TEST(Check, AConsistentStore) {
    TempStore store;
    consistentStore(store);
    ageStore(store);
    const StoreBefore before(store.path());
    RunResult run = runProgram(store.path(), {"--check"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, heading + "autos            4        2        2          2         -  yes\n"
                                 "pcs              2        0        1          0         -  no\n"
                                 "empty            0        0        0          0         -  no\n"
                                 "total            6        2        3\n"
                                 "header           6        2        3\n"
                                 "the counters match the catalogs\n");
    EXPECT_EQ(run.err, "") << "nothing is drawn";
    before.expectUnchanged();
}

// Replaces a store file by a symbolic link to a file of its bytes.
void makeLink(const TempStore& store, const std::string& name) {
    // The bytes have to be copied while the name still leads to the file, and the name has to be
    // free before symlink can take it, so these three steps can't change places.
    store.write(name + ".real", store.read(name));
    EXPECT_EQ(unlink(store.file(name).c_str()), 0);
    // The target is a bare file name, which the system resolves from the link's own directory, so
    // the link works wherever the temporary store lies.
    EXPECT_EQ(symlink((name + ".real").c_str(), store.file(name).c_str()), 0);
}

// The expected reasons are built from the error number with the C library's own words, so the
// tests don't spell out a text that differs between systems.
std::string text(int error) {
    return std::strerror(error);
}

// Each store differs from the consistent one in one way; the check says so
// in its line, ends with the status, and writes nothing. Where it says that
// a purge would stop, a purge run next does stop there, and where it does
// not, the purge is complete.
TEST(Check, EachFaultOfAStoreIsReported) {
    // The status and the stop are given separately because neither follows from the other.
    // Counters that are off give status 1 although a purge would run through, and a refused backup
    // gives status 1 although the counters match.
    struct Case {
        // More than a label for the trace: the loop below searches this text for "symbolic link"
        // to decide which cases the Windows build leaves out.
        const char* what;
        // A plain function pointer, so the lambdas in the table can't capture anything. What a
        // case needs from outside goes into its lines instead.
        void (*change)(const TempStore&);
        std::vector<std::string> lines; // lines the report must hold
        int status;
        // This is the name that the purge reports, which need not be the file at fault: for two
        // clashing backups of autos it is autos.cat.
        std::string stop; // the file at which a purge stops; "": none
    };
    const std::string unreadable = "not every listed catalog could be read\n";
    const std::string match = "the counters match the catalogs\n";
    const std::string several = "several files match this name";
    // Where a case expects the line about unreadable catalogs, a listed catalog or the list itself
    // could not be used. The header cases don't expect it, since the catalogs can still be counted
    // when the header can't be read.
    const Case cases[] = {
        {"counters off",
         [](const TempStore& store) { store.write("warelot.dat", storeHeader(9, 2, -1)); },
         {"total            6        2        3\n", "header           9        2       -1\n",
          "the counters do not match the catalogs: --fix-counters sets them to what the "
          "catalogs hold\n"},
         1,
         ""},
        {"a trailing piece",
         [](const TempStore& store) {
             // The 92 bytes after the two whole records are too few for a third one. They show up
             // in the trailing column, the record count stays at 2, and the status stays 0.
             store.write("pcs.cat",
                         records({itemAged(2, 'x', 1), itemAged(1, 'x')}) + std::string(92, 'p'));
         },
         {"pcs              2        0        1          0        92  no\n", match},
         0,
         ""},
        {"a leftover temporary file",
         [](const TempStore& store) { store.write("TMP2.$$$", records({itemAged(1, 'x')})); },
         {"leftover temporary file: TMP2.$$$\n", match},
         0,
         ""},
        {"a catalog that is not there",
         [](const TempStore& store) { EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0); },
         // --fix-counters refuses a store not counted whole: the line does not
         // send the operator there.
         {"pcs      cannot be read: pcs.cat: " + text(ENOENT) + "\n",
          "total            4        2        2\n", "the counters do not match the catalogs\n",
          unreadable},
         1,
         "pcs.cat"},
        {"a catalog that cannot be read",
         [](const TempStore& store) {
             // The file has to go first, because mkdir fails on a name that exists. A directory
             // under the catalog's name gives the reason EISDIR, where the case before it gives
             // ENOENT.
             EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
             EXPECT_EQ(mkdir(store.file("pcs.cat").c_str(), 0700), 0);
         },
         {"pcs      cannot be read: pcs.cat: " + text(EISDIR) + "\n", unreadable},
         1,
         "pcs.cat"},
        {"two catalogs that differ only in case",
         [](const TempStore& store) { store.write("PCS.CAT", records({itemAged(1, 'x')})); },
         {"pcs      refused: pcs.cat: " + several + "\n", unreadable},
         1,
         "pcs.cat"},
        {"a catalog that is a symbolic link",
         [](const TempStore& store) { makeLink(store, "pcs.cat"); },
         {"pcs      refused: pcs.cat: is a symbolic link\n", unreadable},
         1,
         "pcs.cat"},
        {"two backups that differ only in case",
         [](const TempStore& store) { store.write("AUTOS.BAK", records({itemAged(800, 'x')})); },
         {"autos            4        2        2          2         -  refused\n"
          "autos    refused: autos.bak: " +
              several + "\n",
          match},
         1,
         "autos.cat"},
        {"refused list lines",
         [](const TempStore& store) {
             store.write("warelot.cat", "autos,Cars and Trucks\r\npcs Computers\r\n"
                                        "toolongname,X\r\n,Untitled\r\na.b,Dotted\r\n"
                                        "WareLot,List\r\nempty,Nothing\r\nlast,Unended");
         },
         {"warelot.cat line 2 refused: no comma\n",
          "warelot.cat line 3 refused: a name longer than 8 characters\n",
          "warelot.cat line 4 refused: no name before the comma\n",
          "warelot.cat line 5 refused: a name with a character that a file name can't hold\n",
          "warelot.cat line 6 refused: the list's own name as a catalog\n",
          "warelot.cat line 8 not loaded: it has no line end\n", unreadable},
         1,
         "warelot.cat"},
        {"no list",
         [](const TempStore& store) { EXPECT_EQ(unlink(store.file("warelot.cat").c_str()), 0); },
         {"warelot.cat cannot be read: " + text(ENOENT) + "\n", unreadable},
         1,
         "warelot.cat"},
        {"two lists that differ only in case",
         [](const TempStore& store) { store.write("WARELOT.CAT", "pcs,Computers\r\n"); },
         {"warelot.cat refused: " + several + "\n", unreadable},
         1,
         "warelot.cat"},
        {"a list that is a symbolic link",
         [](const TempStore& store) { makeLink(store, "warelot.cat"); },
         {"warelot.cat refused: is a symbolic link\n", unreadable},
         1,
         "warelot.cat"},
        {"no header",
         [](const TempStore& store) { EXPECT_EQ(unlink(store.file("warelot.dat").c_str()), 0); },
         {"total            6        2        3\n",
          "warelot.dat cannot be read: " + text(ENOENT) + "\n"},
         1,
         "warelot.dat"},
        {"two headers that differ only in case",
         [](const TempStore& store) { store.write("Warelot.Dat", storeHeader(6, 2, 3)); },
         {"warelot.dat refused: " + several + "\n"},
         1,
         "warelot.dat"},
        {"a header that is a symbolic link",
         [](const TempStore& store) { makeLink(store, "warelot.dat"); },
         {"warelot.dat refused: is a symbolic link\n"},
         1,
         "warelot.dat"},
        // A header of another length is read as a run reads it: it is no
        // fault by itself.
        {"a short header",
         [](const TempStore& store) {
             // Cutting 94 bytes to 90 leaves the counters readable, so the report still shows 6, 2
             // and 3 and the status stays 0. Only the line about the length tells this store from
             // the consistent one.
             store.write("warelot.dat", storeHeader(6, 2, 3).substr(0, 90));
         },
         {"header           6        2        3\n",
          "warelot.dat holds 90 bytes, not 94: the missing 4 read as zeros, and the header is "
          "written back whole\n",
          match},
         0,
         ""},
        {"a long header",
         [](const TempStore& store) {
             // The 8 bytes of "and more" make 94 + 8 = 102, the length that the report has to
             // name.
             store.write("warelot.dat", storeHeader(6, 2, 3) + "and more");
         },
         {"header           6        2        3\n",
          "warelot.dat holds 102 bytes, not 94: the header is its first 94, and the 8 after "
          "them are dropped when it is written\n",
          match},
         0,
         ""},
    };
    // Each case gets a new store, so no change carries over to the next. The check runs first and
    // must leave the store alone; the purge then runs on that same store to prove what the check
    // foretold.
    for (const Case& c : cases) {
        // Wine follows a symbolic link as the file it leads to: the cases
        // that plant one are the Linux build's alone.
        if (testedBuild() == ProgramBuild::windows &&
            std::strstr(c.what, "symbolic link") != nullptr) {
            // A new case that plants a link must have "symbolic link" in its description, or the
            // Windows build will run it as well.
            continue;
        }
        SCOPED_TRACE(c.what);
        TempStore store;
        consistentStore(store);
        c.change(store);
        // This comes after the change, so that files planted by the case are aged too, and before
        // the state is recorded, so that the ageing itself doesn't count as a difference.
        ageStore(store);
        const StoreBefore before(store.path());
        RunResult run = runProgram(store.path(), {"--check"});
        EXPECT_EQ(run.status, c.status);
        // A search with rfind from position 0 can match only at the very start, so nothing may be
        // printed before the heading.
        EXPECT_EQ(run.out.rfind(heading, 0), 0U) << run.out;
        for (const std::string& line : c.lines) {
            // The lines are searched for one by one, so their order is not tested here. An entry
            // that spans two rows, as for the refused backup, does require the second to follow
            // directly.
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "in:\n" << run.out;
        }
        // Built for every case but used only where a stop is expected; with an empty stop the test
        // looks for the bare beginning of the sentence instead.
        const std::string stopLine = "a purge would stop at " + c.stop + "\n";
        if (c.stop.empty()) {
            EXPECT_EQ(run.out.find("a purge would stop"), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find(stopLine), std::string::npos) << stopLine << "in:\n" << run.out;
        }
        // This is how the C library words an error number it doesn't know. Finding it would mean
        // that the report gives the operator no usable reason.
        EXPECT_EQ(run.out.find("Unknown error"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find('\r'), std::string::npos) << "line ends are line feeds alone";
        EXPECT_EQ(run.err, "");
        before.expectUnchanged();

        // The purge writes to the store, so it may run only after the check's result has been
        // compared with the recorded state.
        RunResult purge = runProgram(store.path(), {"30"});
        if (c.stop.empty()) {
            EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
        } else {
            EXPECT_EQ(purge.status, 1) << purge.err;
            // How a purge says where it stopped depends on the file. The header is named in
            // capitals on standard error, a refused list leaves standard output empty, and a
            // catalog is named on standard output in a line ended by \r\n, unlike the report's
            // bare line feeds.
            if (c.stop == "warelot.dat") {
                EXPECT_NE(purge.err.find("Cannot open WARELOT.DAT"), std::string::npos)
                    << purge.err;
            } else if (c.stop == "warelot.cat") {
                EXPECT_EQ(purge.out, "");
            } else {
                EXPECT_EQ(purge.out, "error opening " + c.stop + "\r\n");
            }
        }
    }
}

// A catalog that the list names more than once, in any case, is one file:
// its rows after the first say so, and it is counted once, by --check and
// --fix-counters alike.
TEST(Check, ACatalogListedAgainIsCountedOnce) {
    TempStore store;
    consistentStore(store);
    // The repeats come as a different case (AUTOS, Pcs) and as the same spelling (autos), and they
    // are mixed with first mentions, so recognising only neighbouring or identical names would not
    // be enough.
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers\r\nAUTOS,Cars again\r\n"
                               "empty,Nothing\r\nautos,Cars once more\r\nPcs,Computers again\r\n");
    ageStore(store);
    const StoreBefore before(store.path());
    RunResult run = runProgram(store.path(), {"--check"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The totals stay at 4 + 2 + 0 = 6 items. A repeat is shown with the spelling of its own line,
    // followed by the spelling under which the file was first listed.
    EXPECT_EQ(run.out, heading + "autos            4        2        2          2         -  yes\n"
                                 "pcs              2        0        1          0         -  no\n"
                                 "AUTOS    the same file as autos above, counted once\n"
                                 "empty            0        0        0          0         -  no\n"
                                 "autos    the same file as autos above, counted once\n"
                                 "Pcs      the same file as pcs above, counted once\n"
                                 "total            6        2        3\n"
                                 "header           6        2        3\n"
                                 "the counters match the catalogs\n");
    EXPECT_EQ(run.err, "");
    before.expectUnchanged();

    store.write("warelot.dat", storeHeader(12, 4, 6)); // the catalogs counted for each line
    RunResult fix = runProgram(store.path(), {"--fix-counters"});
    EXPECT_EQ(fix.status, 0) << fix.err;
    EXPECT_EQ(fix.out, "counter        old       new\n"
                       "items           12         6\n"
                       "sold             4         2\n"
                       "pack             6         3\n"
                       "warelot.dat written with the new counters\n");
    // The whole header is compared, so this covers the bytes around the counters as well as the
    // three new values.
    EXPECT_EQ(store.read("warelot.dat"), storeHeader(6, 2, 3));

    // A catalog that cannot be read is one failure, however often it is listed.
    EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0);
    RunResult unread = runProgram(store.path(), {"--check"});
    EXPECT_EQ(unread.status, 1);
    // The two rows are searched for as one string, which proves that the AUTOS row follows the
    // failure directly and that no second failure stands between them.
    EXPECT_NE(unread.out.find("pcs      cannot be read: pcs.cat: " + text(ENOENT) +
                              "\n"
                              "AUTOS    the same file as autos above, counted once\n"),
              std::string::npos)
        << unread.out;
    // A repeat refers back to the first mention even when that one could not be read, so the
    // reason is not given again.
    EXPECT_NE(unread.out.find("Pcs      the same file as pcs above, counted once\n"),
              std::string::npos)
        << unread.out;
    EXPECT_NE(unread.out.find("a purge would stop at pcs.cat\n"), std::string::npos) << unread.out;
}

TEST(Check, TotalsAreComparedInTheHeadersSixteenBits) {
    // 70000 items: the header holds 70000 - 65536 = 4464.
    TempStore store;
    makeGeneratedStore(store, 1, 70000);
    // A fatal failure or a skip inside makeGeneratedStore returns only from that function. Without
    // this test the code below would go on with a store that was not made.
    if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped()) {
        return;
    }
    // Status 0 is the point of the test: 70000 items and a stored 4464 count as a match, because
    // both sides are compared after the reduction to 16 bits.
    RunResult run = runProgram(store.path(), {"--check"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("the catalogs hold 70000 items, 4464 in the header's 16 bits\n"),
              std::string::npos)
        << run.out;
    // The total row shows the reduced number, so that it can be read against the header row; the
    // real count appears only in the sentence about the 16 bits.
    EXPECT_NE(run.out.find("total         4464"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------------------

// The header's bytes that are not counters.
std::string otherBytes(const std::string& header) {
    std::string bytes = header;
    // The counters lie next to each other, so one cut from the first to the end of the last
    // removes them. The header must reach at least to itemCount, since erase throws when its start
    // lies past the end of the string.
    bytes.erase(layout::itemCount, layout::countersEnd - layout::itemCount);
    return bytes;
}

TEST(FixCounters, SetsTheCountersOfADriftedStoreAndKeepsTheOtherBytes) {
    TempStore store;
    consistentStore(store);
    // The values cover a small difference, a negative number and one that doesn't fit in a single
    // byte; all three have to appear unchanged in the old column.
    std::string drifted = storeHeader(9, -3, 300);
    drifted += "and more"; // a longer header: its first 94 bytes are the header
    store.write("warelot.dat", drifted);
    ageStore(store);
    Snapshot before = snapshot(store.path());
    RunResult fix = runProgram(store.path(), {"--fix-counters"});
    EXPECT_EQ(fix.status, 0) << fix.err;
    EXPECT_EQ(fix.out, "counter        old       new\n"
                       "items            9         6\n"
                       "sold            -3         2\n"
                       "pack           300         3\n"
                       "warelot.dat written with the new counters\n");
    EXPECT_EQ(fix.err, "");
    std::string header = store.read("warelot.dat");
    // An assertion that ends the test, since the comparison after it makes sense only for a header
    // of the exact length. It also shows that the 8 extra bytes were dropped.
    ASSERT_EQ(header.size(), layout::headerSize);
    // The drifted header is cut to its first 94 bytes before the comparison, because the bytes
    // after them are not meant to survive.
    EXPECT_EQ(otherBytes(header), otherBytes(drifted.substr(0, layout::headerSize)));
    EXPECT_TRUE(temporaryNames(store.path()).empty());
    // Only the header was replaced.
    Snapshot after = snapshot(store.path());
    // The header is left out because it was meant to change. Looking up a name with after[name]
    // adds an entry when there is none, which is why that snapshot isn't const.
    for (const auto& [name, state] : before) {
        if (name != "warelot.dat") {
            EXPECT_EQ(after[name], state) << name;
        }
    }
    // The check reads the store afresh, so its status 0 confirms the new header independently of
    // what --fix-counters printed.
    RunResult check = runProgram(store.path(), {"--check"});
    EXPECT_EQ(check.status, 0) << check.out;

    // Right already: the header is left as it was.
    ageStore(store);
    // The earlier snapshot can't serve here, because the first --fix-counters replaced the header
    // and the store has been aged again since.
    Snapshot right = snapshot(store.path());
    RunResult again = runProgram(store.path(), {"--fix-counters"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("the counters were right: warelot.dat left as it was\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(snapshot(store.path()), right);
}

TEST(FixCounters, ChangesNothingUnlessEveryCatalogCanBeCounted) {
    struct Case {
        const char* what;
        void (*change)(const TempStore&);
        // The complete list of diagnostics in order, compared for equality, so an additional
        // message fails the case too.
        std::vector<std::string> err;
    };
    const Case cases[] = {
        {"a catalog that is not there",
         [](const TempStore& store) { EXPECT_EQ(unlink(store.file("pcs.cat").c_str()), 0); },
         {"lotager: pcs.cat: cannot be read: " + std::string(std::strerror(ENOENT)),
          "lotager: warelot.dat: counters not changed: not every catalog could be counted"}},
        {"a list line without a comma",
         [](const TempStore& store) {
             // The line "pcs Computers" makes the whole list refused, so the message about the
             // counters gives the list as its reason and not a catalog that couldn't be counted.
             store.write("warelot.cat", "autos,Cars and Trucks\r\npcs Computers\r\n");
         },
         {"lotager: warelot.cat: line 2: no comma",
          "lotager: warelot.dat: counters not changed: the catalog list is refused"}},
        {"no header",
         [](const TempStore& store) { EXPECT_EQ(unlink(store.file("warelot.dat").c_str()), 0); },
         {"lotager: warelot.dat: cannot open: " + std::string(std::strerror(ENOENT))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        consistentStore(store);
        // The header is made wrong on purpose: with 6, 2 and 3 in it, leaving it alone would prove
        // nothing. It has to be written before the change, because the last case deletes the
        // header and a later write would bring it back.
        store.write("warelot.dat", storeHeader(9, 9, 9));
        c.change(store);
        ageStore(store);
        Snapshot before = snapshot(store.path());
        RunResult fix = runProgram(store.path(), {"--fix-counters"});
        EXPECT_EQ(fix.status, 1);
        // The table of old and new counters must not appear when nothing is changed; the reasons
        // go to standard error alone.
        EXPECT_EQ(fix.out, "");
        EXPECT_EQ(splitErrorOutput(fix.err).diagnostics, c.err);
        EXPECT_EQ(splitErrorOutput(fix.err).screen, "");
        EXPECT_EQ(snapshot(store.path()), before);
    }
}

using namespace storechecks;

// The crash tests' store, its run killed right after the third catalog was
// put in place: the header still counts the items the finished catalogs
// lost (and the store's header never matched its catalogs), until
// --fix-counters counts them again.
class FixAfterAKill : public FaultStoreTest {};

TEST_F(FixAfterAKill, RestoresCountersEqualToTheCatalogs) {
    const Fixture& fixture = *fixture_;
    TempStore store;
    // The macro ends the test if the helper failed fatally. Otherwise the steps below would judge
    // a store whose run was not killed at the intended call.
    ASSERT_NO_FATAL_FAILURE(plantAndKillAfterCatalogInPlace(store, fixture, *calls_, "gamma"));
    RunResult before = runProgram(store.path(), {"--check"});
    // This makes sure that the kill left counters that are off, so that the match after
    // --fix-counters is really its doing.
    EXPECT_EQ(before.status, 1) << before.out;

    RunResult fix = runProgram(store.path(), {"--fix-counters"});
    EXPECT_EQ(fix.status, 0) << fix.err;
    expectCountersMatchCatalogs(store);
    // The header is compared with the fixture's without the counters, which are meant to differ by
    // now.
    EXPECT_EQ(otherBytes(store.read("warelot.dat")), otherBytes(fixture.header()));
    RunResult after = runProgram(store.path(), {"--check"});
    EXPECT_EQ(after.status, 0) << after.out;

    // The next run finishes the job, and the counters go on matching.
    EXPECT_EQ(runProgram(store.path(), {"30"}).status, 0);
    // A purge lowers the counters by what it removes itself, so they can match after it only
    // because --fix-counters had set them right before it started.
    expectCountersMatchCatalogs(store);
}

} // namespace
