// The run's screen: title block, day line, table heading and one report
// line per catalog.
#pragma once

#include "screen/console.h"

#include <cstddef>
#include <cstdint>

constexpr const char* revisionKeyword = "$Revision:   1.0  $";
constexpr std::size_t versionTextSize = 20;

// The run of the revision string from its first digit to its last.
void versionText(const char* revision, char (&version)[versionTextSize]);

void drawTitleBlock(Console& console, std::int16_t dayFigure, const char* version);

// kept and deleted are the catalog's own counts, wider than 16 bits.
void writeCatalogLine(Console& console, const char* title, std::int32_t kept, std::int32_t deleted);

// The message for a store without its header file.
void writeHeaderMissing(Console& console);
