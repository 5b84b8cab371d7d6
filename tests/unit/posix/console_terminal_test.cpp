// The control sequences that show the console's screen model on a
// pseudo-terminal: what each operation sends, a smaller or resized
// terminal, a write that fails or blocks, the scrollback.
#include "screen/console.h"
#include "screen/cp437.h"
#include "screen/report.h"
#include "screen/terminal_posix.h"

#include "pseudo_terminal.h"
#include "text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A pseudo-terminal in raw mode that the console is started on; the test
// reads what the console sent from the other side.
class TerminalStream : public ::testing::Test {
  protected:
    // Raw mode comes before anything is sent; otherwise the terminal driver could change the
    // stream, for example by adding a carriage return to a line feed. If an ASSERT here fails, the
    // test body is skipped but TearDown still runs, then without a reader thread.
    void SetUp() override {
        ASSERT_TRUE(terminal_.ready()) << terminal_.problem;
        ASSERT_TRUE(terminal_.makeRaw());
        reader_ = std::thread([this] { readTerminal(); });
    }

    // Takes everything from the terminal as it comes, so that the console
    // never waits for the test.
    void readTerminal() {
        // The 20 ms given to the read let the loop look at stopping_ again when nothing arrives,
        // so that the join in stopReading does not hang.
        while (!stopping_) {
            std::string got;
            if (terminal_.readSome(got, std::chrono::milliseconds(20))) {
                std::lock_guard<std::mutex> lock(streamLock_);
                stream_ += got;
            }
        }
    }

    void stopReading() {
        // Lets this be called twice, as by the test that closes the master itself, and also when
        // SetUp failed before the thread was started.
        if (reader_.joinable()) {
            stopping_ = true;
            reader_.join();
        }
    }

    void TearDown() override {
        // The order matters: the console's last sequences and the closing of the slave come while
        // the reader still empties the terminal, and the master is closed only after the thread
        // that reads from it has ended.
        finish();
        EXPECT_TRUE(terminal_.closeSlave());
        stopReading();
        EXPECT_TRUE(terminal_.closeMaster());
    }

    // Ends the console's use of the terminal, once.
    void finish() {
        if (terminalPresent(console.terminal)) {
            consoleFinish(console);
        }
    }

    // The console on its own descriptor of the terminal, which it closes.
    void start(bool utf8 = true, bool stdoutIsTerminal = false) {
        // A duplicate, so that the console's closing it leaves terminal_.slave open for the marker
        // in sent() and for the next start().
        int fd = dup(terminal_.slave);
        ASSERT_GE(fd, 0);
        // The console gets the addresses of the fixture's flags, so a test raises a stop or a
        // resize by setting stop or resized, as a signal handler would.
        ASSERT_TRUE(consoleStartOn(console, terminalHandleOfDescriptor(fd), utf8, stdoutIsTerminal,
                                   ConsoleSignals{&stop, &resized}));
    }

    // The terminal's size, as a terminal emulator sets it; 0 by 0 is a
    // terminal that does not say.
    void setSize(int columns, int rows) { ASSERT_TRUE(terminal_.setSize(columns, rows)); }

    void write(const char* text) { consoleWrite(console, text, std::strlen(text)); }

