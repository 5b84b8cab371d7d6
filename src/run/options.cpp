/*
 * Turns the command line into an Options value and, after a mistake, into the text that explains
 * it. parseOptions walks the words and hands options to takeLongOption or takeShortOptions, which
 * look the name up in optionTable and call the row's carryOut function with the spelling and
 * value. Those functions write into the one Options being built, and fail() records a mistake
 * there, which stops the walk. What depends on the mode waits until the walk is over, since the
 * mode's option may come last. optionErrorText then words the recorded status with the spellings
 * kept beside it.
 */
#include "run/options.h"

#include "run/shown_byte.h"
#include "run/text_out.h"

#include <cstring>

namespace {

// Compares against the ASCII ranges directly, so the answer does not change with the locale or
// with the sign of char.
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Needs a terminated word and never reads past its end: in "-" word[1] is '\0', which fails both
// tests before word[2] is looked at. "-5" and "--5" are refused here and so stay arguments.
bool isOption(const char* word) {
    if (word[0] != '-') {
        return false;
    }
    return isLetter(word[1]) || (word[1] == '-' && isLetter(word[2]));
}

// A short spelling fills only letter and a long one only text, so either being set means that an
// option was recorded.
bool given(const OptionName& name) {
    return name.letter != '\0' || name.text != nullptr;
}

// Status and culprit are set together because optionErrorText names the culprit for every status
// other than ok. The first mistake stands, since the loop in parseOptions stops once status is no
// longer ok.
void fail(Options& options, OptionStatus status, const OptionName& culprit) {
    options.status = status;
    options.culprit = culprit;
}

// The seconds of --wait=SECONDS: decimal digits alone, 0 to maxWaitSeconds;
// -1 for anything else.
int waitSeconds(const char* value) {
    // Null comes from "--wait" without "=", and the empty text from "--wait=". Without this test
    // the empty text would pass the loop below and count as 0 seconds.
    if (value == nullptr || value[0] == '\0') {
        return -1;
    }
    int seconds = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        seconds = seconds * 10 + (*p - '0');
        // Checked after each digit, not at the end, so that a long row of digits cannot overflow:
        // seconds is at most 86400 before a step and so at most 864009 after it. Leading zeros do
        // no harm: "0060" is 60.
        if (seconds > maxWaitSeconds) {
            return -1;
        }
    }
    return seconds;
}

// The value of --max-delete=N or =N%: decimal digits alone, 0 to
// maxDeleteItems, or followed by "%", 0 to 100; false for anything else.
bool deleteLimit(const char* value, DeleteLimit& limit) {
    // Asking for a digit first refuses a sign, the empty text and a lone "%", which would
    // otherwise read as 0%.
    if (value == nullptr || value[0] < '0' || value[0] > '9') {
        return false;
    }
    long long number = 0;
    const char* p = value;
    for (; *p >= '0' && *p <= '9'; ++p) {
        number = number * 10 + (*p - '0');
        // Bounds the number within the loop, so the next multiplication stays far inside long
        // long. The stricter bound for a percentage has to wait until the "%" is seen.
        if (number > maxDeleteItems) {
            return false;
        }
    }
    // p stands on the first character that is not a digit. For "25%" that is the "%" with the end
    // right after it, a share of 25; "25%x" is no share and does not end at p either, so it is
    // refused, as is "101%" for its size.
    bool share = p[0] == '%' && p[1] == '\0';
    if ((*p != '\0' && !share) || (share && number > 100)) {
        return false;
    }
    // The limit is written only once the whole value is accepted, and a later --max-delete
    // replaces an earlier one. spelled points into the operator's word, so that word has to
    // outlive the options.
    limit = DeleteLimit{true, share, number, value};
    return true;
}

// What each option does, given the name it was spelled with and its value
// (null when it takes none, or none could be found).

void setHelp(Options& options, const OptionName&, const char*) {
    // Only noted, and parsing goes on: main looks at status before help, so "--help" followed by
    // an unknown option still ends as a mistake.
    options.help = true;
}

void setVersion(Options& options, const OptionName&, const char*) {
    options.version = true;
}

void setPlain(Options& options, const OptionName&, const char*) {
    options.plain = true;
}

void setQuiet(Options& options, const OptionName&, const char*) {
    options.quiet = true;
}

void setStrict(Options& options, const OptionName&, const char*) {
    options.strict = true;
}

void setWait(Options& options, const OptionName& name, const char* value) {
    int seconds = waitSeconds(value);
    // 0 is a valid wait, so only a negative result marks a mistake, and waitSeconds in the options
    // keeps its old value then.
    if (seconds < 0) {
        fail(options, OptionStatus::badSeconds, name);
    } else {
        options.waitSeconds = seconds;
    }
}

