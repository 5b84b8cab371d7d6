#include "run/command_line.h"
#include "run/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The command line's words in a writable array, as main is given them.
struct CommandLine {
    // Owns the characters that pointers refers to, so it must not change once the constructor has
    // run. A copied CommandLine would still point into the original's strings.
    std::vector<std::string> strings;
    // Holds the arguments alone: no program name in front and no null pointer after the last word,
    // as argv has, so count() is the only bound.
    std::vector<char*> pointers;

    explicit CommandLine(std::vector<std::string> given) : strings(std::move(given)) {
        for (std::string& word : strings) {
            pointers.push_back(word.data());
        }
    }
    int count() const { return static_cast<int>(pointers.size()); }
};

// Quotes each word, so that a failure message also shows an empty word or one with blanks for what
// it is.
std::string shown(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += " \"" + word + '"';
    }
    return text;
}

std::vector<std::string> argumentsOf(const Options& options) {
    std::vector<std::string> arguments;
    for (int i = 0; i < options.argumentCount; ++i) {
        arguments.emplace_back(options.arguments[i]);
    }
    return arguments;
}

// Also checks the return value, which must be the length without the final zero. A wrong length is
// recorded, and the text still goes back to the caller.
std::string errorText(const Options& options) {
    char text[optionErrorTextSize];
    std::size_t length = optionErrorText(options, text);
    EXPECT_EQ(length, std::strlen(text));
    return text;
}

// The day count and keywords, with the request they give.
struct RequestCase {
    std::vector<std::string> arguments;
    // Sixteen bits wide, which the rows rely on: 65536 leaves 0, and 65535 becomes 65535 - 65536 =
    // -1.
    std::int16_t days;
    bool pack;
    bool sold;
};

// A later number replaces an earlier one (30 then 10 gives 10), but a 0 does not (30 then 0 stays
// 30). Digits count up to the first other character, and keywords match in either case but only
// whole, so SOLDX sets nothing. No word here may be a dash and a letter, since parseOptions must
// hand them all back.
const RequestCase requestCases[] = {
    {{"30"}, 30, false, false},        {{"30", "SOLD"}, 30, false, true},
    {{"sold", "30"}, 30, false, true}, {{"30", "10"}, 10, false, false},
    {{"30", "0"}, 30, false, false},   {{"Pack"}, 0, true, false},
    {{"65536"}, 0, false, false},      {{"65535"}, -1, false, false},
    {{"12abc"}, 12, false, false},     {{"SOLDX"}, 0, false, false},
    {{"-5"}, -5, false, false},        {{"+7", "pack", "-"}, 7, true, false},
    {{"--5", "SOLD"}, 0, false, true}, {{"-5", "3", "0"}, 3, false, false},
};

// Options put before and after those arguments, and what they set.
struct Placement {
    // An option that takes the next word as its value needs that word in the same list; otherwise
    // it would swallow the request's first argument.
    std::vector<std::string> before;
    // Stays empty where before ends in "--", because options after that would come back as plain
    // arguments.
    std::vector<std::string> after;
    RunMode mode;
    bool help;
    bool version;
    bool plain;
    const char* directory;
};

// A directory comes either in one word with its option or as the next word. Letters may share a
// dash, and C then takes the rest of its word: -nCstore is -n with the directory store, while -nC
// takes the word that follows. A mode given twice, or in both spellings, is no conflict.
const Placement placements[] = {
    {{}, {}, RunMode::purge, false, false, false, nullptr},
    {{"-n"}, {}, RunMode::dryRun, false, false, false, nullptr},
    {{}, {"--dry-run"}, RunMode::dryRun, false, false, false, nullptr},
    {{"--check"}, {}, RunMode::check, false, false, false, nullptr},
    {{}, {"--fix-counters"}, RunMode::fixCounters, false, false, false, nullptr},
    {{"--plain"}, {}, RunMode::purge, false, false, true, nullptr},
    {{"-C", "store"}, {}, RunMode::purge, false, false, false, "store"},
    {{}, {"-Cstore"}, RunMode::purge, false, false, false, "store"},
    {{"--directory=store"}, {}, RunMode::purge, false, false, false, "store"},
    {{}, {"--directory", "store"}, RunMode::purge, false, false, false, "store"},
    {{}, {"-h"}, RunMode::purge, true, false, false, nullptr},
    {{"--help"}, {}, RunMode::purge, true, false, false, nullptr},
    {{}, {"-V"}, RunMode::purge, false, true, false, nullptr},
    {{"--version"}, {}, RunMode::purge, false, true, false, nullptr},
    {{"-hV"}, {}, RunMode::purge, true, true, false, nullptr},
    {{"-nCstore"}, {"--plain"}, RunMode::dryRun, false, false, true, "store"},
    {{"-nC", "store"}, {}, RunMode::dryRun, false, false, false, "store"},
    {{"--plain", "-C", "store"},
     {"--check", "--check"},
     RunMode::check,
     false,
     false,
     true,
     "store"},
    {{"-n"},
     {"--directory=store", "-n", "--dry-run"},
     RunMode::dryRun,
     false,
     false,
     false,
     "store"},
    {{"-n", "--"}, {}, RunMode::dryRun, false, false, false, nullptr},
    {{"--"}, {}, RunMode::purge, false, false, false, nullptr},
};

