// The console's screen model: cursor rules, wrap, scroll and colours (the
// control sequences that show it on a terminal: console_terminal_test).
#include "screen/console.h"
#include "screen/cp437.h"
#include "screen/report.h"

#include "text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// count blanks, then text.
std::string padded(std::size_t count, const char* text) {
    std::string result(count, ' ');
    result.append(text);
    return result;
}

class ConsoleModel : public ::testing::Test {
  protected:
    void SetUp() override { consoleStartHeadless(console); }

    void write(const std::string& text) { consoleWrite(console, text.data(), text.size()); }

    const Cell& at(int column, int row) const { return console.cells[row - 1][column - 1]; }

    // Row n of screenText(), "" for a row beyond its last.
    std::string row(int n) const {
        char text[8192];
        std::vector<std::string> rows =
            splitLines(std::string(text, screenText(console, text, sizeof text)));
        return n <= static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(n - 1)] : "";
    }

    std::string cursor() const {
        char text[32];
        std::snprintf(text, sizeof text, "(%d, %d)", console.column, console.row);
        return text;
    }

    Console console;
};

TEST_F(ConsoleModel, StartsBlankWithTheDefaultAttribute) {
    char text[16];
    EXPECT_EQ(screenText(console, text, sizeof text), 0U);
    EXPECT_EQ(cursor(), "(1, 1)");
    EXPECT_EQ(console.attribute, 7);
    for (const auto& line : console.cells) {
        for (const Cell& cell : line) {
            ASSERT_EQ(cell.character, ' ');
            ASSERT_EQ(cell.attribute, 7);
        }
    }
}

struct WriteCase {
    const char* what;
    int column;
    int row;
    std::string text;
    std::string expectedRow2; // screen row 2
    std::string expectedRow3;
    const char* expectedCursor;
};

