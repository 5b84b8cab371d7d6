#include "store/catalog_list.h"

#include "store/names.h"

#include <cstring>

namespace {

constexpr unsigned char endOfText = 0x1A; // Ctrl-Z ends a DOS text file

using LineBuffer = char[lineBufferSize];

enum class LineStatus { line, end, failed };

// Reads one line in text mode: carriage returns are dropped, Ctrl-Z ends
// the file. The line keeps its line feed; a line that reaches the end of
// the file without one is no line. At most lineBufferSize - 1 characters
// are kept; the rest of a longer line is read and dropped, so that it never
// turns into a further line.
LineStatus readLine(FileStream& stream, LineBuffer& line, std::size_t& length) {
    length = 0;
    for (;;) {
        unsigned char byte = 0;
        ReadStatus status = readByte(stream, byte);
        if (status == ReadStatus::failed) {
            return LineStatus::failed;
        }
        if (status == ReadStatus::end || byte == endOfText) {
            return LineStatus::end;
        }
        if (byte == '\r') {
            continue;
        }
        if (length < lineBufferSize - 1) {
            line[length++] = static_cast<char>(byte);
        }
        if (byte == '\n') {
            if (line[length - 1] != '\n') {
                line[length - 1] = '\n'; // an overlong line: keep its end
            }
            line[length] = '\0';
            return LineStatus::line;
        }
    }
}

LineFault lineFault(const LineBuffer& line, std::size_t length) {
    const char* comma = static_cast<const char*>(std::memchr(line, ',', length));
    if (comma == nullptr) {
        return LineFault::noComma;
    }
    return catalogNameFault(line, static_cast<std::size_t>(comma - line));
}

// Puts a well-formed line into the slot.
void splitLine(const LineBuffer& line, std::size_t length, CatalogTable& table, int slot) {
    const char* comma = static_cast<const char*>(std::memchr(line, ',', length));
    auto nameLength = static_cast<std::size_t>(comma - line);
    std::memcpy(table.name[slot], line, nameLength);
    table.name[slot][nameLength] = '\0';

    const char* title = comma + 1;
    std::size_t titleLength = length - nameLength - 2; // less the comma and the line feed
    if (titleLength > catalogTitleSize - 1) {
        titleLength = catalogTitleSize - 1;
    }
    std::memcpy(table.title[slot], title, titleLength);
    table.title[slot][titleLength] = '\0';
}

void addProblem(ListReport& report, int line, LineFault fault) {
    if (report.problemCount < lineProblemSlots) {
        report.problems[report.problemCount] = LineProblem{line, fault};
    }
    ++report.problemCount;
}

} // namespace

LineFault catalogNameFault(const char* text, std::size_t length) {
    if (length == 0) {
        return LineFault::noName;
    }
    if (length > catalogNameSize - 1) {
        return LineFault::nameTooLong;
    }
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127 || std::strchr(" /\\:*?\"<>|.", c) != nullptr) {
            return LineFault::nameRefused;
        }
    }
    // The list's own name: as a catalog, the list would be copied as records
    // and put back without its lines.
    constexpr char listBaseName[] = "warelot";
    if (length == sizeof listBaseName - 1) {
        std::size_t same = 0;
        while (same < length && asciiLower(text[same]) == listBaseName[same]) {
            ++same;
        }
        if (same == length) {
            return LineFault::listName;
        }
    }
    return LineFault::none;
}

bool isCatalogName(const char* text, std::size_t length) {
    return catalogNameFault(text, length) == LineFault::none;
}

ListStatus readCatalogList(CatalogTable& table, FileStream& stream, ListReport& report) {
    report = ListReport{};
    table.count = 0;
    FileName actual{};
    report.error = openExisting(stream, catalogListFileName, actual);
    if (failed(report.error)) {
        return ListStatus::missing;
    }
    LineBuffer line{};
    ListStatus result = ListStatus::loaded;
    for (int number = 1;; ++number) {
        std::size_t length = 0;
        LineStatus status = readLine(stream, line, length);
        if (status == LineStatus::failed) {
            report.readFailed = true;
            report.error = stream.error;
            result = ListStatus::missing;
            break;
        }
        if (status == LineStatus::end) {
            if (length > 0) {
                report.unendedLine = number;
                std::size_t kept = length < unendedTextSize - 1 ? length : unendedTextSize - 1;
                std::memcpy(report.unendedText, line, kept);
                report.unendedText[kept] = '\0';
            }
            break;
        }
        LineFault fault = lineFault(line, length);
        if (fault == LineFault::none && table.count == maxCatalogs) {
            fault = LineFault::tooMany;
        }
        if (fault != LineFault::none) {
            addProblem(report, number, fault);
            result = ListStatus::malformed;
            continue;
        }
        table.count = static_cast<std::int16_t>(table.count + 1);
        splitLine(line, length, table, table.count);
    }
    closeAfterReading(stream);
    return result;
}

ListStatus loadCatalogList(CatalogTable& table, FileStream& stream, ListReport& report) {
    ListStatus result = readCatalogList(table, stream, report);
    if (result != ListStatus::loaded) {
        table.count = 0;
    }
    return result;
}

ListStatus loadCatalogList(CatalogTable& table, FileStream& stream) {
    ListReport report;
    return loadCatalogList(table, stream, report);
}