void setDeleteLimit(Options& options, const OptionName& name, const char* value) {
    if (!deleteLimit(value, options.deleteLimit)) {
        fail(options, OptionStatus::badLimit, name);
    }
}

void setDirectory(Options& options, const OptionName& name, const char* value) {
    // Null means that no word was left to take; the empty text comes from "--directory=" or an
    // empty word after -C. Both must be refused before the second-directory test, so that
    // directory is either null or a real name.
    if (value == nullptr || value[0] == '\0') {
        fail(options, OptionStatus::missingDirectory, name);
    } else if (options.directory != nullptr) {
        fail(options, OptionStatus::directoryTwice, name);
    } else {
        options.directory = value;
    }
}

// A mode may be given again, but not beside another one; -n and --undo
// together are the dry run of an undo.
void chooseMode(Options& options, RunMode mode, const OptionName& name) {
    // Compares against the mode reached so far, in both directions, so "-n --undo" and "--undo -n"
    // end alike.
    bool undoAndDryRun = (options.mode == RunMode::dryRun && mode == RunMode::undo) ||
                         (options.mode == RunMode::undo && mode == RunMode::dryRun);
    // Asks for the option and not for the mode, because mode already holds purge when nothing has
    // been chosen. Without this the first mode option would conflict with the default.
    if (!given(options.modeOption)) {
        options.mode = mode;
        options.modeOption = name;
    } else if (options.mode == RunMode::undoDryRun &&
               (mode == RunMode::undo || mode == RunMode::dryRun)) {
        // given again
    } else if (undoAndDryRun) {
        // modeOption keeps the first of the two spellings. After "--undo -n", a "--check" is
        // therefore reported as excluding "--undo".
        options.mode = RunMode::undoDryRun;
    } else if (options.mode != mode) {
        // Saved before fail() so that the message can name both options in the order they were
        // given. The same mode given again reaches none of the branches and changes nothing.
        options.earlierMode = options.modeOption;
        fail(options, OptionStatus::modesConflict, name);
    }
}

void chooseDryRun(Options& options, const OptionName& name, const char*) {
    chooseMode(options, RunMode::dryRun, name);
}

void chooseCheck(Options& options, const OptionName& name, const char*) {
    chooseMode(options, RunMode::check, name);
}

void chooseFixCounters(Options& options, const OptionName& name, const char*) {
    chooseMode(options, RunMode::fixCounters, name);
}

void chooseUndo(Options& options, const OptionName& name, const char*) {
    chooseMode(options, RunMode::undo, name);
    // After a conflict the undo was not chosen, so its spelling is not kept. It is held apart from
    // modeOption because in "-n --undo 30" that one names -n, while the complaint about 30 must
    // name --undo.
    if (options.status == OptionStatus::ok) {
        options.undoOption = name;
    }
}

// Whether an option takes a value, and from where.
enum class Takes : unsigned char {
    nothing,     // "--check=x" is a mistake
    joinedValue, // after "=" alone: "--wait 30" would take a day count for it
    value        // after "=", or the rest of a short group, or else the next word
};

// The modes that an option acts in, one bit for each.
using RunModes = unsigned;

// The enumerator's value is the bit's position: purge is 0 and gives 1, dryRun is 1 and gives 2,
// so purgeModes is 3. The number of modes must stay within the bits of an unsigned.
constexpr RunModes modeBit(RunMode mode) {
    return 1U << static_cast<unsigned>(mode);
}

// Has every bit set, so a row that leaves modes at its default also acts in a mode added later.
constexpr RunModes everyMode = ~0U;
constexpr RunModes purgeModes = modeBit(RunMode::purge) | modeBit(RunMode::dryRun);

// A dozen rows, their fields in the order that a row reads in.
struct OptionRow {    // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name; // the long option, after "--"
    char letter;      // the short option, '\0' for none
    Takes takes;
    // Called as soon as the option is met, in command line order, before the final mode is known.
    // It must therefore not decide anything by the mode, except in chooseMode, which settles the
    // mode itself.
    void (*carryOut)(Options& options, const OptionName& name, const char* value);
    // The modes the option acts in. Given with another, it is taken and set
    // aside, so that the run sees no trace of it.
    RunModes modes = everyMode;
    // Undoes what carryOut stored, and is called only when modes lacks the final mode. A row that
    // narrows modes needs one, or its setting would stay in the options.
    void (*setAside)(Options& options) = nullptr;
};