// Crosses the 14 requests with the 21 placements, 294 lines in all. The arguments and the
// PurgeRequest must depend on the request alone, the options' own fields on the placement alone.
TEST(Options, LeaveTheDayCountAndKeywordsAsTheyWere) {
    for (const RequestCase& request : requestCases) {
        for (const Placement& placement : placements) {
            std::vector<std::string> line = placement.before;
            line.insert(line.end(), request.arguments.begin(), request.arguments.end());
            line.insert(line.end(), placement.after.begin(), placement.after.end());
            SCOPED_TRACE(shown(line));
            CommandLine commandLine(line);
            Options options = parseOptions(commandLine.count(), commandLine.pointers.data());
            // Leaves the whole test, so a refused line is not compared further. The error text is
            // built only when the check fails.
            ASSERT_EQ(options.status, OptionStatus::ok) << errorText(options);
            EXPECT_EQ(argumentsOf(options), request.arguments);
            PurgeRequest parsed = parseArguments(options.argumentCount, options.arguments);
            EXPECT_EQ(parsed.days, request.days);
            EXPECT_EQ(parsed.pack, request.pack);
            EXPECT_EQ(parsed.sold, request.sold);
            EXPECT_EQ(options.mode, placement.mode);
            EXPECT_EQ(options.help, placement.help);
            EXPECT_EQ(options.version, placement.version);
            EXPECT_EQ(options.plain, placement.plain);
            // Two null pointers compare equal; a null one and a name do not.
            EXPECT_STREQ(options.directory, placement.directory);
        }
    }
}

struct UnattendedCase {
    std::vector<std::string> words;
    std::vector<std::string> arguments;
    bool quiet;
    bool strict;
    int waitSeconds;
};

TEST(Options, QuietStrictAndWaitLeaveTheArgumentsAlone) {
    // These options are only recorded here: --strict does not make parseOptions refuse 3O, it
    // hands the word on. Both ends of the range for --wait, 0 and 86400, are accepted, and so are
    // leading zeros (007 is 7). After "--", -q and --strict are arguments and set no flag.
    const UnattendedCase cases[] = {
        {{"30"}, {"30"}, false, false, 0},
        {{"-q", "30"}, {"30"}, true, false, 0},
        {{"30", "--quiet", "SOLD"}, {"30", "SOLD"}, true, false, 0},
        {{"-nq", "30"}, {"30"}, true, false, 0},
        {{"-qC", "store", "30"}, {"30"}, true, false, 0},
        {{"--strict", "3O"}, {"3O"}, false, true, 0},
        {{"--wait=60", "30"}, {"30"}, false, false, 60},
        {{"--wait=0", "30"}, {"30"}, false, false, 0},
        {{"--wait=86400"}, {}, false, false, 86400},
        {{"--wait=007"}, {}, false, false, 7},
        {{"--wait=5", "--wait=9"}, {}, false, false, 9}, // the last one counts
        {{"--strict", "-q", "--wait=10", "-C", "/var/lib/warelot", "30"}, {"30"}, true, true, 10},
        {{"--", "-q", "--strict"}, {"-q", "--strict"}, false, false, 0},
    };
    for (const UnattendedCase& c : cases) {
        SCOPED_TRACE(shown(c.words));
        CommandLine commandLine(c.words);
        Options options = parseOptions(commandLine.count(), commandLine.pointers.data());
        ASSERT_EQ(options.status, OptionStatus::ok) << errorText(options);
        EXPECT_EQ(argumentsOf(options), c.arguments);
        EXPECT_EQ(options.quiet, c.quiet);
        EXPECT_EQ(options.strict, c.strict);
        EXPECT_EQ(options.waitSeconds, c.waitSeconds);
    }
}

