// The run's diagnostics: "lotager: NAME: reason" lines for standard error,
// deferred until the console is done with the screen, so that none lands
// inside a row of the report; and the wording of the reasons that more
// than one mode gives (the header, the catalog list, the arguments).
#pragma once

#include "attributes.h"
#include "store/catalog_list.h"
#include "store/files.h"
#include "store/replacement.h"

#include <cstddef>

constexpr std::size_t diagnosticsSize = 4096;

// The lines deferred so far. Where a line names the directory of -C, the text
// holds a mark, and the directory's bytes are written from the argument
// itself, which lasts the whole run: a directory of any length is named
// whole, and takes no room here.
struct Diagnostics {
    char text[diagnosticsSize] = {};
    std::size_t used = 0;
    bool cut = false;                // some did not fit
    const char* directory = nullptr; // -C, as given
    bool entered = false;            // the store's files are in the directory of -C
};

// Adds a diagnostic line: "lotager: ", then name and ": " unless name is
// null, the reason, and ": " with the words for the error, if any (a
// reason of the store's own stands alone).
// Control characters of the name are shown as \xHH. The name is a file of
// the store, or null for the store itself: in the directory of -C the line
// names "DIR/NAME", or "DIR" for the store (without the slashes at its
// end), so that a mail from one of many stores says which.
void diagnose(Diagnostics& diagnostics, const char* name, const char* reason);
void diagnose(Diagnostics& diagnostics, const char* name, const char* reason,
              const FileError& error);

// The same for a name that is no file of the store (an argument, standard
// output): shown as it is, with -C too.
void diagnoseOutside(Diagnostics& diagnostics, const char* name, const char* reason,
                     const char* why = nullptr);

// Says why the directory of -C cannot be entered: the line names it as it
// was given.
void diagnoseDirectory(Diagnostics& diagnostics, const char* reason, const FileError& error);

// Says that a stop request cut the report short once the run had done its
// work.
void diagnoseCutShort(Diagnostics& diagnostics);

// Writes a diagnostic line (as diagnose defers it) to standard error at once,
// ahead of those deferred: a run that waits says so while it waits. False when
// standard error did not take it.
bool diagnoseAtOnce(Diagnostics& diagnostics, const char* name, const char* reason);

// Sends the diagnostics deferred so far, as they are to be written, through
// write, one piece after another (the directory of -C from its own bytes);
// false when a piece was not taken.
using TextSink = bool (*)(const char* text, std::size_t length, void* context);
bool sendDiagnostics(const Diagnostics& diagnostics, TextSink write, void* context);

// Writes the diagnostics deferred so far to standard error and forgets them;
// false when standard error did not take them.
bool writeDiagnostics(Diagnostics& diagnostics);

// A reason put together from pieces, as printf does, cut to fit.
using ReasonText = char[256];
void formatReason(ReasonText& text, const char* format, ...) LOTAGER_PRINTF(2, 3);

// Defers a diagnostic for each argument that is not read as it is written
// (see readArgument): a warning, or with refusing set the reason the line
// is refused. True when every argument is read as written.
bool diagnoseArguments(Diagnostics& diagnostics, int count, const char* const* arguments,
                       bool refusing);

// Names each file that a replacement of target could not clean up, with
// what it holds and why it stayed.
void diagnoseLeftFiles(Diagnostics& diagnostics, const LeftFiles& left, const char* target);

// Says why the header could not be read: it is not there (or cannot be
// opened), or it cannot be read.
void diagnoseHeader(Diagnostics& diagnostics, const FileError& error);

// What is wrong with a refused list line, in words.
const char* lineFaultText(LineFault fault);

// Says what the loader of the catalog list found wrong: why the list is
// missing or unreadable, each refused line, a last line without a line end.
void diagnoseList(Diagnostics& diagnostics, ListStatus status, const ListReport& report);
