// The catalog list file "warelot.cat": one catalog a line, "name,title".
#pragma once

#include "store/files.h"

#include <cstddef>
#include <cstdint>

constexpr int catalogSlots = 30; // slot 0 is never used
constexpr int maxCatalogs = catalogSlots - 1;
constexpr std::size_t catalogNameSize = 9;   // 8 characters and the terminator
constexpr std::size_t catalogTitleSize = 35; // 34 characters and the terminator
constexpr std::size_t lineBufferSize = 256;  // a line is read 255 characters at most
constexpr const char* catalogListFileName = "warelot.cat";

struct CatalogTable {
    char name[catalogSlots][catalogNameSize] = {};
    char title[catalogSlots][catalogTitleSize] = {};
    std::int16_t count = 0;
};

enum class ListStatus {
    loaded,
    missing,  // not there, or it could not be opened or read
    malformed // a line that is refused (see ListReport)
};

// What is wrong with a list line.
enum class LineFault : unsigned char {
    none,
    noComma,     // no comma, so no name and title
    noName,      // nothing before the comma
    nameTooLong, // more than 8 characters before the comma
    nameRefused, // a character that a store file name can't hold ("." " " "/" ...)
    listName,    // the list's own base name "warelot"
    tooMany      // a well-formed line after the 29th catalog
};

struct LineProblem {
    int line = 0; // from 1
    LineFault fault = LineFault::none;
};

constexpr int lineProblemSlots = 16;
constexpr std::size_t unendedTextSize = 41;

// What the loader found besides the catalogs, for the run to report.
struct ListReport {
    LineProblem problems[lineProblemSlots] = {};
    int problemCount = 0; // every refused line; the first lineProblemSlots recorded
    int unendedLine = 0;  // a last line without a line end, not loaded; 0: none
    char unendedText[unendedTextSize] = {}; // its first characters
    bool readFailed = false;                // opened, but a read failed
    FileError error;                        // why the list is missing or unreadable
};

// Whether text is a DOS base name that stays inside the store's directory.
bool isCatalogName(const char* text, std::size_t length);

// What makes text no catalog name; LineFault::none for a name.
LineFault catalogNameFault(const char* text, std::size_t length);

// Reads the whole list: every well-formed line up to the 29th catalog goes
// into the table, every refused line into the report.
ListStatus readCatalogList(CatalogTable& table, FileStream& stream, ListReport& report);

// Fills the table from the list file, as the purge takes it: nothing is
// loaded unless the whole list is well formed.
ListStatus loadCatalogList(CatalogTable& table, FileStream& stream, ListReport& report);
ListStatus loadCatalogList(CatalogTable& table, FileStream& stream);
