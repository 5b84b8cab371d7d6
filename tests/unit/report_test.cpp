// The run's screen: version text, title block, report lines and the
// message for a missing header file, on the console's model.
#include "screen/report.h"

#include "text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(VersionText, RunsFromTheFirstDigitToTheLast) {
    const char* const cases[][2] = {
        {revisionKeyword, "1.0"},
        {"$Revision:   1.0  $", "1.0"},
        {"$Revision: 12.3.45 $", "12.3.45"},
        {"v7", "7"},
        {"$Revision$", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        char version[versionTextSize];
        versionText(c[0], version);
        EXPECT_STREQ(version, c[1]) << '"' << c[0] << '"';
    }
}

class Report : public ::testing::Test {
  protected:
    void SetUp() override { consoleStartHeadless(console); }

    const Cell& at(int column, int row) const { return console.cells[row - 1][column - 1]; }

    std::vector<std::string> rows() const {
        char text[8192];
        return splitLines(std::string(text, screenText(console, text, sizeof text)));
    }

    std::string row(int n) const {
        std::vector<std::string> all = rows();
        return n <= static_cast<int>(all.size()) ? all[static_cast<std::size_t>(n - 1)] : "";
    }

    void drawTitle(std::int16_t days) { drawTitleBlock(console, days, "1.0"); }

    Console console;
};

// What the title block puts where, in which colour; every other cell is a
// blank in colour 7.
struct Placed {
    int column;
    int row;
    std::string text; // single bytes, code page 437
    unsigned char colour;
};

TEST_F(Report, TitleBlockCellByCell) {
    consoleMoveTo(console, 1, 20);
    consolePrint(console, "left over from before");
    drawTitle(30);

    const Placed placed[] = {
        {26, 3, "Warelot Item Age Utility", 11},
        {50, 3, " (1.0)", 3},
        {26, 4, std::string(29, '\xcd'), 1},
        {24, 5, "Deleting items older than 30 days", 15},
        {17, 6, "Catalog", 14},
        {24, 6, std::string(24, ' '), 14},
        {48, 6, "Kept", 14},
        {52, 6, "  ", 14},
        {54, 6, "Deleted", 14},
        {17, 7, std::string(44, '\xc4'), 2},
    };
    Cell expected[screenRows][screenColumns];
    for (auto& line : expected) {
        for (Cell& cell : line) {
            cell = Cell{' ', 7};
        }
    }
    for (const Placed& p : placed) {
        for (std::size_t i = 0; i < p.text.size(); ++i) {
            expected[p.row - 1][p.column - 1 + static_cast<int>(i)] =
                Cell{static_cast<unsigned char>(p.text[i]), p.colour};
        }
    }
    for (int row = 1; row <= screenRows; ++row) {
        for (int column = 1; column <= screenColumns; ++column) {
            const Cell& want = expected[row - 1][column - 1];
            const Cell& got = at(column, row);
            EXPECT_TRUE(got.character == want.character && got.attribute == want.attribute)
                << "(" << column << ", " << row << "): got " << int{got.character} << "/"
                << int{got.attribute} << ", want " << int{want.character} << "/"
                << int{want.attribute};
        }
    }
    EXPECT_EQ(console.column, 1);
    EXPECT_EQ(console.row, 8);
    EXPECT_EQ(console.attribute, 10);

    EXPECT_EQ(row(3), std::string(25, ' ') + "Warelot Item Age Utility (1.0)");
    EXPECT_EQ(
        row(4), std::string(25, ' ') + [] {
            std::string rule;
            for (int i = 0; i < 29; ++i) {
                rule += "\u2550";
            }
            return rule;
        }());
}

TEST_F(Report, TitleBlockKeepsTheBackgroundOfTheStartCell) {
    console.attribute = 0x97; // blink, blue background
    drawTitle(-1);
    EXPECT_EQ(row(5), std::string(23, ' ') + "Deleting items older than -1 days");
    EXPECT_EQ(at(26, 3).attribute, 0x1B);
    EXPECT_EQ(at(26, 4).attribute, 0x11);
    EXPECT_EQ(at(24, 5).attribute, 0x1F);
    EXPECT_EQ(console.attribute, 0x1A);
}

TEST_F(Report, DayFigureIsSigned) {
    const std::pair<std::int16_t, const char*> cases[] = {
        {0, "0"}, {-1, "-1"}, {32767, "32767"}, {-32768, "-32768"}};
    for (const auto& [days, shown] : cases) {
        drawTitle(days);
        EXPECT_EQ(row(5), std::string(23, ' ') + "Deleting items older than " + shown + " days");
    }
}

struct LineCase {
    const char* title;
    std::int32_t kept;
    std::int32_t deleted;
    std::string expected; // the row as screenText shows it
};

