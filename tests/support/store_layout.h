// The store's files as the tests write and read them: the layout of the
// header "warelot.dat" and of an item record of a catalog, stated here once
// for every test, apart from the program's own statement of it, so that a
// change to either shows. The tool that makes sample stores (tools/mkstore)
// and the purge's fuzz target read the offsets from here too: the standard
// library only, and the constants need no linking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace layout {

// An item record: 16-bit little-endian words at these offsets, every other
// byte the store's own.
inline constexpr std::size_t recordSize = 304;
inline constexpr std::size_t month = 0;
inline constexpr std::size_t day = 2;
inline constexpr std::size_t year = 4; // years since 1900
inline constexpr std::size_t pack = 282;
inline constexpr std::size_t sold = 284;
inline constexpr std::size_t permanent = 286;

// The header: three 16-bit counters, every other byte the store's own.
inline constexpr std::size_t headerSize = 94;
inline constexpr std::size_t itemCount = 2;
inline constexpr std::size_t soldCount = 4;
inline constexpr std::size_t packCount = 6;
inline constexpr std::size_t countersEnd = 8; // the first byte after them

} // namespace layout

// The receipt of a run, "lotager.rcp": a head of 128 bytes (the run's
// moment and arguments among them), 29 entries of 48 bytes (a catalog's
// name in 16, then the size and digest of the version it started from and
// of the one it wrote, 8 bytes each), an 8-byte checksum.
namespace receiptLayout {
inline constexpr std::size_t size = 1528;
inline constexpr std::size_t entries = 128;
inline constexpr std::size_t entrySize = 48;
inline constexpr std::size_t state = 11; // a byte: 1 under way, 2 complete, 3 ended early
inline constexpr char inProgress = 1;
inline constexpr std::size_t count = 12; // a 16-bit count of entries
} // namespace receiptLayout

bool isReceiptName(const std::string& name); // "lotager.rcp" in any case
// The catalogs a receipt names, and their versions: its entries' bytes.
std::string receiptCatalogs(const std::string& receipt);
// The catalog files a receipt names, in its order.
std::vector<std::string> receiptFiles(const std::string& receipt);

// The 16-bit little-endian word at the offset (std::out_of_range where the
// bytes end first: a test that reads past them fails).
std::int16_t word16(const std::string& bytes, std::size_t offset);
void putWord16(std::string& bytes, std::size_t offset, int value);

// An item record's words; the rest of its bytes are the fill byte, which the
// program must pass through.
struct Item {
    int month = 1;
    int day = 1;
    int year = 93; // years since 1900
    int pack = 0;
    int sold = 0;
    int permanent = 0;
    char fill = 'x';
};
std::string itemRecord(const Item& item);
std::string records(const std::vector<Item>& items); // a catalog's bytes

// An item dated the given number of days before today (local date).
Item itemDaysAgo(int daysAgo);
// The same with its fill byte and marks.
Item itemAged(int daysAgo, char fill, int pack = 0, int sold = 0, int permanent = 0);

// A header with the counters; its other bytes are the store's own.
std::string storeHeader(int itemCount, int soldCount, int packCount);

struct HeaderCounts {
    std::int16_t items = 0;
    std::int16_t sold = 0;
    std::int16_t pack = 0;
};
HeaderCounts headerCounts(const std::string& header);
// The header with the counters replaced and every other byte kept.
std::string withCounts(std::string header, int itemCount, int soldCount, int packCount);
// The counters in words, for a failure message.
std::string describeCounts(const std::string& header);
