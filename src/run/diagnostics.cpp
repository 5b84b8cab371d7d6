#include "run/diagnostics.h"

#include "run/shown_byte.h"

#include "run/command_line.h"
#include "screen/terminal.h"
#include "store/header.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void append(Diagnostics& diagnostics, const char* text, std::size_t length) {
    if (diagnostics.used + length > sizeof diagnostics.text) {
        diagnostics.cut = true;
        return;
    }
    std::memcpy(diagnostics.text + diagnostics.used, text, length);
    diagnostics.used += length;
}

void append(Diagnostics& diagnostics, const char* text) {
    append(diagnostics, text, std::strlen(text));
}

// Text as a diagnostic shows it: control characters as \xHH, cut to fit.
template <std::size_t size> void escapeText(const char* text, char (&out)[size]) {
    std::size_t used = 0;
    for (const char* p = text; *p != '\0' && used + 5 <= size; ++p) {
        ShownByte shown;
        std::size_t length = showByte(static_cast<unsigned char>(*p), shown);
        std::memcpy(out + used, shown, length);
        used += length;
    }
    out[used] = '\0';
}

void appendName(Diagnostics& diagnostics, const char* name) {
    char shown[256];
    escapeText(name, shown);
    append(diagnostics, shown);
}

// The directory of -C as the diagnostics show it, without the slashes at
// its end ("/" stays "/"). True when it ends in one all the same.
bool appendDirectory(Diagnostics& diagnostics, const char* directory) {
    char shown[256];
    escapeText(directory, shown);
    std::size_t length = std::strlen(shown);
    while (length > 1 && shown[length - 1] == '/') {
        --length;
    }
    append(diagnostics, shown, length);
    return length > 0 && shown[length - 1] == '/';
}

// Appends "lotager: NAME: reason: why" (the directory of -C before a store
// file's name), why being the words for what failed, if anything did. The
// store's own reasons (an ambiguous name, a link, an owner that cannot be
// kept) say all there is and stand alone; a system error follows what
// failed.
void appendDiagnostic(Diagnostics& diagnostics, const char* directory, const char* name,
                      const char* reason, const char* why, bool whySaysAll) {
    // A line goes in whole or not at all.
    std::size_t start = diagnostics.used;
    bool cut = diagnostics.cut;
    append(diagnostics, "lotager: ");
    if (directory != nullptr && !appendDirectory(diagnostics, directory) && name != nullptr) {
        append(diagnostics, "/");
    }
    if (name != nullptr) {
        appendName(diagnostics, name);
    }
    if (directory != nullptr || name != nullptr) {
        append(diagnostics, ": ");
    }
    if (!whySaysAll) {
        append(diagnostics, reason);
        if (why != nullptr) {
            append(diagnostics, ": ");
        }
    }
    if (why != nullptr) {
        append(diagnostics, why);
    }
    append(diagnostics, "\n");
    if (diagnostics.cut && !cut) {
        diagnostics.used = start;
    }
}

} // namespace

void diagnose(Diagnostics& diagnostics, const char* name, const char* reason) {
    appendDiagnostic(diagnostics, diagnostics.directory, name, reason, nullptr, false);
}

void diagnose(Diagnostics& diagnostics, const char* name, const char* reason,
              const FileError& error) {
    if (!failed(error)) {
        diagnose(diagnostics, name, reason);
        return;
    }
    appendDiagnostic(diagnostics, diagnostics.directory, name, reason, fileErrorText(error),
                     isStoreReason(error));
}

void diagnoseOutside(Diagnostics& diagnostics, const char* name, const char* reason,
                     const char* why) {
    appendDiagnostic(diagnostics, nullptr, name, reason, why, false);
}

bool diagnoseAtOnce(Diagnostics& diagnostics, const char* name, const char* reason) {
    std::size_t start = diagnostics.used;
    bool cut = diagnostics.cut;
    diagnose(diagnostics, name, reason);
    bool written = writePlainError(diagnostics.text + start, diagnostics.used - start);
    diagnostics.used = start;
    diagnostics.cut = cut;
    return written;
}