TEST_F(Report, ReportLineFields) {
    const std::string indent(16, ' ');
    const LineCase cases[] = {
        {"Cars", 7, 3, indent + "Cars" + std::string(26, ' ') + "   7       3"},
        {"Computers, Printers and Other!!!!!!", 10, 0,
         indent + "Computers, Printers and Other!" + "  10       0"},
        {"", 0, 0, indent + std::string(30, ' ') + "   0       0"},
        {"X", 5, 123, indent + "X" + std::string(29, ' ') + "   5     123"},
        {"X", 1234, 5, indent + "X" + std::string(29, ' ') + " 1234       5"},
        {"X", 40000, 70000, indent + "X" + std::string(29, ' ') + " 40000     70000"},
        {"X", -1, -12, indent + "X" + std::string(29, ' ') + "  -1     -12"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.title);
        drawTitle(30);
        writeCatalogLine(console, c.title, c.kept, c.deleted);
        EXPECT_EQ(row(8), c.expected);
        EXPECT_EQ(console.row, 9);
    }
}

TEST_F(Report, ReportLineColumnsColourAndCursor) {
    drawTitle(30);
    writeCatalogLine(console, "Cars and Trucks", 5, 123);
    // Title and its padding to column 46 are written, in colour 10.
    for (int column = 1; column <= 58; ++column) {
        EXPECT_EQ(at(column, 8).attribute, 10) << "column " << column;
    }
    EXPECT_EQ(at(59, 8).attribute, 7);
    EXPECT_EQ(at(17, 8).character, 'C');
    EXPECT_EQ(at(31, 8).character, 's');
    EXPECT_EQ(at(46, 8).character, ' ');
    EXPECT_EQ(at(48, 8).character, ' ');
    EXPECT_EQ(at(49, 8).character, ' ');
    EXPECT_EQ(at(50, 8).character, '5');
    EXPECT_EQ(at(56, 8).character, '1');
    EXPECT_EQ(at(58, 8).character, '3');
    EXPECT_EQ(console.column, 59); // the line feed keeps the column
    EXPECT_EQ(console.row, 9);

    writeCatalogLine(console, "Computers", 2, 0);
    EXPECT_EQ(row(9), std::string(16, ' ') + "Computers" + std::string(21, ' ') + "   2       0");
    EXPECT_EQ(console.column, 59);
    EXPECT_EQ(console.row, 10);
}

TEST_F(Report, EighteenAndMoreLinesMoveTheTitleUp) {
    // lines written -> row of the title line, 0 when it has left the screen
    const std::pair<int, int> cases[] = {{17, 3}, {18, 2}, {19, 1}, {20, 0}, {29, 0}};
    const std::string titleRow = std::string(25, ' ') + "Warelot Item Age Utility (1.0)";
    for (const auto& [lines, titleAt] : cases) {
        SCOPED_TRACE(lines);
        drawTitle(30);
        for (int i = 1; i <= lines; ++i) {
            char title[32];
            std::snprintf(title, sizeof title, "Catalog %d", i);
            writeCatalogLine(console, title, i, 0);
        }
        std::vector<std::string> all = rows();
        int found = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == titleRow) {
                found = static_cast<int>(i) + 1;
            }
        }
        EXPECT_EQ(found, titleAt);
        int lastLineRow = lines >= 18 ? 24 : 7 + lines;
        char last[80];
        std::snprintf(last, sizeof last, "                Catalog %-22d %3d       0", lines, lines);
        EXPECT_EQ(row(lastLineRow), last);
        EXPECT_EQ(console.column, 59);
        EXPECT_EQ(console.row, lines >= 18 ? 25 : 8 + lines);
        if (lines >= 18) {
            EXPECT_EQ(row(25), "");
            EXPECT_EQ(at(1, 25).attribute, 10); // blanks in the current colour
            EXPECT_EQ(at(80, 25).attribute, 10);
        }
    }
}

TEST_F(Report, HeaderMissingStandsOneRowBelowTheStartFromColumn6) {
    writeHeaderMissing(console);
    char text[256];
    std::size_t length = screenText(console, text, sizeof text);
    EXPECT_EQ(std::string(text, length), "\n     Cannot open WARELOT.DAT\n");
    EXPECT_EQ(at(6, 2).attribute, 4);
    EXPECT_EQ(at(27, 2).attribute, 4);
    EXPECT_EQ(console.column, 1);
    EXPECT_EQ(console.row, 3);

    // From a cursor left elsewhere by what ran before, at the bottom.
    consoleStartHeadless(console);
    consoleMoveTo(console, 30, 25);
    writeHeaderMissing(console);
    EXPECT_EQ(row(24), "     Cannot open WARELOT.DAT");
    EXPECT_EQ(console.row, 25);
}

} // namespace
