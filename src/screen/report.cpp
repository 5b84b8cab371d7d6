/*
 * Draws a run's screen through the console. drawTitleBlock clears it and leaves the cursor at
 * column 1 of row 8 in light green, where each writeCatalogLine call then prints one row and moves
 * down, so the block has to come first.
 */
#include "screen/report.h"

#include <cstring>

namespace {

enum Colour {
    blue = 1,
    green = 2,
    cyan = 3,
    red = 4,
    lightGreen = 10,
    lightCyan = 11,
    yellow = 14,
    white = 15
};

constexpr char singleRuleCharacter = static_cast<char>(196);
constexpr char doubleRuleCharacter = static_cast<char>(205);

// length must not exceed 80, the size of rule; the callers here pass 29 and 44.
void writeRule(Console& console, char character, std::size_t length) {
    char rule[80];
    std::memset(rule, character, length);
    consoleWrite(console, rule, length);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Whatever stands between the first and last digit is kept: "$Revision:   1.0  $" gives "1.0".
// Without a digit the version is empty.
void versionText(const char* revision, char (&version)[versionTextSize]) {
    std::size_t first = 0;
    std::size_t last = 0;
    bool found = false;
    for (std::size_t i = 0; revision[i] != '\0'; ++i) {
        if (isDigit(revision[i])) {
            if (!found) {
                first = i;
                found = true;
            }
            last = i;
        }
    }
    std::size_t length = found ? last - first + 1 : 0;
    if (length > versionTextSize - 1) {
        length = versionTextSize - 1;
    }
    std::memcpy(version, revision + first, length);
    version[length] = '\0';
}

void drawTitleBlock(Console& console, std::int16_t dayFigure, const char* version) {
    consoleClear(console);
    consoleMoveTo(console, 26, 3);
    consoleSetColour(console, lightCyan);
    consolePrint(console, "Warelot Item Age Utility");
    consoleSetColour(console, cyan);
    consolePrint(console, " (%s)", version);
    consoleSetColour(console, blue);
    consoleMoveTo(console, 26, 4);
    writeRule(console, doubleRuleCharacter, 29);
    consoleMoveTo(console, 24, 5);
    consoleSetColour(console, white);
    consolePrint(console, "Deleting items older than %d days", dayFigure);
    consoleMoveTo(console, 17, 6);
    consoleSetColour(console, yellow);
    consolePrint(console, "Catalog                        Kept  Deleted");
    consoleSetColour(console, green);
    consoleMoveTo(console, 17, 7);
    // 44 is the width of the heading above, columns 17 to 60.
    writeRule(console, singleRuleCharacter, 44);
    consoleMoveTo(console, 1, 8);
    consoleSetColour(console, lightGreen);
}

void writeCatalogLine(Console& console, const char* title, std::int32_t kept,
                      std::int32_t deleted) {
    // The carriage return and 16 blanks start the title at column 17, under its heading; padding
    // or cutting it to 30 puts kept at column 48.
    consolePrint(console, "\r                %-30.30s %3d     %3d\n", title, kept, deleted);
}

void writeHeaderMissing(Console& console) {
    consoleSetColour(console, red);
    consolePrint(console, "\n\r     Cannot open WARELOT.DAT\n\r");
}