struct ModeBoundCase {
    std::vector<std::string> words;
    bool limited; // the options carry the delete limit
};

// An option of some modes alone is taken with the others, and set aside
// whichever side of the mode's option it stands.
TEST(Options, AnOptionForOtherModesIsSetAside) {
    // In the third row the limit comes before --check, in the fourth after its mode, so the
    // outcome cannot be settled at the moment the option is read. Setting it aside is no mistake:
    // the status stays ok.
    const ModeBoundCase cases[] = {
        {{"--max-delete=5", "30"}, true},
        {{"-n", "--max-delete=5%", "30"}, true},
        {{"--max-delete=5", "--check"}, false},
        {{"--fix-counters", "--max-delete=5"}, false},
    };
    for (const ModeBoundCase& c : cases) {
        SCOPED_TRACE(shown(c.words));
        CommandLine commandLine(c.words);
        Options options = parseOptions(commandLine.count(), commandLine.pointers.data());
        ASSERT_EQ(options.status, OptionStatus::ok) << errorText(options);
        EXPECT_EQ(options.deleteLimit.given, c.limited);
        EXPECT_EQ(options.deleteLimit.spelled != nullptr, c.limited);
    }
}

struct ArgumentCase {
    std::vector<std::string> words;
    std::vector<std::string> arguments;
    const char* directory;
    bool help;
};

TEST(Options, OnlyADashAndALetterMakeAnOption) {
    // The first "--" is removed and a later one is an argument. A blank or tab before the dash, a
    // blank or digit after it, or a third dash makes the word an argument; so do the UTF-8 bytes
    // of an accented letter. The word after -C or --directory is taken whatever it looks like,
    // even "--" or -n, and --directory=a=b is split at its first equals sign.
    const ArgumentCase cases[] = {
        {{}, {}, nullptr, false},
        {{"--"}, {}, nullptr, false},
        {{"--", "-5"}, {"-5"}, nullptr, false},
        {{"--", "--help"}, {"--help"}, nullptr, false},
        {{"--", "-n", "--", "-C"}, {"-n", "--", "-C"}, nullptr, false},
        {{"-", "--5", "+7", "---x", "-5n", "- n", " -n", "\t--help"},
         {"-", "--5", "+7", "---x", "-5n", "- n", " -n", "\t--help"},
         nullptr,
         false},
        {{"-\xc3\xa9", "--\xc3\xa9t\xc3\xa9"},
         {"-\xc3\xa9", "--\xc3\xa9t\xc3\xa9"},
         nullptr,
         false},
        // A directory is the option's, never a day count or a keyword.
        {{"30", "-C", "10", "SOLD"}, {"30", "SOLD"}, "10", false},
        {{"-C", "--", "30"}, {"30"}, "--", false},
        {{"-C", "-n", "7"}, {"7"}, "-n", false},
        {{"--directory", "--help", "7"}, {"7"}, "--help", false},
        {{"--directory=a=b", "7"}, {"7"}, "a=b", false},
        {{"7", "-h", "--", "-h"}, {"7", "-h"}, nullptr, true},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(shown(c.words));
        CommandLine commandLine(c.words);
        Options options = parseOptions(commandLine.count(), commandLine.pointers.data());
        ASSERT_EQ(options.status, OptionStatus::ok) << errorText(options);
        EXPECT_EQ(argumentsOf(options), c.arguments);
        EXPECT_EQ(options.help, c.help);
        // Two null pointers compare equal; a null one and a name do not.
        EXPECT_STREQ(options.directory, c.directory);
    }
}

struct MistakeCase {
    std::vector<std::string> words;
    OptionStatus status;
    // Leaves out the line feed and the hint after it, which the test adds because they are the
    // same for every row.
    std::string firstLine;
};

