// The catalog list file "warelot.cat": one catalog a line, "name,title".
#pragma once

#include "store/files.h"

#include <cstddef>
#include <cstdint>

constexpr int catalogSlots = 30; // slot 0 is never used
constexpr int maxCatalogs = catalogSlots - 1;
constexpr std::size_t catalogNameSize = 9;   // 8 characters and the terminator
constexpr std::size_t catalogTitleSize = 35; // 34 characters and the terminator
constexpr std::size_t lineBufferSize = 256;  // a line is read 255 characters at most
constexpr const char* catalogListFileName = "warelot.cat";

struct CatalogTable {
    char name[catalogSlots][catalogNameSize] = {};
    char title[catalogSlots][catalogTitleSize] = {};
    std::int16_t count = 0;
};

enum class ListStatus { loaded, missing, malformed };

// Whether text is a DOS base name that stays inside the store's directory.
bool isCatalogName(const char* text, std::size_t length);

// Fills the table from the list file. Nothing is loaded unless the whole
// list is well formed.
ListStatus loadCatalogList(CatalogTable& table, FileStream& stream);