// Restores the default, with given false. A malformed value is still a mistake in any mode, since
// setDeleteLimit has judged it by then.
void setAsideDeleteLimit(Options& options) {
    options.deleteLimit = DeleteLimit{};
}

// Every option of lotager's, once.
constexpr OptionRow optionTable[] = {
    {"help", 'h', Takes::nothing, setHelp},
    {"version", 'V', Takes::nothing, setVersion},
    {"dry-run", 'n', Takes::nothing, chooseDryRun},
    {"check", '\0', Takes::nothing, chooseCheck},
    {"fix-counters", '\0', Takes::nothing, chooseFixCounters},
    {"undo", '\0', Takes::nothing, chooseUndo},
    {"directory", 'C', Takes::value, setDirectory},
    {"plain", '\0', Takes::nothing, setPlain},
    {"quiet", 'q', Takes::nothing, setQuiet},
    {"strict", '\0', Takes::nothing, setStrict},
    {"wait", '\0', Takes::joinedValue, setWait},
    {"max-delete", '\0', Takes::joinedValue, setDeleteLimit, purgeModes, setAsideDeleteLimit},
};

const OptionRow* shortOption(char letter) {
    for (const OptionRow& row : optionTable) {
        // Long-only rows carry '\0' as their letter, which must not count as a match.
        if (row.letter != '\0' && row.letter == letter) {
            return &row;
        }
    }
    return nullptr;
}