TEST_F(ConsoleModel, ControlCharactersActOnTheCursorAndOthersShowAsGlyphs) {
    const WriteCase cases[] = {
        {"line feed keeps the column", 5, 2, "ab\ncd", "    ab", "      cd", "(9, 3)"},
        {"carriage return goes to column 1", 5, 2, "ab\rc", "c   ab", "", "(2, 2)"},
        {"bell leaves the cursor", 5, 2, "a\ab", "    ab", "", "(7, 2)"},
        {"backspace moves left and erases nothing", 5, 2, "ab\b", "    ab", "", "(6, 2)"},
        {"backspace then overwrite", 5, 2, "ab\bc", "    ac", "", "(7, 2)"},
        {"backspace stops at column 1", 1, 2, "\b\bx", "x", "", "(2, 2)"},
        {"tab, escape, delete and other control bytes are glyphs", 1, 2,
         "\t\x1b[31m\x01\x1f\x7f\x0b\x0c", "\u25CB\u2190[31m\u263A\u25BC\u2302\u2642\u2640", "",
         "(12, 2)"},
        {"code page 437 upper half", 1, 2, "\x9b\xcd\xc4\xe1", "\u00A2\u2550\u2500\u00DF", "",
         "(5, 2)"},
        {"a character in column 80 wraps", 79, 2, "abc", padded(78, "ab"), "c", "(2, 3)"},
        {"exactly to column 80", 79, 2, "ab", padded(78, "ab"), "", "(1, 3)"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        consoleStartHeadless(console);
        consoleMoveTo(console, c.column, c.row);
        write(c.text);
        EXPECT_EQ(row(2), c.expectedRow2);
        EXPECT_EQ(row(3), c.expectedRow3);
        EXPECT_EQ(cursor(), c.expectedCursor);
    }
}

TEST_F(ConsoleModel, MoveOutsideTheScreenIsIgnored) {
    consoleMoveTo(console, 7, 9);
    const int outside[][2] = {{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-1, -1}, {0, 0}, {80, 26}};
    for (const auto& position : outside) {
        consoleMoveTo(console, position[0], position[1]);
        EXPECT_EQ(cursor(), "(7, 9)") << position[0] << "," << position[1];
    }
    consoleMoveTo(console, 80, 25);
    EXPECT_EQ(cursor(), "(80, 25)");
    consoleMoveTo(console, 1, 1);
    EXPECT_EQ(cursor(), "(1, 1)");
}

TEST_F(ConsoleModel, ColourChangeKeepsTheBackgroundAndClearsBlink) {
    console.attribute = 0xC7; // blink, red background, light grey
    consoleSetColour(console, 10);
    EXPECT_EQ(console.attribute, 0x4A);
    consoleSetColour(console, 1);
    EXPECT_EQ(console.attribute, 0x41);
    write("x");
    EXPECT_EQ(at(1, 1).attribute, 0x41);
    EXPECT_EQ(at(2, 1).attribute, 7); // untouched cells keep theirs
}

TEST_F(ConsoleModel, LineFeedBelowRow25ScrollsWithBlanksInTheCurrentColour) {
    consoleMoveTo(console, 1, 1);
    write("first");
    consoleMoveTo(console, 1, 2);
    write("second");
    console.attribute = 0x17; // blue background
    consoleSetColour(console, 14);
    consoleMoveTo(console, 3, 25);
    write("bottom\n");
    EXPECT_EQ(row(1), "second");
    EXPECT_EQ(row(24), "  bottom");
    EXPECT_EQ(cursor(), "(9, 25)");
    EXPECT_EQ(at(3, 24).attribute, 0x1E);
    EXPECT_EQ(at(1, 1).attribute, 7); // the moved row keeps its attributes
    for (int column = 1; column <= screenColumns; ++column) {
        EXPECT_EQ(at(column, 25).character, ' ');
        EXPECT_EQ(at(column, 25).attribute, 0x1E) << "column " << column;
    }

    // Writing on in row 25 past column 80 scrolls again.
    consoleMoveTo(console, 80, 25);
    write("yz");
    EXPECT_EQ(row(23), "  bottom");
    EXPECT_EQ(at(80, 24).character, 'y');
    EXPECT_EQ(row(25), "z");
    EXPECT_EQ(cursor(), "(2, 25)");
}

TEST_F(ConsoleModel, ScreenTextTrimsBlankRowsAndColumnsAndShowsUtf8) {
    consoleMoveTo(console, 10, 4);
    write("a \xcd ");
    consoleMoveTo(console, 80, 2);
    write("z");
    char text[8192];
    std::size_t length = screenText(console, text, sizeof text);
    std::string expected = "\n";
    expected.append(padded(79, "z\n\n")).append(padded(9, "a \u2550\n"));
    EXPECT_EQ(std::string(text, length), expected);
    char small[8];
    EXPECT_EQ(screenText(console, small, sizeof small), 0U);
}

struct LineStartCase {
    int column; // where the text is written, below "top" in row 1
    int row;
    const char* text;
    const char* cursor; // after consoleStartLine
    const char* top;    // row 1 then
};

TEST_F(ConsoleModel, ALineStartsAtColumnOneBelowWhatTheRowHolds) {
    const LineStartCase cases[] = {
        {1, 3, "", "(1, 3)", "top"},      // a blank row is the line
        {40, 3, "\n", "(1, 4)", "top"},   // so is a blank row after a line feed
        {5, 3, "text", "(1, 4)", "top"},  // a row with text: the next one
        {70, 3, "x\r", "(1, 4)", "top"},  // a return leaves the row's text there
        {1, 25, "bottom", "(1, 25)", ""}, // below the bottom row the screen scrolls
    };
    for (const LineStartCase& c : cases) {
        SCOPED_TRACE(c.text);
        consoleStartHeadless(console);
        write("top");
        consoleMoveTo(console, c.column, c.row);
        write(c.text);
        consoleStartLine(console);
        EXPECT_EQ(cursor(), c.cursor);
        EXPECT_EQ(row(1), c.top);
    }
}

// Plain standard-output text keeps its line feeds as they are, where the
// report's own standard-output text gets carriage returns; under -q both
// are deferred in the order written.
TEST(ConsolePlainOutput, KeepsItsLineFeedsAndIsDeferredUnderQuiet) {
    static DeferredOutput deferred;
    static Console console;
    deferred = DeferredOutput{};
    consoleStartQuiet(console, deferred);
    PlainOutput output{&console};
    plainPrint(output, "%s %d\n", "items", 3);
    ASSERT_TRUE(standardOutput(console, "report\n", 7));
    plainOutput(output, "a\nb\n", 4);
    EXPECT_FALSE(output.failed);
    EXPECT_EQ(std::string(deferred.output.text, deferred.output.used), "items 3\nreport\r\na\nb\n");
    EXPECT_EQ(deferred.error.used, 0U);
}

} // namespace
