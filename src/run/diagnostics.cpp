#include "run/diagnostics.h"

#include "run/shown_byte.h"

#include "process/process.h"
#include "run/command_line.h"
#include "store/header.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The marks that stand for the directory of -C in the deferred text: as
// the place of the store's files (without the slashes at its end, "/"
// kept), or as it was given. No other byte of the deferred text is either:
// names are shown with their control characters escaped, and append makes
// sure of the rest.
constexpr char directoryMark = '\x01';
constexpr char givenDirectoryMark = '\x02';

bool isMark(char byte) {
    return byte == directoryMark || byte == givenDirectoryMark;
}

void append(Diagnostics& diagnostics, const char* text, std::size_t length) {
    if (diagnostics.used + length > sizeof diagnostics.text) {
        diagnostics.cut = true;
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        diagnostics.text[diagnostics.used++] = isMark(text[i]) ? '?' : text[i];
    }
}

void append(Diagnostics& diagnostics, const char* text) {
    append(diagnostics, text, std::strlen(text));
}

void appendMark(Diagnostics& diagnostics, char mark) {
    if (diagnostics.used + 1 > sizeof diagnostics.text) {
        diagnostics.cut = true;
        return;
    }
    diagnostics.text[diagnostics.used++] = mark;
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

// The length of the directory of -C as the store's place: without the
// slashes at its end ("/" stays "/").
std::size_t placeLength(const char* directory) {
    std::size_t length = std::strlen(directory);
    while (length > 1 && directory[length - 1] == '/') {
        --length;
    }
    return length;
}

// Appends "lotager: NAME: reason: why" (the directory of -C, by its mark,
// before a store file's name), why being the words for what failed, if
// anything did. The store's own reasons (an ambiguous name, a link, an
// owner that cannot be kept) say all there is and stand alone; a system
// error follows what failed.
void appendDiagnostic(Diagnostics& diagnostics, char directory, const char* name,
                      const char* reason, const char* why, bool whySaysAll) {
    // A line goes in whole or not at all.
    std::size_t start = diagnostics.used;
    bool cut = diagnostics.cut;
    append(diagnostics, "lotager: ");
    if (directory != '\0') {
        appendMark(diagnostics, directory);
        // "/" ends in a slash already.
        bool root = directory == directoryMark && placeLength(diagnostics.directory) == 1 &&
                    diagnostics.directory[0] == '/';
        if (name != nullptr && !root) {
            append(diagnostics, "/");
        }
    }
    if (name != nullptr) {
        appendName(diagnostics, name);
    }
    if (directory != '\0' || name != nullptr) {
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

// The mark of a store file's line: the directory when the store is in it.
char storeMark(const Diagnostics& diagnostics) {
    return diagnostics.entered && diagnostics.directory != nullptr ? directoryMark : '\0';
}

// Text on its way out, gathered so that the lines go out in few writes.
struct Outgoing {
    TextSink write;
    void* context;
    char text[1024];
    std::size_t used = 0;
    bool taken = true;
};

void flushOutgoing(Outgoing& out) {
    if (out.used > 0) {
        out.taken = out.write(out.text, out.used, out.context) && out.taken;
    }
    out.used = 0;
}

void send(Outgoing& out, const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (out.used == sizeof out.text) {
            flushOutgoing(out);
        }
        out.text[out.used++] = text[i];
    }
}

// The directory of -C, its control characters escaped, all of it.
void sendDirectory(Outgoing& out, const char* directory, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        ShownByte shown;
        send(out, shown, showByte(static_cast<unsigned char>(directory[i]), shown));
    }
}

// The deferred lines from start on, each mark replaced by the directory.
void sendDeferred(Outgoing& out, const Diagnostics& diagnostics, std::size_t start) {
    const char* directory = diagnostics.directory != nullptr ? diagnostics.directory : "";
    for (std::size_t i = start; i < diagnostics.used; ++i) {
        char byte = diagnostics.text[i];
        if (byte == directoryMark) {
            sendDirectory(out, directory, placeLength(directory));
        } else if (byte == givenDirectoryMark) {
            sendDirectory(out, directory, std::strlen(directory));
        } else {
            send(out, &byte, 1);
        }
    }
}

bool toStandardError(const char* text, std::size_t length, void*) {
    return writePlainError(text, length).written;
}

} // namespace

void diagnose(Diagnostics& diagnostics, const char* name, const char* reason) {
    appendDiagnostic(diagnostics, storeMark(diagnostics), name, reason, nullptr, false);
}

void diagnose(Diagnostics& diagnostics, const char* name, const char* reason,
              const FileError& error) {
    if (!failed(error)) {
        diagnose(diagnostics, name, reason);
        return;
    }
    appendDiagnostic(diagnostics, storeMark(diagnostics), name, reason, fileErrorText(error),
                     isStoreReason(error));
}

void diagnoseOutside(Diagnostics& diagnostics, const char* name, const char* reason,
                     const char* why) {
    appendDiagnostic(diagnostics, '\0', name, reason, why, false);
}

void diagnoseDirectory(Diagnostics& diagnostics, const char* reason, const FileError& error) {
    appendDiagnostic(diagnostics, givenDirectoryMark, nullptr, reason,
                     failed(error) ? fileErrorText(error) : nullptr, false);
}

void diagnoseCutShort(Diagnostics& diagnostics) {
    diagnose(diagnostics, nullptr,
             "interrupted by a signal: the run was complete, but its report was cut short");
}

bool sendDiagnostics(const Diagnostics& diagnostics, TextSink write, void* context) {
    Outgoing out{write, context, {}, 0, true};
    sendDeferred(out, diagnostics, 0);
    if (diagnostics.cut) {
        const char cutText[] = "lotager: further diagnostics were left out\n";
        send(out, cutText, sizeof cutText - 1);
    }
    flushOutgoing(out);
    return out.taken;
}

bool diagnoseAtOnce(Diagnostics& diagnostics, const char* name, const char* reason) {
    std::size_t start = diagnostics.used;
    bool cut = diagnostics.cut;
    diagnose(diagnostics, name, reason);
    Outgoing out{toStandardError, nullptr, {}, 0, true};
    sendDeferred(out, diagnostics, start);
    flushOutgoing(out);
    diagnostics.used = start;
    diagnostics.cut = cut;
    return out.taken;
}

bool writeDiagnostics(Diagnostics& diagnostics) {
    bool written = sendDiagnostics(diagnostics, toStandardError, nullptr);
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
