// Text put together in a buffer of fixed size, for a diagnostic or a
// warning: what does not fit is dropped, and the buffer always holds a
// string.
#pragma once

#include "attributes.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

struct TextOut {
    char* out;
    std::size_t size; // of out, the string's end included
    std::size_t used = 0;
};

// Adds length bytes as they are.
inline void put(TextOut& text, const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length && text.used + 1 < text.size; ++i) {
        text.out[text.used++] = data[i];
    }
    text.out[text.used] = '\0';
}

inline void put(TextOut& text, const char* data) {
    put(text, data, std::strlen(data));
}

// Adds what printf would write.
LOTAGER_PRINTF(2, 3) inline void putFormatted(TextOut& text, const char* format, ...) {
    if (text.used + 1 >= text.size) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text.out + text.used, text.size - text.used, format, arguments);
    va_end(arguments);
    if (length < 0) {
        text.out[text.used] = '\0';
        return;
    }
    std::size_t added = static_cast<std::size_t>(length);
    text.used = text.used + added < text.size ? text.used + added : text.size - 1;
}
