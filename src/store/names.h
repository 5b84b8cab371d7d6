// Store file names are DOS names: compared without regard to ASCII case.
#pragma once

#include <cstddef>

inline char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalIgnoringCase(const char* a, const char* b) {
    for (std::size_t i = 0;; ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
        if (a[i] == '\0') {
            return true;
        }
    }
}
