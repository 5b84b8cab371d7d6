// Integers in the store's files: 16-bit, two's complement, low byte first.
#pragma once

#include <cstdint>

inline std::int16_t getInt16(const unsigned char* bytes) {
    auto value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    return static_cast<std::int16_t>(value);
}

inline void putInt16(unsigned char* bytes, std::int16_t value) {
    auto bits = static_cast<std::uint16_t>(value);
    bytes[0] = static_cast<unsigned char>(bits & 0xFF);
    bytes[1] = static_cast<unsigned char>(bits >> 8);
}