bool writeDiagnostics(Diagnostics& diagnostics) {
    bool written = writePlainError(diagnostics.text, diagnostics.used);
    if (diagnostics.cut) {
        const char cutText[] = "lotager: further diagnostics were left out\n";
        written = writePlainError(cutText, sizeof cutText - 1) && written;
    }
    diagnostics.used = 0;
    diagnostics.cut = false;
    return written;
}

void formatReason(ReasonText& text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) {
        text[0] = '\0';
    }
}

namespace {

// What a file left by a replacement holds: the words before and after the
// name of its target.
struct HoldingText {
    const char* before;
    const char* after;
};

HoldingText holdingText(LeftHolding holding) {
    switch (holding) {
    case LeftHolding::newVersion:
        return {"holds a new version of ",
                " that did not take its place, and could not be removed"};
    case LeftHolding::oldVersion:
        return {"holds a copy of ", " as it was, and could not be removed"};
    case LeftHolding::placeholder:
        return {"is an empty file made for a moment while ",
                " was replaced, and could not be removed"};
    case LeftHolding::previousBackup:
        return {"holds the previous backup of ", ", which could not be removed"};
    case LeftHolding::backupAside:
        return {"holds the backup of ", ", which could not be put back"};
    case LeftHolding::unwantedBackup:
        return {"holds a copy of ",
                " as it is, made for a backup that did not go in, and could not be removed"};
    case LeftHolding::backupInDoubt:
        return {"is the backup of ",
                ", but it could not be finished after the replacement (the new version holds "
                "every record)"};
    }
    return {"was left while ", " was replaced"};
}

} // namespace

void diagnoseLeftFiles(Diagnostics& diagnostics, const LeftFiles& left, const char* target) {
    for (int i = 0; i < left.count; ++i) {
        const LeftFile& file = left.files[i];
        ReasonText reason;
        HoldingText text = holdingText(file.holding);
        formatReason(reason, "%s%s%s", text.before, target, text.after);
        diagnose(diagnostics, file.name, reason, file.error);
    }
}

bool diagnoseArguments(Diagnostics& diagnostics, int count, const char* const* arguments,
                       bool refusing) {
    bool asWritten = true;
    for (int i = 0; i < count; ++i) {
        char reason[misreadingTextSize];
        if (misreadingText(count, arguments, i, refusing, reason)) {
            char name[quotedArgumentSize];
            quoteArgument(arguments[i], name);
            diagnoseOutside(diagnostics, name, reason);
            asWritten = false;
        }
    }
    return asWritten;
}

void diagnoseHeader(Diagnostics& diagnostics, const FileError& error) {
    diagnose(diagnostics, headerFileName,
             error.failure == FileFailure::missing ? "cannot open" : "cannot be read", error);
}

const char* lineFaultText(LineFault fault) {
    switch (fault) {
    case LineFault::noComma:
        return "no comma";
    case LineFault::noName:
        return "no name before the comma";
    case LineFault::nameTooLong:
        return "a name longer than 8 characters";
    case LineFault::nameRefused:
        return "a name with a character that a file name can't hold";
    case LineFault::listName:
        return "the list's own name as a catalog";
    case LineFault::tooMany:
        return "a 30th catalog, and the list holds 29";
    case LineFault::none:
        break;
    }
    return "no fault";
}

void diagnoseList(Diagnostics& diagnostics, ListStatus status, const ListReport& report) {
    if (status == ListStatus::missing) {
        diagnose(diagnostics, catalogListFileName,
                 report.readFailed ? "cannot read" : "cannot open", report.error);
        return;
    }
    ReasonText reason;
    int recorded = report.problemCount < lineProblemSlots ? report.problemCount : lineProblemSlots;
    for (int i = 0; i < recorded; ++i) {
        formatReason(reason, "line %d: %s", report.problems[i].line,
                     lineFaultText(report.problems[i].fault));
        diagnose(diagnostics, catalogListFileName, reason);
    }
    if (report.problemCount > recorded) {
        formatReason(reason, "%d more lines refused", report.problemCount - recorded);
        diagnose(diagnostics, catalogListFileName, reason);
    }
    if (report.unendedLine != 0) {
        char shown[unendedTextSize * 4];
        escapeText(report.unendedText, shown);
        formatReason(reason, "line %d has no line end and is not loaded: '%s'", report.unendedLine,
                     shown);
        diagnose(diagnostics, catalogListFileName, reason);
    }
}
