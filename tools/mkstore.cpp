// mkstore: writes a Warelot store (header, catalog list, catalog files) with
// made-up items, for tests and the benchmark. The same arguments always give
// the same bytes, except that the default date is today's.
//
// Items are dated uniformly over the given number of days back from the
// reference date (offset 0 is that date itself). Each of the three marks is
// set independently with its own share; a set mark holds one of several
// non-zero values. The header counters match the items written, wrapped to
// 16 bits.
#include "store_layout.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int maxCatalogs = 29;
constexpr long maxItems = 10000000;
constexpr long maxSpan = 100000;

struct Options {
    const char* dir = nullptr;
    long catalogs = 3;
    long items = 10;
    long span = 60;
    long todayYear = 0; // 0: take the local date now
    long todayMonth = 0;
    long todayDay = 0;
    long packShare = 10;
    long soldShare = 10;
    long permanentShare = 10;
    std::uint64_t seed = 1;
    bool upper = false;
    long trailing = 0;
};

struct Counters {
    long items = 0;
    long sold = 0;
    long pack = 0;
    long permanent = 0;
};

// splitmix64: small, fast, and the same on every platform.
struct Random {
    std::uint64_t state;
};

std::uint64_t nextRandom(Random& random) {
    random.state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = random.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

Random streamFor(std::uint64_t seed, std::uint64_t stream) {
    Random random{seed ^ (stream * 0xD1B54A32D192ED03ULL)};
    nextRandom(random);
    return random;
}

bool chance(Random& random, long percent) {
    return static_cast<long>(nextRandom(random) % 100U) < percent;
}

// Calendar: days since 1970-01-01 to and from a proleptic Gregorian date.
long daysFromCivil(long year, long month, long day) {
    year -= month <= 2 ? 1 : 0;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(long days, long& year, long& month, long& day) {
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long dayOfEra = days - era * 146097;
    const long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

long monthLength(long year, long month) {
    static const long lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

void putWord(unsigned char* at, long value) {
    const auto word = static_cast<std::uint16_t>(static_cast<unsigned long>(value) & 0xFFFFU);
    at[0] = static_cast<unsigned char>(word & 0xFFU);
    at[1] = static_cast<unsigned char>(word >> 8U);
}

// A set mark: mostly 1, sometimes a value whose low byte is 0 or whose sign
// bit is set, so that readers must test the whole word.
long markValue(Random& random) {
    static const long values[4] = {1, 0x0100, 0xFFFF, 0x8000};
    const std::uint64_t pick = nextRandom(random) % 8U;
    return pick < 4U ? 1 : values[pick - 4U];
}

// ---------------------------------------------------------------------------
// Output: one big buffer per file, written in large checked blocks.

constexpr int recordsPerBlock = 4096;
unsigned char block[layout::recordSize * recordsPerBlock];

struct Output {
    int fd;
    const char* path;
    std::size_t used;
};

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool fail(const char* what, const char* path) {
    std::fprintf(stderr, "mkstore: %s %s: %s\n", what, path, std::strerror(errno));
    return false;
}

bool openOutput(Output& out, const char* path) {
    out.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    out.path = path;
    out.used = 0;
    return out.fd >= 0 || fail("cannot create", path);
}

bool flushOutput(Output& out) {
    if (out.used > 0 && !writeAll(out.fd, block, out.used)) {
        return fail("cannot write", out.path);
    }
    out.used = 0;
    return true;
}

bool closeOutput(Output& out) {
    const bool flushed = flushOutput(out);
    const bool closed = close(out.fd) == 0;
    return flushed && (closed || fail("cannot close", out.path));
}

// Room for `size` more bytes in the block, flushing it first when full.
unsigned char* reserve(Output& out, std::size_t size) {
    if (out.used + size > sizeof block && !flushOutput(out)) {
        return nullptr;
    }
    unsigned char* at = block + out.used;
    out.used += size;
    return at;
}

bool writeFile(const char* path, const unsigned char* data, std::size_t size) {
    Output out{};
    if (!openOutput(out, path)) {
        return false;
    }
    const bool written = writeAll(out.fd, data, size) || fail("cannot write", path);
    return closeOutput(out) && written;
}

// ---------------------------------------------------------------------------
// The store.

const char* const subjects[] = {
    "Cars and Trucks",     "Computers, Printers", "Boats and Motors", "Furniture",
    "Musical Instruments", "Pets and Supplies",   "Real Estate",      "Sporting Goods",
    "Tools and Machinery", "Cameras, Optics",     "Antiques",         "Garden and Farm",
};
constexpr int subjectCount = static_cast<int>(sizeof subjects / sizeof subjects[0]);

void catalogName(char* name, std::size_t size, long index) {
    std::snprintf(name, size, "cat%02ld", index);
}

void fileName(char* path, std::size_t size, const Options& options, const char* base,
              const char* extension) {
    std::snprintf(path, size, "%s/%s.%s", options.dir, base, extension);
    if (options.upper) {
        for (char* c = path + std::strlen(options.dir) + 1; *c != '\0'; ++c) {
            if (*c >= 'a' && *c <= 'z') {
                *c = static_cast<char>(*c - 'a' + 'A');
            }
        }
    }
}

void fillText(Random& random, unsigned char* from, unsigned char* to) {
    while (from < to) {
        std::uint64_t bits = nextRandom(random);
        for (int i = 0; i < 8 && from < to; ++i) {
            // 95 printable characters, space to tilde.
            *from++ = static_cast<unsigned char>(32U + (((bits & 0xFFU) * 95U) >> 8U));
            bits >>= 8U;
        }
    }
}

void makeRecord(unsigned char* record, Random& random, const Options& options, long today,
                const char* name, long index, Counters& counters) {
    fillText(random, record + layout::year + 2, record + layout::pack);
    fillText(random, record + layout::permanent + 2, record + layout::recordSize);
    // The item's own tag at the start of its data, so that a record can be
    // recognised after a rewrite.
    char tag[64];
    const int tagLength = std::snprintf(tag, sizeof tag, "%s#%07ld ", name, index);
    std::memcpy(record + layout::year + 2, tag, static_cast<std::size_t>(tagLength));

    const long back =
        static_cast<long>(nextRandom(random) % static_cast<std::uint64_t>(options.span));
    long year = 0;
    long month = 0;
    long day = 0;
    civilFromDays(today - back, year, month, day);
    putWord(record + layout::month, month);
    putWord(record + layout::day, day);
    putWord(record + layout::year, year - 1900);

    const bool pack = chance(random, options.packShare);
    const bool sold = chance(random, options.soldShare);
    const bool permanent = chance(random, options.permanentShare);
    putWord(record + layout::pack, pack ? markValue(random) : 0);
    putWord(record + layout::sold, sold ? markValue(random) : 0);
    putWord(record + layout::permanent, permanent ? markValue(random) : 0);
    counters.items += 1;
    counters.pack += pack ? 1 : 0;
    counters.sold += sold ? 1 : 0;
    counters.permanent += permanent ? 1 : 0;
}

bool writeCatalog(const Options& options, long index, long today, Counters& counters) {
    char name[32];
    catalogName(name, sizeof name, index);
    char path[4096];
    fileName(path, sizeof path, options, name, "cat");
    Output out{};
    if (!openOutput(out, path)) {
        return false;
    }
    Random random = streamFor(options.seed, static_cast<std::uint64_t>(index));
    bool ok = true;
    for (long i = 1; i <= options.items && ok; ++i) {
        unsigned char* record = reserve(out, layout::recordSize);
        ok = record != nullptr;
        if (ok) {
            makeRecord(record, random, options, today, name, i, counters);
        }
    }
    if (ok && options.trailing > 0) {
        unsigned char* junk = reserve(out, static_cast<std::size_t>(options.trailing));
        ok = junk != nullptr;
        for (long i = 0; ok && i < options.trailing; ++i) {
            junk[i] = static_cast<unsigned char>(nextRandom(random) & 0xFFU);
        }
    }
    return closeOutput(out) && ok;
}

bool writeCatalogList(const Options& options) {
    static char text[maxCatalogs * 64];
    std::size_t used = 0;
    for (long i = 1; i <= options.catalogs; ++i) {
        const char* subject = subjects[(i - 1) % subjectCount];
        const int length = std::snprintf(text + used, sizeof text - used,
                                         "cat%02ld,Catalog %02ld %s\r\n", i, i, subject);
        used += static_cast<std::size_t>(length);
    }
    char path[4096];
    fileName(path, sizeof path, options, "warelot", "cat");
    return writeFile(path, reinterpret_cast<const unsigned char*>(text), used);
}

bool writeHeader(const Options& options, const Counters& counters) {
    unsigned char header[layout::headerSize];
    Random random = streamFor(options.seed, 0xFFFFU);
    for (unsigned char& byte : header) {
        const auto value = static_cast<unsigned char>(nextRandom(random) & 0xFFU);
        byte = value == 0 ? 0xA5 : value;
    }
    putWord(header + layout::itemCount, counters.items);
    putWord(header + layout::soldCount, counters.sold);
    putWord(header + layout::packCount, counters.pack);
    char path[4096];
    fileName(path, sizeof path, options, "warelot", "dat");
    return writeFile(path, header, sizeof header);
}

// Creates the directory and any missing parents.
bool makeDirectory(const char* dir) {
    char path[4096];
    const std::size_t length = std::strlen(dir);
    if (length == 0 || length >= sizeof path) {
        std::fprintf(stderr, "mkstore: bad directory name\n");
        return false;
    }
    std::memcpy(path, dir, length + 1);
    for (std::size_t i = 1; i <= length; ++i) {
        if (path[i] != '/' && path[i] != '\0') {
            continue;
        }
        const char kept = path[i];
        path[i] = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST) {
            return fail("cannot create directory", path);
        }
        path[i] = kept;
    }
    struct stat info {};
    if (stat(dir, &info) != 0) {
        return fail("cannot find directory", dir);
    }
    if (!S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "mkstore: %s is not a directory\n", dir);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Command line.

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: mkstore DIR [--catalogs N] [--items M] [--span DAYS]\n"
                 "               [--today YYYY-MM-DD] [--pack PCT] [--sold PCT]\n"
                 "               [--permanent PCT] [--seed S] [--upper] [--trailing BYTES]\n"
                 "  --catalogs N      catalogs cat01..catNN, 0 to 29 (default 3)\n"
                 "  --items M         items per catalog (default 10)\n"
                 "  --span DAYS       dates spread over DAYS days back from today, 1 or more\n"
                 "                    (default 60; 1 dates every item today)\n"
                 "  --today DATE      the reference date (default: the local date now)\n"
                 "  --pack PCT        percent of items with the pack mark (default 10)\n"
                 "  --sold PCT        percent of items with the sold mark (default 10)\n"
                 "  --permanent PCT   percent of items with the permanent mark (default 10)\n"
                 "  --seed S          seed of the generator (default 1)\n"
                 "  --upper           upper-case file names (WARELOT.DAT, CAT01.CAT, ...)\n"
                 "  --trailing BYTES  junk bytes after the last record, 0 to 303 (default 0)\n");
}

bool parseLong(const char* text, long low, long high, long& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

bool parseSeed(const char* text, std::uint64_t& seed) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    seed = parsed;
    return true;
}

bool parseDate(const char* text, Options& options) {
    int year = 0;
    int month = 0;
    int day = 0;
    int length = 0;
    if (text == nullptr || std::sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &length) != 3 ||
        text[length] != '\0' || year < 1 || month < 1 || month > 12 || day < 1 ||
        day > monthLength(year, month)) {
        return false;
    }
    options.todayYear = year;
    options.todayMonth = month;
    options.todayDay = day;
    return true;
}

bool badValue(const char* option, const char* value) {
    std::fprintf(stderr, "mkstore: bad value for %s: %s\n", option, value ? value : "(none)");
    return false;
}

bool parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        bool takesValue = true;
        if (std::strcmp(arg, "--catalogs") == 0) {
            ok = parseLong(value, 0, maxCatalogs, options.catalogs);
        } else if (std::strcmp(arg, "--items") == 0) {
            ok = parseLong(value, 0, maxItems, options.items);
        } else if (std::strcmp(arg, "--span") == 0) {
            ok = parseLong(value, 1, maxSpan, options.span);
        } else if (std::strcmp(arg, "--today") == 0) {
            ok = parseDate(value, options);
        } else if (std::strcmp(arg, "--pack") == 0) {
            ok = parseLong(value, 0, 100, options.packShare);
        } else if (std::strcmp(arg, "--sold") == 0) {
            ok = parseLong(value, 0, 100, options.soldShare);
        } else if (std::strcmp(arg, "--permanent") == 0) {
            ok = parseLong(value, 0, 100, options.permanentShare);
        } else if (std::strcmp(arg, "--seed") == 0) {
            ok = parseSeed(value, options.seed);
        } else if (std::strcmp(arg, "--trailing") == 0) {
            ok = parseLong(value, 0, static_cast<long>(layout::recordSize) - 1, options.trailing);
        } else if (std::strcmp(arg, "--upper") == 0) {
            options.upper = true;
            takesValue = false;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            std::fprintf(stderr, "mkstore: unknown option %s\n", arg);
            usage(stderr);
            return false;
        } else if (options.dir == nullptr) {
            options.dir = arg;
            takesValue = false;
        } else {
            std::fprintf(stderr, "mkstore: more than one directory given\n");
            return false;
        }
        if (!ok) {
            return badValue(arg, value);
        }
        if (takesValue) {
            ++i;
        }
    }
    if (options.dir == nullptr) {
        usage(stderr);
        return false;
    }
    return true;
}

bool todayNumber(const Options& options, long& today) {
    if (options.todayYear != 0) {
        today = daysFromCivil(options.todayYear, options.todayMonth, options.todayDay);
        return true;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        std::fprintf(stderr, "mkstore: cannot read the local date\n");
        return false;
    }
    today = daysFromCivil(local.tm_year + 1900L, local.tm_mon + 1L, local.tm_mday);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    Options options;
    long today = 0;
    if (!parseArguments(argc, argv, options) || !todayNumber(options, today) ||
        !makeDirectory(options.dir)) {
        return 1;
    }
    Counters counters;
    for (long i = 1; i <= options.catalogs; ++i) {
        if (!writeCatalog(options, i, today, counters)) {
            return 1;
        }
    }
    if (!writeCatalogList(options) || !writeHeader(options, counters)) {
        return 1;
    }
    std::printf("mkstore: %s: %ld catalogs, %ld items, %ld sold, %ld pack, %ld permanent\n",
                options.dir, options.catalogs, counters.items, counters.sold, counters.pack,
                counters.permanent);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
