#include "whole_store.h"

#include "program.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

CatalogMarks catalogMarks(const std::string& bytes) {
    CatalogMarks marks;
    std::size_t at = 0;
    for (; at + layout::recordSize <= bytes.size(); at += layout::recordSize) {
        ++marks.records;
        marks.sold += word16(bytes, at + layout::sold) != 0 ? 1 : 0;
        marks.pack += word16(bytes, at + layout::pack) != 0 ? 1 : 0;
        marks.permanent += word16(bytes, at + layout::permanent) != 0 ? 1 : 0;
    }
    marks.trailing = static_cast<int>(bytes.size() - at);
    return marks;
}

std::vector<std::string> listedCatalogs(const TempStore& store) {
    std::vector<std::string> names;
    std::string list = store.read("warelot.cat");
    std::size_t start = 0;
    for (std::size_t end = list.find('\n'); end != std::string::npos;
         start = end + 1, end = list.find('\n', start)) {
        std::string line = list.substr(start, end - start);
        names.push_back(line.substr(0, line.find(',')));
    }
    return names;
}

HeaderCounts catalogTotals(const TempStore& store) {
    long records = 0;
    long sold = 0;
    long pack = 0;
    for (const std::string& name : listedCatalogs(store)) {
        CatalogMarks marks = catalogMarks(store.read(name + ".cat"));
        records += marks.records;
        sold += marks.sold;
        pack += marks.pack;
    }
    return {static_cast<std::int16_t>(records), static_cast<std::int16_t>(sold),
            static_cast<std::int16_t>(pack)};
}

void expectCountersMatchCatalogs(const TempStore& store) {
    std::string header = store.read("warelot.dat");
    HeaderCounts counts = headerCounts(header);
    HeaderCounts totals = catalogTotals(store);
    EXPECT_TRUE(counts.items == totals.items && counts.sold == totals.sold &&
                counts.pack == totals.pack)
        << "header " << describeCounts(header) << ", the catalogs hold "
        << describeCounts(storeHeader(totals.items, totals.sold, totals.pack));
}

void makeGeneratedStore(const TempStore& store, int catalogs, int items, int seed) {
    if (!requireTool("mkstore is not built: no generated store", *mkstorePath() != '\0')) {
        return;
    }
    Command command;
    command.program = mkstorePath();
    command.arguments = {store.path(),
                         "--catalogs",
                         std::to_string(catalogs),
                         "--items",
                         std::to_string(items),
                         "--span",
                         "60",
                         "--seed",
                         std::to_string(seed)};
    RunResult made = runCaptured(command, 120);
    ASSERT_EQ(made.status, 0) << "mkstore failed: " << made.err;
}

Fingerprints fingerprints(const std::string& dir) {
    Fingerprints prints;
    for (const std::string& name : directoryNames(dir)) {
        std::string bytes = readFile(dir + "/" + name).value_or("");
        if (isReceiptName(name) && bytes.size() == receiptLayout::size) {
            bytes = receiptCatalogs(bytes);
        }
        prints[name] = std::hash<std::string>{}(bytes);
    }
    return prints;
}

std::string differences(const Fingerprints& actual, const Fingerprints& expected) {
    std::set<std::string> names;
    for (const auto& [name, print] : actual) {
        names.insert(name);
    }
    for (const auto& [name, print] : expected) {
        names.insert(name);
    }
    std::string text;
    for (const std::string& name : names) {
        auto is = actual.find(name);
        auto was = expected.find(name);
        if (is == actual.end()) {
            text += " " + name + " missing;";
        } else if (was == expected.end()) {
            text += " " + name + " not expected;";
        } else if (is->second != was->second) {
            text += " " + name + " differs;";
        }
    }
    return text.empty() ? " none" : text;
}

std::int64_t directoryModified(const std::string& dir) {
    struct stat status {};
    EXPECT_EQ(stat(dir.c_str(), &status), 0) << dir;
    return std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
}

StoreBefore::StoreBefore(const std::string& dir)
    : dir_(dir), entries_(snapshot(dir)), modified_(directoryModified(dir)) {}

void StoreBefore::expectUnchanged() const {
    EXPECT_EQ(snapshot(dir_), entries_);
    EXPECT_EQ(directoryModified(dir_), modified_);
}

ErrorOutput splitErrorOutput(const std::string& err) {
    ErrorOutput split;
    std::size_t at = 0;
    // The diagnostics begin with the first line that starts "lotager: ".
    while (at < err.size() && err.compare(at, 9, "lotager: ") != 0) {
        std::size_t end = err.find('\n', at);
        at = end == std::string::npos ? err.size() : end + 1;
    }
    split.screen = err.substr(0, at);
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) {
            end = err.size();
        }
        split.diagnostics.push_back(err.substr(at, end - at));
        at = end + 1;
    }
    return split;
}