// Long option names are matched exactly: no abbreviation, so that no
// prefix can ever stand for a mode that writes.
const OptionRow* longOption(const char* name, std::size_t length) {
    for (const OptionRow& row : optionTable) {
        // The name may be followed by "=value" and not by '\0', so the length is compared first
        // and then only that many characters. "--dry" fails on its length, 3 against 7.
        if (std::strlen(row.name) == length && std::strncmp(row.name, name, length) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// "--name" or "--name=value". Returns how many of the following words it
// took as its value.
int takeLongOption(Options& options, const char* word, const char* next) {
    const char* name = word + 2;
    const char* equals = std::strchr(name, '=');
    std::size_t nameLength =
        equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    const OptionRow* row = longOption(name, nameLength);
    // The 2 counts the leading dashes: for "--wait=60" nameLength is 4 and the spelling is 6 bytes
    // long, so messages show '--wait' without the value.
    OptionName spelled{'\0', word, nameLength + 2};
    if (row == nullptr) {
        fail(options, OptionStatus::unknownOption, OptionName{'\0', word, std::strlen(word)});
        return 0;
    }
    // "--directory=" gives an empty text here, not null, so it is refused as a missing directory
    // instead of taking the next word.
    const char* joined = equals != nullptr ? equals + 1 : nullptr;
    switch (row->takes) {
    case Takes::nothing:
        if (joined != nullptr) {
            fail(options, OptionStatus::unexpectedValue, spelled);
        } else {
            row->carryOut(options, spelled, nullptr);
        }
        return 0;
    case Takes::joinedValue:
        row->carryOut(options, spelled, joined);
        return 0;
    case Takes::value:
        if (joined != nullptr) {
            row->carryOut(options, spelled, joined);
            return 0;
        }
        // The next word is taken unseen, even if it looks like an option: "--directory -n" names
        // the directory "-n". With no word left, null is passed on and setDirectory reports it.
        row->carryOut(options, spelled, next);
        return next != nullptr ? 1 : 0;
    }
    return 0;
}

// "-x", or a group such as "-nC DIR" or "-nCDIR": an option with a value
// takes the rest of the group, or else (unless its value must be joined)
// the next word. Returns how many of the following words it took.
int takeShortOptions(Options& options, const char* word, const char* next) {
    for (const char* p = word + 1; *p != '\0'; ++p) {
        // Only the first letter of the group was checked by isOption, so the "5" in "-n5" arrives
        // here and is reported as an unknown option.
        const OptionRow* row = shortOption(*p);
        OptionName spelled{*p, nullptr, 0};
        if (row == nullptr) {
            fail(options, OptionStatus::unknownOption, spelled);
            return 0;
        }
        // Null at the end of the group, which is what sends "-C DIR" to the next word. In "-Cn"
        // the rest is "n", a directory and not the option -n.
        const char* rest = p[1] != '\0' ? p + 1 : nullptr;
        switch (row->takes) {
        case Takes::nothing:
            row->carryOut(options, spelled, nullptr);
            if (options.status != OptionStatus::ok) {
                return 0;
            }
            // Goes on with the next letter of the group: in "-nC DIR", n chooses the dry run, then
            // C takes DIR and 1 is returned.
            continue;
        case Takes::joinedValue:
            row->carryOut(options, spelled, rest);
            return 0;
        case Takes::value:
            if (rest != nullptr) {
                row->carryOut(options, spelled, rest);
                return 0;
            }
            row->carryOut(options, spelled, next);
            return next != nullptr ? 1 : 0;
        }
    }
    return 0;
}

constexpr std::size_t shownNameBytes = 48;

// The operator's spelling of an option, quoted; control characters as \xHH.
void putName(TextOut& text, const OptionName& name) {
    put(text, "'");
    if (name.letter != '\0') {
        const char shortName[2] = {'-', name.letter};
        put(text, shortName, sizeof shortName);
    } else {
        // The cut keeps a very long unknown word from crowding the rest of the message out of the
        // fixed buffer. It counts bytes of the operator's text, not the characters shown for them.
        std::size_t length = name.length < shownNameBytes ? name.length : shownNameBytes;
        for (std::size_t i = 0; i < length; ++i) {
            ShownByte shown;
            put(text, shown, showByte(static_cast<unsigned char>(name.text[i]), shown));
        }
        if (length < name.length) {
            put(text, "...");
        }
    }
    put(text, "'");
}

} // namespace

Options parseOptions(int count, char** words) {
    Options options;
    int kept = 0;
    bool ended = false;
    for (int i = 0; i < count && options.status == OptionStatus::ok; ++i) {
        char* word = words[i];
        // Only the first "--" is dropped. In "-- -n --" both later words are kept as arguments,
        // because ended is already true.
        if (!ended && std::strcmp(word, "--") == 0) {
            ended = true;
            continue;
        }
        if (ended || !isOption(word)) {
            // kept never exceeds i, so no unread word is overwritten. "-n 30 SOLD" moves "30" to
            // the front and "SOLD" behind it, and argumentCount becomes 2. Options already stored
            // stay valid, as they point to the texts and not to these slots.
            words[kept++] = word;
            continue;
        }
        const char* next = i + 1 < count ? words[i + 1] : nullptr;
        // Skips a word taken as a value, which would otherwise be read again as an argument or
        // option.
        i += word[1] == '-' ? takeLongOption(options, word, next)
                            : takeShortOptions(options, word, next);
    }
    options.arguments = words;
    options.argumentCount = kept;
    // The mode is known once every option is in: those for other modes go.
    for (const OptionRow& row : optionTable) {
        // With "--max-delete=5 --check" the row's modes, 3, share no bit with check's, 4, so the
        // limit is dropped, whichever of the two came first.
        if ((row.modes & modeBit(options.mode)) == 0 && row.setAside != nullptr) {
            row.setAside(options);
        }
    }
    bool undoing = options.mode == RunMode::undo || options.mode == RunMode::undoDryRun;
    // Can only be judged here, since arguments may stand before --undo. The test of status keeps
    // an earlier mistake from being replaced.
    if (options.status == OptionStatus::ok && undoing && kept > 0) {
        fail(options, OptionStatus::undoArguments, options.undoOption);
    }
    return options;
}

// For ok the text is empty and the length 0. Each other status relies on the culprit that fail()
// stored with it, and modesConflict on earlierMode too.
std::size_t optionErrorText(const Options& options, char (&out)[optionErrorTextSize]) {
    TextOut text{out, sizeof out};
    switch (options.status) {
    case OptionStatus::ok:
        break;
    case OptionStatus::unknownOption:
        put(text, "lotager: unknown option ");
        putName(text, options.culprit);
        break;
    case OptionStatus::missingDirectory:
        put(text, "lotager: option ");
        putName(text, options.culprit);
        put(text, " needs a directory");
        break;
    case OptionStatus::unexpectedValue:
        put(text, "lotager: option ");
        putName(text, options.culprit);
        put(text, " takes no value");
        break;
    case OptionStatus::modesConflict:
        put(text, "lotager: options ");
        putName(text, options.earlierMode);
        put(text, " and ");
        putName(text, options.culprit);
        put(text, " exclude each other");
        break;
    case OptionStatus::directoryTwice:
        put(text, "lotager: option ");
        putName(text, options.culprit);
        put(text, " gives a second directory");
        break;
    case OptionStatus::badSeconds:
        // The message spells the limit out as text, so changing the constant alone stops the build
        // here until the wording follows.
        static_assert(maxWaitSeconds == 86400, "the text names the longest wait");
        put(text, "lotager: option ");
        putName(text, options.culprit);
        put(text, " needs a number of seconds from 0 to 86400, as in --wait=60");
        break;
    case OptionStatus::badLimit:
        static_assert(maxDeleteItems == 2147483647, "the text names the largest count");
        put(text, "lotager: option ");
        putName(text, options.culprit);
        put(text, " needs a number of items from 0 to 2147483647 or a share from 0% to 100%,"
                  " as in --max-delete=500 or --max-delete=25%");
        break;
    case OptionStatus::undoArguments:
        put(text, "lotager: option ");
        putName(text, options.culprit);
        put(text, " takes no DAYS or keywords: it undoes the run that its receipt names");
        break;
    }
    if (options.status != OptionStatus::ok) {
        put(text, "\nTry 'lotager --help'.\n");
    }
    // Ends the text for callers that measure it with strlen, as main does; the returned length
    // leaves this terminator out.
    out[text.used] = '\0';
    return text.used;
}

// The limits, option names and short letters are written out by hand, so a change to optionTable
// or maxWaitSeconds has to be carried over here.
const char helpText[] =
    "Usage: lotager [OPTION]... DAYS [PACK] [SOLD]\n"
    "Removes the items older than DAYS days from every catalog of the Warelot store\n"
    "in the current directory, keeps the old version of each catalog that lost\n"
    "items as its backup (NAME.bak), lowers the store's counters by what it\n"
    "removed and shows a report with a line per catalog.\n"
    "\n"
    "Arguments, in any order:\n"
    "  DAYS    an argument's leading decimal number, cut to 16 bits (65535 is -1,\n"
    "          12abc is 12); the last argument with a number other than 0 wins\n"
    "  PACK    remove only the items marked for packing\n"
    "  SOLD    remove only the items marked sold; with PACK, those with either mark\n"
    "The keywords are compared without regard to case. With PACK or SOLD and no\n"
    "day count (or 0) the marked items go whatever their age; a day count below 0\n"
    "removes nothing. Items marked permanent are never removed. Without arguments\n"
    "lotager shows its usage and ends with status 1.\n"
    "An argument that is not read as written gets a warning on standard error: a\n"
    "number with more after it (3O is 3) or beyond -32768..32767 (65566 is 30), a\n"
    "word that is neither a number nor a keyword (thirty is 0), a day count that a\n"
    "later one replaces. Plain numbers (digits with a sign or none), PACK, SOLD\n"
    "and 0 get none; with --strict the others are an error.\n"
    "\n"
    "Options:\n"
    "  -n, --dry-run            show what the run would do, and change nothing\n"
    "      --check              report what the catalogs hold and check the\n"
    "                           header's counters against it; change nothing\n"
    "      --fix-counters       set the header's counters to what the catalogs hold\n"
    "      --undo               put back what the last purge removed, as its receipt\n"
    "                           (lotager.rcp) names it; with -n, show what would\n"
    "                           come back and change nothing\n"
    "  -C DIR, --directory=DIR  work in DIR as if started there; diagnostics name\n"
    "                           the store's files DIR/NAME\n"
    "      --plain              write the report to standard error as plain text,\n"
    "                           even on a terminal\n"
    "  -q, --quiet              draw nothing; a complete run writes only warnings,\n"
    "                           one that fails what --plain writes, at its end\n"
    "      --strict             a misread argument is an error: status 2, nothing\n"
    "                           read or written\n"
    "      --wait=SECONDS       wait up to SECONDS (0 to 86400) for another run to\n"
    "                           give the store up, instead of ending at once\n"
    "      --max-delete=N       remove nothing and end with status 1 when the run\n"
    "                           would remove more than N items (N%: that share of\n"
    "                           the store's records, rounded down); with -n, the\n"
    "                           same status and message after the report\n"
    "  -h, --help               show this help and end\n"
    "  -V, --version            show the version and end\n"
    "\n"
    "An argument that starts with \"-\" or \"--\" and a letter is an option, anywhere\n"
    "on the line; every other one is an argument as above, so -5 is a day count.\n"
    "Short options may be grouped (-nC DIR). \"--\" ends the options: whatever\n"
    "follows it is an argument.\n"
    "\n"
    "Exit status: 0 after a complete run, 1 when the run ends early, 2 for a wrong\n"
    "option or, with --strict, a misread argument.\n"
    "\n"
    "Full documentation: man lotager\n";

// main prints this right after the version's own line feed, so it starts without one and has to
// end with one.
const char copyrightText[] = "Copyright (c) 2026, The lotager authors\n"
                             "License BSD-2-Clause <https://spdx.org/licenses/BSD-2-Clause.html>.\n"
                             "This is free software: you are free to change and redistribute it.\n"
                             "There is NO WARRANTY, to the extent permitted by law.\n";