TEST(Options, AMistakeIsNamedWithTheWayBackToTheHelp) {
    // Longer than a message shows: of the option's 102 characters the text keeps 48, the two
    // dashes and 46 letters, and then puts three dots.
    const std::string longName(100, 'a');
    // The first mistake is the one reported, and a --help before it does not hide it. In a group
    // of letters the faulty one is named by itself: -nx gives -x. Long names must match whole and
    // in case, so --dry and --Help are unknown. An escape byte is shown as four printable
    // characters, so the message sends no control sequence. Conflicting modes are named as first
    // spelled: --dry-run -n --fix-counters reports --dry-run and --fix-counters.
    const MistakeCase cases[] = {
        {{"--x"}, OptionStatus::unknownOption, "lotager: unknown option '--x'"},
        {{"30", "-x"}, OptionStatus::unknownOption, "lotager: unknown option '-x'"},
        {{"-nx"}, OptionStatus::unknownOption, "lotager: unknown option '-x'"},
        {{"-n5"}, OptionStatus::unknownOption, "lotager: unknown option '-5'"},
        {{"-SOLD"}, OptionStatus::unknownOption, "lotager: unknown option '-S'"},
        {{"--x=3"}, OptionStatus::unknownOption, "lotager: unknown option '--x=3'"},
        {{"--Help"}, OptionStatus::unknownOption, "lotager: unknown option '--Help'"},
        {{"--dry"}, OptionStatus::unknownOption, "lotager: unknown option '--dry'"},
        {{"--fix"}, OptionStatus::unknownOption, "lotager: unknown option '--fix'"},
        {{"--help", "--x", "--y"}, OptionStatus::unknownOption, "lotager: unknown option '--x'"},
        {{"--x\x1b[2J"}, OptionStatus::unknownOption, "lotager: unknown option '--x\\x1b[2J'"},
        {{"--" + longName},
         OptionStatus::unknownOption,
         "lotager: unknown option '--" + std::string(46, 'a') + "...'"},
        {{"--dry-run=yes"},
         OptionStatus::unexpectedValue,
         "lotager: option '--dry-run' takes no value"},
        {{"--help="}, OptionStatus::unexpectedValue, "lotager: option '--help' takes no value"},
        {{"-C"}, OptionStatus::missingDirectory, "lotager: option '-C' needs a directory"},
        {{"-nC"}, OptionStatus::missingDirectory, "lotager: option '-C' needs a directory"},
        {{"-C", ""}, OptionStatus::missingDirectory, "lotager: option '-C' needs a directory"},
        {{"30", "--directory"},
         OptionStatus::missingDirectory,
         "lotager: option '--directory' needs a directory"},
        {{"--directory=", "30"},
         OptionStatus::missingDirectory,
         "lotager: option '--directory' needs a directory"},
        {{"-C", "a", "--directory=b"},
         OptionStatus::directoryTwice,
         "lotager: option '--directory' gives a second directory"},
        {{"-Ca", "-Ca"},
         OptionStatus::directoryTwice,
         "lotager: option '-C' gives a second directory"},
        {{"--check", "--fix-counters"},
         OptionStatus::modesConflict,
         "lotager: options '--check' and '--fix-counters' exclude each other"},
        {{"30", "-n", "--check"},
         OptionStatus::modesConflict,
         "lotager: options '-n' and '--check' exclude each other"},
        {{"--dry-run", "-n", "--fix-counters"},
         OptionStatus::modesConflict,
         "lotager: options '--dry-run' and '--fix-counters' exclude each other"},
        {{"--fix-counters", "-hn"},
         OptionStatus::modesConflict,
         "lotager: options '--fix-counters' and '-n' exclude each other"},
        {{"--quiet=yes"},
         OptionStatus::unexpectedValue,
         "lotager: option '--quiet' takes no value"},
        {{"--strict=1"},
         OptionStatus::unexpectedValue,
         "lotager: option '--strict' takes no value"},
        {{"--quit"}, OptionStatus::unknownOption, "lotager: unknown option '--quit'"},
        {{"--undo", "--check"},
         OptionStatus::modesConflict,
         "lotager: options '--undo' and '--check' exclude each other"},
        {{"-n", "--undo", "--fix-counters"},
         OptionStatus::modesConflict,
         "lotager: options '-n' and '--fix-counters' exclude each other"},
        {{"--undo", "30"},
         OptionStatus::undoArguments,
         "lotager: option '--undo' takes no DAYS or keywords: it undoes the run that its receipt "
         "names"},
    };
    for (const MistakeCase& c : cases) {
        SCOPED_TRACE(shown(c.words));
        CommandLine commandLine(c.words);
        Options options = parseOptions(commandLine.count(), commandLine.pointers.data());
        EXPECT_EQ(options.status, c.status);
        EXPECT_EQ(errorText(options), c.firstLine + "\nTry 'lotager --help'.\n");
    }
}

