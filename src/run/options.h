// lotager's own options, taken out of the command line before the day count
// and the keywords are looked at.
//
// A word of the command line that starts with "-" and a letter, or with
// "--" and a letter, is an option; "--" alone ends the options. Every other
// word ("30", "-5", "+7", "SOLD", "12abc", "-", "--5") is an argument, left
// for parseArguments in its order. Options may stand anywhere among the
// arguments. Short options may be grouped as with getopt ("-nC DIR",
// "-nCDIR"); long options are spelled out in full, without abbreviation.
#pragma once

#include <cstddef>

// What the run does with the store.
enum class RunMode : unsigned char {
    purge,       // the default: remove the items that go
    dryRun,      // -n, --dry-run: the whole run, writing nothing
    check,       // --check: the store's counters against its catalogs
    fixCounters, // --fix-counters: the header's counters set from the catalogs
    undo,        // --undo: the last run of the receipt undone
    undoDryRun   // -n --undo: what --undo would bring back, writing nothing
};

enum class OptionStatus : unsigned char {
    ok,
    unknownOption,    // not one of lotager's options
    missingDirectory, // -C or --directory without a directory (or an empty one)
    unexpectedValue,  // "--check=x": the option takes no value
    modesConflict,    // two different modes: --dry-run, --check, --fix-counters
    directoryTwice,   // -C or --directory given again
    badSeconds,       // --wait without "=SECONDS", or not 0 to maxWaitSeconds
    badLimit,         // --max-delete without "=N" or "=N%", or out of range
    undoArguments     // --undo with a day count or keywords, which it does not take
};

// The longest --wait: a day, the interval of the runs that wait.
constexpr int maxWaitSeconds = 86400;

// The most items that --max-delete=N may name.
constexpr long long maxDeleteItems = 2147483647;

// --max-delete: the most items a purge may remove over the whole run,
// counted or as a share of the store's records; a purge that would remove
// more removes nothing.
struct DeleteLimit {
    bool given = false;
    bool share = false;            // N%: value is a percentage, 0 to 100
    long long value = 0;           // items, or the percentage
    const char* spelled = nullptr; // the value as given ("500", "25%"), for the messages
};

// An option as the operator spelled it: a short option's letter, or a long
// option's text from its "--" (up to "=" for an option given a value).
struct OptionName {
    char letter = '\0';
    const char* text = nullptr;
    std::size_t length = 0;
};

struct Options {
    OptionStatus status = OptionStatus::ok;
    OptionName culprit;     // the option that made status what it is
    OptionName earlierMode; // modesConflict: the option that chose the first mode
    RunMode mode = RunMode::purge;
    OptionName modeOption;           // the option that chose mode, when one did
    OptionName undoOption;           // --undo, when given
    bool help = false;               // -h, --help
    bool version = false;            // -V, --version
    bool plain = false;              // --plain
    bool quiet = false;              // -q, --quiet: the report only when the run fails
    bool strict = false;             // --strict: a misread argument is an error
    int waitSeconds = 0;             // --wait: how long to wait for the store lock
    DeleteLimit deleteLimit;         // --max-delete, in a purge and a dry run alone
    const char* directory = nullptr; // -C, --directory; null when not given
    // The arguments, at the front of the command line's words.
    const char* const* arguments = nullptr;
    int argumentCount = 0;
};

// Takes the options out of the command line's words after the program
// name. The arguments are moved to the front of words, in their order;
// options hold pointers to the words, never to the array. Parsing ends at
// the first mistake, with status telling which.
Options parseOptions(int count, char** words);

// The usage text of --help: lines of at most 80 columns, each ended by a
// line feed.
extern const char helpText[];

// What --version prints after its first line ("lotager VERSION"): the
// copyright and the licence, in lines of the same kind.
extern const char copyrightText[];

constexpr std::size_t optionErrorTextSize = 512;

// The diagnostic for a status other than ok: the "lotager: ..." line and the
// line that points to --help, each ended by a line feed, then '\0'. The
// operator's text is shown with its control characters as \xHH and cut
// after its first 48 bytes. Returns the length.
std::size_t optionErrorText(const Options& options, char (&out)[optionErrorTextSize]);
