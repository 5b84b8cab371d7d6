// The names that Windows keeps for its devices, in every directory: a file
// name whose part before the first dot, less trailing blanks and without
// regard to case, is CON, PRN, AUX, NUL, COM0-9, LPT0-9 (with the digits ¹,
// ² and ³ too), CONIN$ or CONOUT$ opens the device, whatever the extension.
// The Windows file services refuse them for every name they are given, so
// that no store name ("con.cat", "aux.bak") reaches the console or a serial
// port. Elsewhere they are ordinary names.
#pragma once

#include "store/names.h"

#include <cstddef>
#include <cstring>

namespace devicenames {

// Whether the first length characters of text are the word, without regard
// to ASCII case.
inline bool isWord(const char* text, std::size_t length, const char* word) {
    if (std::strlen(word) != length) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (asciiLower(text[i]) != asciiLower(word[i])) {
            return false;
        }
    }
    return true;
}

// A port's number: a digit, or a superscript one, two or three in UTF-8.
inline bool isPortNumber(const char* text, std::size_t length) {
    if (length == 1) {
        return text[0] >= '0' && text[0] <= '9';
    }
    return length == 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
           (static_cast<unsigned char>(text[1]) == 0xB9 ||
            static_cast<unsigned char>(text[1]) == 0xB2 ||
            static_cast<unsigned char>(text[1]) == 0xB3);
}

} // namespace devicenames

inline bool isDeviceName(const char* name) {
    std::size_t length = std::strcspn(name, ".");
    while (length > 0 && name[length - 1] == ' ') {
        --length;
    }
    static const char* const devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* device : devices) {
        if (devicenames::isWord(name, length, device)) {
            return true;
        }
    }
    return length >= 4 &&
           (devicenames::isWord(name, 3, "com") || devicenames::isWord(name, 3, "lpt")) &&
           devicenames::isPortNumber(name + 3, length - 3);
}
