// SPDX-License-Identifier: MIT
// printf-style formatting into a std::string through vsnprintf.
#include "platform/format.h"

#include <cstdio>

namespace pellmere::platform {

std::string FormatV(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf uses up `args`, so a second pass needs its own copy.
    va_copy(again, args);
    // Most texts (a counter, a log line) fit on the stack; a longer one is formatted again.
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    // A length of 512 already takes the second pass, as the terminator needs a byte too; an error
    // gives an empty text.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return text;
}

std::string PrintableBytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        // Without the cast, 0x80 would be negative where char is signed, and the shift would index
        // before the table.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            text.push_back(c);
        } else {
            text.append("\\x");
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0x0F]);
        }
    }
    return text;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

}  // namespace pellmere::platform
