// Whole stores for tests of runs side by side and of the modes that read a
// store: a large generated store (tools/mkstore), what its catalogs hold,
// and a fingerprint of every file, to compare a store with one a known
// sequence of runs made.
#pragma once

#include "store_layout.h"
#include "temp_store.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the records of a catalog file carry: whole records only, a trailing
// piece is no record.
struct CatalogMarks {
    int records = 0;
    int sold = 0;
    int pack = 0;
    int permanent = 0;
    int trailing = 0; // bytes after the last whole record
};
CatalogMarks catalogMarks(const std::string& bytes);

// The base names that the store's list names, in its order ("name,title"
// lines; a last line without a line end does not count).
std::vector<std::string> listedCatalogs(const TempStore& store);

// What the listed catalogs hold together, cut to 16 bits as the header
// holds its counters.
HeaderCounts catalogTotals(const TempStore& store);

// A failure of the test unless the header's three counters are what the
// listed catalogs hold.
void expectCountersMatchCatalogs(const TempStore& store);

// Fills the store with mkstore: catalogs cat01, cat02, ... of items each,
// dated over the last 60 days from today, the header matching them. The
// same arguments give the same bytes on the same day.
void makeGeneratedStore(const TempStore& store, int catalogs, int items, int seed = 5);

// Every entry of the directory with a fingerprint of its bytes; the
// receipt's by the catalogs it names and their versions alone, without the
// moment and the arguments of the run.
using Fingerprints = std::map<std::string, std::uint64_t>;
Fingerprints fingerprints(const std::string& dir);

// The entries whose fingerprints differ, or that only one of the two has:
// for a failure message.
std::string differences(const Fingerprints& actual, const Fingerprints& expected);

// The directory's own modification time in nanoseconds: any entry made,
// removed or renamed in it moves it.
std::int64_t directoryModified(const std::string& dir);

// What a run that writes nothing must leave as it was: every entry of the
// directory (bytes, inode, modification time) and the directory's own time,
// which an entry made and removed again moves.
class StoreBefore {
  public:
    explicit StoreBefore(const std::string& dir);
    // A failure of the test unless the directory is as it was taken.
    void expectUnchanged() const;

  private:
    std::string dir_;
    Snapshot entries_;
    std::int64_t modified_ = 0;
};

// A run's standard error without a terminal: the final screen, then the
// diagnostics, each a line starting "lotager: ".
struct ErrorOutput {
    std::string screen;
    std::vector<std::string> diagnostics; // without their line feeds
};
ErrorOutput splitErrorOutput(const std::string& err);