// --undo is a mode of its own; with -n, in any order and given again, the
// dry run of an undo.
TEST(Options, UndoAndItsDryRun) {
    // Neither order nor repetition may matter: a parser that let the last option win, or that
    // toggled the dry run, would fail the last row.
    const std::pair<std::vector<std::string>, RunMode> cases[] = {
        {{"--undo"}, RunMode::undo},
        {{"-n", "--undo"}, RunMode::undoDryRun},
        {{"--undo", "--dry-run"}, RunMode::undoDryRun},
        {{"--undo", "-n", "--undo", "-n", "-C", "store"}, RunMode::undoDryRun},
    };
    for (const auto& [line, mode] : cases) {
        SCOPED_TRACE(shown(line));
        CommandLine commandLine(line);
        Options options = parseOptions(commandLine.count(), commandLine.pointers.data());
        ASSERT_EQ(options.status, OptionStatus::ok) << errorText(options);
        EXPECT_EQ(options.mode, mode);
        // The word store is the directory's value. Counted as an argument it would be a mistake
        // here, since --undo takes none.
        EXPECT_EQ(options.argumentCount, 0);
    }
}

TEST(Options, WaitTakesWholeSecondsAfterAnEqualsSignOnly) {
    const std::string needsSeconds =
        "lotager: option '--wait' needs a number of seconds from 0 to 86400, as in "
        "--wait=60\nTry 'lotager --help'.\n";
    // "--wait 30" would take a day count for its seconds: refused.
    const std::vector<std::vector<std::string>> lines = {
        {"--wait"},
        {"--wait", "30"},
        {"--wait="},
        {"--wait=-1"},
        {"--wait=+5"},
        {"--wait=1.5"},
        {"--wait=5s"},
        {"--wait= 5"},
        {"--wait=86401"},
        {"30", "--wait=x"},
        {"--wait=99999999999999999999"},
    };
    for (const std::vector<std::string>& line : lines) {
        SCOPED_TRACE(shown(line));
        CommandLine commandLine(line);
        Options options = parseOptions(commandLine.count(), commandLine.pointers.data());
        EXPECT_EQ(options.status, OptionStatus::badSeconds);
        EXPECT_EQ(errorText(options), needsSeconds);
    }
}

// Lines of at most 80 columns, each ended by a line feed.
void expectTextLines(const std::string& text) {
    // Ends this helper only, not the calling test. It comes first because back() on an empty
    // string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        EXPECT_LE(end - start, 80U) << text.substr(start, end - start);
        start = end + 1;
    }
}

TEST(Options, HelpFitsEightyColumnsNamesEveryOptionAndEndsWithTheManual) {
    std::string help = helpText;
    expectTextLines(help);
    // Options with a value are looked for together with the value's name, so renaming DIR or
    // SECONDS in the help fails here as a missing option does.
    for (const char* name :
         {"-n, --dry-run", "--check", "--fix-counters", "-C DIR", "--directory=DIR", "--plain",
          "-h, --help", "-V, --version", "-q, --quiet", "--strict", "--wait=SECONDS",
          "--max-delete=N", "\"--\"", "PACK", "SOLD", "DAYS"}) {
        EXPECT_NE(help.find(name), std::string::npos) << name;
    }
    const std::string manual = "\n\nFull documentation: man lotager\n";
    // With a help text shorter than the ending, the subtraction below would wrap round and substr
    // would throw.
    ASSERT_GE(help.size(), manual.size());
    EXPECT_EQ(help.substr(help.size() - manual.size()), manual);
}

TEST(Options, CopyrightTextNamesTheHolderAndTheLicence) {
    std::string copyright = copyrightText;
    expectTextLines(copyright);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with that line.
    EXPECT_EQ(copyright.rfind("Copyright (c) 2026, The lotager authors\n", 0), 0U) << copyright;
    EXPECT_NE(copyright.find("\nLicense BSD-2-Clause <"), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("NO WARRANTY"), std::string::npos) << copyright;
}

} // namespace