    // Everything the console sent since the last call: a marker is written
    // after it through the test's own descriptor, and the stream is taken up
    // to the marker.
    std::string sent() {
        static constexpr char marker[] = "\x1b[999~";
        // Both descriptors lead to the same terminal, which keeps the order of writing: once the
        // marker is there, so is all that the console sent before it. The :: is needed because the
        // fixture's own write() hides the system call.
        EXPECT_EQ(::write(terminal_.slave, marker, sizeof marker - 1),
                  static_cast<ssize_t>(sizeof marker - 1));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(streamLock_);
                // Searches all of stream_ each time, because a read can end in the middle of the
                // marker. The marker is then erased with the text before it, so calling sent() and
                // ignoring the result discards output.
                std::size_t at = stream_.find(marker);
                if (at != std::string::npos) {
                    std::string taken = stream_.substr(0, at);
                    stream_.erase(0, at + sizeof marker - 1);
                    return taken;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the marker did not arrive";
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Console console;
    volatile std::sig_atomic_t stop = 0;
    volatile std::sig_atomic_t resized = 0;
    PseudoTerminal terminal_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
    // Guards stream_, which the reader thread appends to and the test's thread searches and cuts.
    std::mutex streamLock_;
    std::string stream_;
};

// What a terminal shows after the console's stream: the ECMA-48 subset that
// the console sends (cursor position, erase display, foreground colour,
// index, carriage return, backspace, bell), with the wait to wrap after a
// character in the last column. Anything else is recorded as unknown.
struct Emulator {
    struct Shown {
        std::string glyph = " ";
        int foreground = 39;
    };

    explicit Emulator(int columnCount, int rowCount)
        : columns(columnCount), rows(rowCount),
          cells(static_cast<std::size_t>(rowCount),
                std::vector<Shown>(static_cast<std::size_t>(columnCount))) {}

    void resize(int columnCount, int rowCount) {
        columns = columnCount;
        rows = rowCount;
        regionTop = 1;
        regionBottom = rowCount;
        // The cells get a colour that sgrOf never returns and a glyph that is not a blank, so a
        // cell the console fails to draw again after a change of size does not pass the
        // comparison.
        cells.assign(static_cast<std::size_t>(rowCount),
                     std::vector<Shown>(static_cast<std::size_t>(columnCount), Shown{"?", 0}));
        column = std::min(column, columns);
        row = std::min(row, rows);
    }

    Shown& at(int atColumn, int atRow) {
        return cells[static_cast<std::size_t>(atRow - 1)][static_cast<std::size_t>(atColumn - 1)];
    }

    // Down a row; at the scrolling region's bottom its rows move up, the
    // top one into the scrollback.
    void index() {
        if (row != regionBottom) {
            row = std::min(rows, row + 1);
            return;
        }
        auto first = cells.begin() + (regionTop - 1);
        scrolledOff.push_back(*first);
        cells.erase(first);
        // After the erase the vector is one row short, so inserting at regionBottom - 1 puts the
        // blank row at the region's bottom and the rows below back in place. With region 1 to 25
        // of 40 rows, row 1 leaves, row 25 becomes blank and rows 26 to 40 stay.
        cells.insert(cells.begin() + (regionBottom - 1),
                     std::vector<Shown>(static_cast<std::size_t>(columns)));
    }

    void control(const std::string& parameters, char final) {
        std::vector<int> numbers;
        std::size_t start = 0;
        // The <= lets an empty text through once, so numbers has at least one entry and numbers[0]
        // can be read below. "3;26" gives 3 and 26, "" gives a single 0. "?7" gives 0 too, which
        // is why that mode is recognised by its text.
        while (start <= parameters.size()) {
            std::size_t end = parameters.find(';', start);
            std::string number = parameters.substr(start, end - start);
            numbers.push_back(number.empty() ? 0 : std::atoi(number.c_str()));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        pendingWrap = false;
        if (final == 'H') {
            // Row first, then column. A missing or zero number means 1, and a larger one stops at
            // the edge: on 80 by 25, 30;200 gives row 25, column 80.
            row =
                std::max(1, std::min(rows, numbers.size() > 0 && numbers[0] > 0 ? numbers[0] : 1));
            column = std::max(
                1, std::min(columns, numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 1));
        } else if (final == 'J' && parameters == "2") {
            for (auto& line : cells) {
                for (Shown& cell : line) {
                    cell = Shown{};
                }
            }
        } else if (final == 'm' && numbers.size() == 1 &&
                   (numbers[0] == 39 || (numbers[0] >= 30 && numbers[0] <= 37) ||
                    (numbers[0] >= 90 && numbers[0] <= 97))) {
            foreground = numbers[0];
        } else if (final == 'r') {
            // Without numbers the region is the whole terminal again. Setting a region also homes
            // the cursor, so the console has to place it anew; a top that is not above the bottom
            // is ignored.
            int top = numbers[0] > 0 ? numbers[0] : 1;
            int bottom = numbers.size() > 1 && numbers[1] > 0 ? std::min(numbers[1], rows) : rows;
            if (top < bottom) {
                regionTop = top;
                regionBottom = bottom;
                column = 1;
                row = 1;
            }
        } else if (final == 'l' && parameters == "?7") {
            autowrap = false;
        } else if (final == 'h' && parameters == "?7") {
            autowrap = true;
        } else {
            unknown.append("\x1b[").append(parameters).push_back(final);
        }
    }

    void glyph(const std::string& bytes) {
        // The wrap is carried out only when another glyph comes: a glyph in column 80 of 80 leaves
        // the cursor there, and the next one first goes to column 1 a row down, scrolling at the
        // region's bottom. With autowrap off the cursor stays, and later glyphs overwrite the last
        // column.
        if (pendingWrap) {
            pendingWrap = false;
            column = 1;
            index();
        }
        at(column, row) = Shown{bytes, foreground};
        if (column < columns) {
            ++column;
        } else {
            pendingWrap = autowrap;
        }
    }

    void feed(const std::string& stream) {
        for (std::size_t i = 0; i < stream.size();) {
            auto byte = static_cast<unsigned char>(stream[i]);
            if (byte == 0x1b && i + 1 < stream.size() && stream[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < stream.size() &&
                       (std::isdigit(static_cast<unsigned char>(stream[end])) ||
                        stream[end] == ';' || stream[end] == '?')) {
                    ++end;
                }
                // A sequence cut off by the end of the stream counts as unknown. Nothing is
                // carried over to the next call, so each stream fed must end on a whole sequence.
                if (end == stream.size()) {
                    unknown += stream.substr(i);
                    return;
                }
                control(stream.substr(i + 2, end - i - 2), stream[end]);
                i = end + 1;
            } else if (byte == 0x1b && i + 1 < stream.size() && stream[i + 1] == 'D') {
                pendingWrap = false;
                index();
                i += 2;
            } else if (byte == '\r') {
                pendingWrap = false;
                column = 1;
                ++i;
            } else if (byte == '\b') {
                pendingWrap = false;
                column = std::max(1, column - 1);
                ++i;
            } else if (byte == '\a') {
                ++i;
            } else if (byte < 0x20 || byte == 0x7f) {
                // A line feed lands here as well: the console is expected to go down by a position
                // or by ESC D, so a raw one fails the test, as does a lone escape byte.
                unknown += stream.substr(i, 1);
                ++i;
            } else {
                // The first byte of a UTF-8 character gives its length: C3, below E0, starts two
                // bytes, and E2, below F0, starts three.
                std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
                glyph(stream.substr(i, length));
                i += length;
            }
        }
    }

    int columns;
    int rows;
    std::vector<std::vector<Shown>> cells;
    std::vector<std::vector<Shown>> scrolledOff; // the rows that left the region's top
    int regionTop = 1;
    // Initialised from rows, which must therefore stay declared before it.
    int regionBottom = rows;
    int column = 1;
    int row = 1;
    bool pendingWrap = false;
    bool autowrap = true;
    int foreground = 39;
    std::string unknown;
};

// The foreground in which each colour of the screen is shown.
int sgrOf(unsigned char attribute) {
    // Indexed by the model's colour, where red and blue have swapped places against the terminal's
    // codes: 1 is 34 (blue) and 4 is 31 (red). Colour 7 is shown as 39, the terminal's own default
    // foreground, and 8 to 15 take the bright codes from 90 on.
    static constexpr int codes[16] = {30, 34, 32, 36, 31, 35, 33, 39,
                                      90, 94, 92, 96, 91, 95, 93, 97};
    return codes[attribute & 0x0F];
}

// Every cell of the emulated terminal against the model's window that
// starts at row top: the glyph, and the colour of every cell that is not
// blank.
void expectShowsWindow(Emulator& shown, const Console& model, int top) {
    EXPECT_EQ(shown.unknown, "");
    for (int row = 1; row <= shown.rows; ++row) {
        for (int column = 1; column <= shown.columns; ++column) {
            // Rows and top both count from 1, hence the - 2: with top 6, row 20 of the terminal is
            // cells[24], the model's last row. The emulator must not reach beyond the model's rows
            // and columns.
            const Cell& cell = model.cells[top + row - 2][column - 1];
            char glyph[4];
            std::string expected(glyph, encodeGlyph(cell.character, true, glyph));
            const Emulator::Shown& got = shown.at(column, row);
            EXPECT_EQ(got.glyph, expected) << "(" << column << ", " << row << ")";
            if (cell.character != ' ') {
                EXPECT_EQ(got.foreground, sgrOf(cell.attribute))
                    << "(" << column << ", " << row << ")";
            }
        }
    }
}

void expectShowsModel(Emulator& shown, const Console& model) {
    expectShowsWindow(shown, model, 1);
}

// The report of a run with the given number of catalogs.
void drawReport(Console& console, int lines) {
    // The title block takes seven rows and leaves the cursor on row 8. After n catalog lines it is
    // on row 8 + n, or on row 25 once the screen has scrolled.
    drawTitleBlock(console, 30, "1.0");
    for (int i = 1; i <= lines; ++i) {
        char title[32];
        std::snprintf(title, sizeof title, "Catalog \xcd%d", i);
        writeCatalogLine(console, title, i, 100 - i);
    }
}

struct StreamCase {
    const char* what;
    std::function<void(Console&)> operations;
    const char* expected;
};

TEST_F(TerminalStream, EachOperationSendsItsSequences) {
    const StreamCase cases[] = {
        {"clear: home and erase the display", [](Console& c) { consoleClear(c); }, "\x1b[H\x1b[2J"},
        {"a move sends the position, row first",
         [](Console& c) {
             consoleClear(c);
             consoleMoveTo(c, 26, 3);
         },
         "\x1b[H\x1b[2J\x1b[3;26H"},
        {"a move to where the terminal's cursor is sends nothing",
         [](Console& c) {
             consoleClear(c);
             consoleMoveTo(c, 1, 1);
         },
         "\x1b[H\x1b[2J"},
        {"a colour is sent with the first character in it, once",
         [](Console& c) {
             consoleClear(c);
             consoleSetColour(c, 11);
             consoleWrite(c, "ab", 2);
             // Colour 3 is replaced before a character is written in it, so it never reaches the
             // terminal, where 11 is still in force.
             consoleSetColour(c, 3);
             consoleSetColour(c, 11);
             consoleWrite(c, "c", 1);
         },
         "\x1b[H\x1b[2J\x1b[96mabc"},
        {"the sixteen colours",
         [](Console& c) {
             consoleClear(c);
             for (int colour = 0; colour < 16; ++colour) {
                 consoleSetColour(c, colour);
                 consoleWrite(c, "x", 1);
             }
         },
         "\x1b[H\x1b[2J\x1b[30mx\x1b[34mx\x1b[32mx\x1b[36mx\x1b[31mx\x1b[35mx\x1b[33mx\x1b[39mx"
         "\x1b[90mx\x1b[94mx\x1b[92mx\x1b[96mx\x1b[91mx\x1b[95mx\x1b[93mx\x1b[97mx"},
        {"once anchored, line ends are positions",
         [](Console& c) {
             consoleClear(c);
             consoleMoveTo(c, 5, 2);
             // A line feed keeps the column in the model: after b in column 1, c goes to column 2
             // of row 4. The carriage return and line feed after a become the one position 3;1.
             consoleWrite(c, "a\r\nb\nc\bd\a", 9);
         },
         "\x1b[H\x1b[2J\x1b[2;5H\x1b[39ma\x1b[3;1Hb\x1b[4;2Hc\x1b[4;2Hd\a"},
        {"after the last column the next character is placed",
         [](Console& c) {
             consoleClear(c);
             consoleMoveTo(c, 80, 4);
             consoleWrite(c, "yz", 2);
         },
         "\x1b[H\x1b[2J\x1b[4;80H\x1b[39my\x1b[5;1Hz"},
        {"before a clear the movements are sent as they are",
         [](Console& c) { consoleWrite(c, "a\nb\rc\bd\a", 8); },
         "\x1b[39ma\x1b"
         "Db\rc\bd\a"},
        {"a wrap before a clear",
         [](Console& c) {
             // Before a clear the move itself sends nothing, but the model is in column 80, so z
             // goes to the next row by carriage return and ESC D. The expected text is split after
             // \x1b because the D would otherwise be read as one more hexadecimal digit.
             consoleMoveTo(c, 80, 1);
             consoleWrite(c, "yz", 2);
         },
         "\x1b[39my\r\x1b"
         "Dz"},
        {"the end leaves the cursor at the model's and the default colour",
         [](Console& c) {
             consoleClear(c);
             consoleSetColour(c, 10);
             consoleWrite(c, "ok\n", 3);
             consoleFinish(c);
         },
         "\x1b[H\x1b[2J\x1b[92mok\x1b[2;3H\x1b[39m"},
        {"the end before a clear",
         [](Console& c) {
             consoleSetColour(c, 4);
             consoleWrite(c, "x", 1);
             consoleFinish(c);
         },
         "\x1b[31mx\x1b[39m"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        c.operations(console);
        EXPECT_EQ(testing::PrintToString(sent()), testing::PrintToString(std::string(c.expected)));
        finish();
        // Discards what finish() sent, which would otherwise stand at the front of the next case's
        // stream.
        sent();
    }
}

TEST_F(TerminalStream, GlyphsInUtf8OrTheAsciiFallback) {
    // Bytes 01 and 7f are drawn as glyphs, not obeyed as control characters. In ASCII the two
    // line-drawing glyphs become - and =, and the last three characters become question marks.
    const char text[] = "A\xc4\xcd\x82\x01\x7f";
    for (bool utf8 : {true, false}) {
        SCOPED_TRACE(utf8 ? "UTF-8" : "ASCII");
        start(utf8);
        consoleClear(console);
        consoleWrite(console, text, sizeof text - 1);
        consoleFinish(console);
        std::string expected = "\x1b[H\x1b[2J\x1b[39m";
        expected += utf8 ? "A\u2500\u2550\u00e9\u263a\u2302" : "A-=???";
        expected += "\x1b[39m";
        EXPECT_EQ(sent(), expected);
    }
}

TEST_F(TerminalStream, StandardOutputOnTheTerminalIsDrawnInTheColoursOnTheScreen) {
    start(true, true);
    consoleClear(console);
    consoleSetColour(console, 10);
    consoleMoveTo(console, 1, 2);
    consoleWrite(console, "green", 5);
    consoleMoveTo(console, 3, 2);
    // Unlike in consoleWrite, a line feed here also returns to column 1, so cd starts at row 3,
    // column 1. The letters ab land on cells of colour 10, already in force, and send no colour;
    // the cells of row 3 have attribute 7, hence the 39 before cd.
    ASSERT_TRUE(standardOutput(console, "ab\ncd", 5));
    EXPECT_EQ(sent(), "\x1b[H\x1b[2J\x1b[2;1H\x1b[92mgreen\x1b[2;3Hab\x1b[3;1H\x1b[39mcd");
    // The model holds the text with the attributes of the cells it landed on.
    EXPECT_EQ(console.cells[1][2].character, 'a');
    EXPECT_EQ(console.cells[1][2].attribute, 10);
    EXPECT_EQ(console.cells[2][0].character, 'c');
    EXPECT_EQ(console.cells[2][0].attribute, 7);
    EXPECT_EQ(console.column, 3);
    EXPECT_EQ(console.row, 3);
}

TEST_F(TerminalStream, TheStreamOfAWholeRunRebuildsTheModel) {
    start(true, true);
    drawTitleBlock(console, 30, "1.0");
    for (int i = 1; i <= 20; ++i) {
        char title[32];
        // The title holds the bytes of an erase sequence. They must arrive as a glyph and plain
        // text: sent as they are, they would wipe the emulated screen and the final comparison
        // would fail.
        std::snprintf(title, sizeof title, "Catalog \x1b[2J%d\xcd", i);
        writeCatalogLine(console, title, i, 100 - i);
    }
    ASSERT_TRUE(standardOutput(console, "error opening gone.cat\n", 23));
    // Only two columns are left on the last row, so the d wraps and scrolls the screen, where
    // model and terminal could most easily fall out of step.
    consoleMoveTo(console, 79, 25);
    write("end\a\b");
    consoleFinish(console);
    Emulator shown(80, 25);
    shown.feed(sent());
    expectShowsModel(shown, console);
    EXPECT_EQ(shown.column, console.column);
    EXPECT_EQ(shown.row, console.row);
    EXPECT_EQ(shown.foreground, 39);
}

TEST_F(TerminalStream, AFailedWriteGivesUpTheTerminalAndTheModelGoesOn) {
    start();
    consoleClear(console);
    EXPECT_EQ(sent(), "\x1b[H\x1b[2J");
    stopReading();
    EXPECT_TRUE(terminal_.closeMaster()); // writes to the terminal fail from now on
    consoleMoveTo(console, 1, 3);
    write("after");
    EXPECT_TRUE(console.terminal.broken);
    write("more");
    EXPECT_EQ(console.cells[2][0].character, 'a');
    // Column 6, right after the five letters written before: the model's cursor moves on although
    // nothing reaches the terminal.
    EXPECT_EQ(console.cells[2][5].character, 'm');
    consoleFinish(console);
    EXPECT_FALSE(terminalPresent(console.terminal));
}

TEST_F(TerminalStream, AStopRequestAloneDoesNotStopTheDrawing) {
    start();
    // The terminal still takes output, so the request has no effect on the drawing; it is a
    // blocked write that gives up on it, as the next test shows.
    stop = 1;
    consoleClear(console);
    write("on");
    consoleFinish(console);
    EXPECT_EQ(sent(), "\x1b[H\x1b[2J\x1b[39mon\x1b[39m");
}

TEST_F(TerminalStream, AWriteThatBlocksGivesUpOnAStopAndTheModelGoesOn) {
    start(true, true);
    consoleClear(console);
    EXPECT_EQ(sent(), "\x1b[H\x1b[2J");
    // Output suspended, as by XOFF: the terminal takes nothing.
    ASSERT_TRUE(terminal_.suspendOutput());
    // Set before the write, which blocks in this same thread and would leave nobody to raise the
    // flag.
    stop = 1;
    consoleMoveTo(console, 1, 3);
    write("held");
    EXPECT_TRUE(console.terminal.stalled);
    EXPECT_FALSE(console.terminal.broken);
    ASSERT_TRUE(terminal_.resumeOutput());
    // Nothing more is sent, standard output included; the model has it all.
    write(" back");
    EXPECT_TRUE(standardOutput(console, "out\n", 4));
    consoleFinish(console);
    EXPECT_FALSE(terminalPresent(console.terminal));
    // Even with output resumed, neither the held text nor what followed may arrive late.
    EXPECT_EQ(sent(), "");
    char text[256];
    std::size_t length = screenText(console, text, sizeof text);
    EXPECT_EQ(std::string(text, length), "\n\nheld backout\n");
}

struct WindowCase {
    int columns;
    int rows;
    int lines; // report lines after the title block
    int top;   // the model's row on the terminal's first row
};

TEST_F(TerminalStream, ASmallerTerminalShowsTheModelThroughAWindowThatFitsIt) {
    // The cursor's row is the smaller of 25 and 8 + lines, and top is that row - rows + 1, but at
    // least 1, which keeps the cursor in the window. For 60 by 20 with 14 lines: row 22, top 22 -
    // 20 + 1 = 3; with 29 lines: row 25, top 6.
    const WindowCase cases[] = {
        {80, 24, 2, 1}, {80, 24, 16, 1},  {80, 24, 17, 2}, {80, 24, 29, 2},
        {60, 20, 2, 1}, {60, 20, 14, 3},  {60, 20, 29, 6}, {40, 10, 0, 1},
        {40, 10, 5, 4}, {100, 20, 29, 6}, {60, 40, 29, 1}, {1, 1, 3, 11},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.columns << "x" << c.rows << ", " << c.lines << " lines");
        // Comes before start(), because no resize flag is raised here to make the console ask
        // again.
        setSize(c.columns, c.rows);
        start(true, true);
        drawReport(console, c.lines);
        ASSERT_TRUE(standardOutput(console, "out", 3));
        consoleFinish(console);
        std::string stream = sent();
        // No larger than the model, whose cells are read for every emulated one: of 60 by 40, only
        // the upper 25 rows are emulated.
        Emulator shown(std::min(c.columns, screenColumns), std::min(c.rows, screenRows));
        shown.feed(stream);
        expectShowsWindow(shown, console, c.top);
        // The cursor stands where the model's is, as near as the window
        // allows, and the wrap is back on at the end.
        EXPECT_EQ(shown.row, console.row - c.top + 1);
        EXPECT_EQ(shown.column, std::min(console.column, c.columns));
        EXPECT_TRUE(shown.autowrap);
        bool narrow = c.columns < screenColumns;
        // With the wrap on, a row of 80 characters would run over into the next row of a narrower
        // terminal, so it is switched off first and on again last.
        EXPECT_EQ(stream.rfind("\x1b[?7l", 0) == 0, narrow);
        EXPECT_EQ(stream.size() > 5 && stream.compare(stream.size() - 5, 5, "\x1b[?7h") == 0,
                  narrow);
    }
}

// A row's glyphs up to the width given, trailing blanks removed.
std::string shownText(const std::vector<Emulator::Shown>& row, int width) {
    std::string text;
    for (int column = 1; column <= width && column <= static_cast<int>(row.size()); ++column) {
        text += row[static_cast<std::size_t>(column - 1)].glyph;
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

std::string modelText(const Console& model, int row, int width) {
    std::vector<Emulator::Shown> cells;
    for (int column = 1; column <= screenColumns; ++column) {
        char glyph[4];
        cells.push_back({std::string(glyph, encodeGlyph(model.cells[row - 1][column - 1].character,
                                                        true, glyph)),
                         39});
    }
    return shownText(cells, width);
}

struct ScrollbackCase {
    int columns; // the terminal's size, 0 by 0 for one that does not say
    int rows;
    int shownColumns; // what it is taken for
    int shownRows;
};

TEST_F(TerminalStream, RowsLeavingTheTopGoIntoTheTerminalsScrollbackInOrder) {
    // The report writes 7 + 29 + 1 = 37 rows, so a window of 25 rows sends 12 into the scrollback
    // and one of 20 sends 17.
    constexpr int lines = 29;
    // Every row the report writes, in order, cut at the terminal's width:
    // the title block, each catalog's line, and the cursor's row below.
    auto written = [](int width) {
        std::vector<std::string> rows;
        Console title;
        consoleStartHeadless(title);
        drawTitleBlock(title, 30, "1.0");
        for (int row = 1; row <= 7; ++row) {
            rows.push_back(modelText(title, row, width));
        }
        // Each catalog line is drawn at row 8 of a console of its own, so the expected rows come
        // from screens that have not scrolled. The title must be the same as in drawReport.
        for (int i = 1; i <= lines; ++i) {
            Console line;
            consoleStartHeadless(line);
            drawReport(line, 0);
            char name[32];
            std::snprintf(name, sizeof name, "Catalog \xcd%d", i);
            writeCatalogLine(line, name, i, 100 - i);
            rows.push_back(modelText(line, 8, width));
        }
        rows.emplace_back();
        return rows;
    };
    const ScrollbackCase cases[] = {
        {80, 25, 80, 25}, {0, 0, 80, 25}, {80, 24, 80, 24}, {60, 20, 60, 20}, {80, 40, 80, 40},
    };
    for (const ScrollbackCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows);
        setSize(c.columns, c.rows);
        start(true, true);
        drawReport(console, lines);
        consoleFinish(console);
        Emulator shown(c.shownColumns, c.shownRows);
        shown.feed(sent());
        EXPECT_EQ(shown.unknown, "");
        std::vector<std::string> rows;
        // The rows that scrolled off come first, then those still shown, so a row lost, doubled or
        // out of order shows in the one comparison below.
        for (const auto& row : shown.scrolledOff) {
            rows.push_back(shownText(row, c.shownColumns));
        }
        for (int row = 1; row <= std::min(c.shownRows, screenRows); ++row) {
            rows.push_back(
                shownText(shown.cells[static_cast<std::size_t>(row - 1)], c.shownColumns));
        }
        EXPECT_EQ(rows, written(c.shownColumns));
        // A taller terminal's rows below the screen are left alone, and no
        // scrolling region is left behind.
        for (int row = screenRows + 1; row <= c.shownRows; ++row) {
            EXPECT_EQ(shownText(shown.cells[static_cast<std::size_t>(row - 1)], c.shownColumns), "")
                << "row " << row;
        }
        // On 40 rows the screen can scroll at row 25 only inside a region; if it were left set,
        // later output would stay confined to it.
        EXPECT_EQ(shown.regionTop, 1);
        EXPECT_EQ(shown.regionBottom, c.shownRows);
    }
}

TEST_F(TerminalStream, AFullSizedTerminalGetsTheStreamOfOneThatDoesNotSayItsSize) {
    auto streamAt = [this](int columns, int rows) {
        setSize(columns, rows);
        start(true, true);
        drawReport(console, 20);
        // Not an ASSERT, which returns without a value and so cannot stand in a lambda that
        // returns a string.
        EXPECT_TRUE(standardOutput(console, "error opening x.cat\n", 20));
        consoleFinish(console);
        return sent();
    };
    // Twenty lines make the screen scroll, as 8 + 20 is beyond 25, so the comparison covers
    // scrolling: whatever a taller terminal needs for it is sent to the others too.
    std::string unknownSize = streamAt(0, 0);
    for (const auto& [columns, rows] : {std::pair{80, 25}, {81, 25}, {80, 26}, {132, 50}}) {
        EXPECT_EQ(streamAt(columns, rows), unknownSize) << columns << "x" << rows;
    }
}

TEST_F(TerminalStream, AChangeOfSizeShowsTheModelAgainAtTheNextWrite) {
    setSize(80, 25);
    start(true, true);
    drawReport(console, 20);
    Emulator shown(80, 25);
    shown.feed(sent());
    struct Step {
        int columns;
        int rows;
        int top;
    };
    // The cursor has reached row 25 and stays there, so each top is 25 - rows + 1: 6, 1 and 21.
    for (const Step& step : {Step{60, 20, 6}, Step{80, 25, 1}, Step{30, 5, 21}}) {
        SCOPED_TRACE(testing::Message() << step.columns << "x" << step.rows);
        setSize(step.columns, step.rows);
        // What was on the terminal is lost, as a terminal that reflows its
        // text would leave it; the program draws everything again.
        shown.resize(step.columns, step.rows);
        // Stands in for the signal handler. The console sees the flag at the next write, sets it
        // back to 0 and draws the whole window for the new size.
        resized = 1;
        writeCatalogLine(console, "one more", 1, 0);
        EXPECT_EQ(resized, 0);
        shown.feed(sent());
        expectShowsWindow(shown, console, step.top);
        EXPECT_EQ(shown.row, console.row - step.top + 1);
    }
}

} // namespace
