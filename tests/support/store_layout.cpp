#include "store_layout.h"

#include <ctime>
#include <stdexcept>

std::int16_t word16(const std::string& bytes, std::size_t offset) {
    auto low = static_cast<unsigned char>(bytes.at(offset));
    auto high = static_cast<unsigned char>(bytes.at(offset + 1));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

void putWord16(std::string& bytes, std::size_t offset, int value) {
    auto bits = static_cast<std::uint16_t>(value);
    bytes.at(offset) = static_cast<char>(bits & 0xFF);
    bytes.at(offset + 1) = static_cast<char>(bits >> 8);
}

std::string itemRecord(const Item& item) {
    std::string bytes(layout::recordSize, item.fill);
    putWord16(bytes, layout::month, item.month);
    putWord16(bytes, layout::day, item.day);
    putWord16(bytes, layout::year, item.year);
    putWord16(bytes, layout::pack, item.pack);
    putWord16(bytes, layout::sold, item.sold);
    putWord16(bytes, layout::permanent, item.permanent);
    return bytes;
}

std::string records(const std::vector<Item>& items) {
    std::string bytes;
    bytes.reserve(items.size() * layout::recordSize);
    for (const Item& item : items) {
        bytes.append(itemRecord(item));
    }
    return bytes;
}

Item itemDaysAgo(int daysAgo) {
    std::time_t now = std::time(nullptr);
    std::tm date{};
    if (localtime_r(&now, &date) == nullptr) {
        throw std::runtime_error("localtime_r failed");
    }
    date.tm_mday -= daysAgo;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    if (std::mktime(&date) == -1) {
        throw std::runtime_error("mktime failed");
    }
    Item item;
    item.month = date.tm_mon + 1;
    item.day = date.tm_mday;
    item.year = date.tm_year;
    return item;
}

Item itemAged(int daysAgo, char fill, int pack, int sold, int permanent) {
    Item item = itemDaysAgo(daysAgo);
    item.fill = fill;
    item.pack = pack;
    item.sold = sold;
    item.permanent = permanent;
    return item;
}

std::string storeHeader(int itemCount, int soldCount, int packCount) {
    std::string bytes(layout::headerSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(0xA0 + i); // the store's own bytes
    }
    return withCounts(bytes, itemCount, soldCount, packCount);
}

HeaderCounts headerCounts(const std::string& header) {
    return {word16(header, layout::itemCount), word16(header, layout::soldCount),
            word16(header, layout::packCount)};
}

std::string withCounts(std::string header, int itemCount, int soldCount, int packCount) {
    putWord16(header, layout::itemCount, itemCount);
    putWord16(header, layout::soldCount, soldCount);
    putWord16(header, layout::packCount, packCount);
    return header;
}

std::string describeCounts(const std::string& header) {
    std::string text;
    if (header.size() < layout::countersEnd) {
        text.append("(").append(std::to_string(header.size())).append(" bytes)");
        return text;
    }
    HeaderCounts counts = headerCounts(header);
    text.append("items ").append(std::to_string(counts.items));
    text.append(", sold ").append(std::to_string(counts.sold));
    text.append(", pack ").append(std::to_string(counts.pack));
    return text;
}

bool isReceiptName(const std::string& name) {
    if (name.size() != 11) {
        return false;
    }
    const char* wanted = "lotager.rcp";
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != wanted[i]) {
            return false;
        }
    }
    return true;
}

std::string receiptCatalogs(const std::string& receipt) {
    if (receipt.size() != receiptLayout::size) {
        return "";
    }
    auto count =
        static_cast<std::size_t>(static_cast<std::uint16_t>(word16(receipt, receiptLayout::count)));
    return receipt.substr(receiptLayout::entries, count * receiptLayout::entrySize);
}

std::vector<std::string> receiptFiles(const std::string& receipt) {
    std::vector<std::string> files;
    std::string entries = receiptCatalogs(receipt);
    for (std::size_t at = 0; at + receiptLayout::entrySize <= entries.size();
         at += receiptLayout::entrySize) {
        std::string name = entries.substr(at, 16);
        files.push_back(name.substr(0, name.find('\0')));
    }
    return files;
}
