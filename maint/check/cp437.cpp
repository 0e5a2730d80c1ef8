// SPDX-License-Identifier: MIT
// Code page 437 to UTF-8 through the C library's converter (iconv, glibc's IBM437 table),
// asked once for each of the 128 upper bytes; after that a conversion is a table look-up,
// which the check's threads may do at the same time.
#include "maint/check/cp437.h"

#include <iconv.h>

#include <array>
#include <mutex>

namespace pellmere::maint {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 of bytes 0x80-0xFF; the replacement character where the C library has no
// table for 437 or no code point for a byte, so that the report is still valid UTF-8.
const std::array<std::string, 128>& UpperHalf() {
    static std::array<std::string, 128> table;
    static std::once_flag made;
    std::call_once(made, [] {
        const iconv_t converter = iconv_open("UTF-8", "IBM437");
        for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
            std::string& out = table[byte - 0x80];
            out = kReplacement;
            if (converter == reinterpret_cast<iconv_t>(-1)) continue;
            char in[1] = {static_cast<char>(byte)};
            char utf8[8];
            char* from = in;
            char* to = utf8;
            std::size_t inLeft = 1, outLeft = sizeof utf8;
            (void)iconv(converter, nullptr, nullptr, nullptr, nullptr);
            if (iconv(converter, &from, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1) &&
                inLeft == 0)
                out.assign(utf8, static_cast<std::size_t>(to - utf8));
        }
        if (converter != reinterpret_cast<iconv_t>(-1)) iconv_close(converter);
    });
    return table;
}

}  // namespace

std::string Cp437ToUtf8(std::string_view bytes) {
    const std::array<std::string, 128>& upper = UpperHalf();
    std::string out;
    out.reserve(bytes.size());
    for (const char b : bytes) {
        const auto byte = static_cast<unsigned char>(b);
        if (byte < 0x80) {
            out += b;
        } else {
            out += upper[byte - 0x80];
        }
    }
    return out;
}

}  // namespace pellmere::maint
