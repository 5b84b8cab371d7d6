// The screen's character set: single bytes of code page 437.
#pragma once

#include <cstddef>
#include <cstdint>

// Unicode code point of the byte's code page 437 glyph. Byte 0 shows as a
// blank; the control bytes show as the graphic characters of the code page.
std::uint32_t cp437CodePoint(unsigned char byte);

// Writes the glyph of byte to out and returns its length: UTF-8 when utf8 is
// set, otherwise the ASCII fallback (the byte itself for 32 to 126, '-' and
// '=' for the single and double rule, '?' for anything else).
std::size_t encodeGlyph(unsigned char byte, bool utf8, char (&out)[4]);
