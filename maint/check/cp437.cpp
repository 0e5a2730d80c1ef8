// Code page 437 to UTF-8 through the C library's converter (iconv, glibc's IBM437 table).
#include "maint/check/cp437.h"

#include <iconv.h>

namespace pellmere::maint {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// One converter for the whole run; (iconv_t)-1 when the C library has no table for 437.
iconv_t Converter() {
    static const iconv_t converter = iconv_open("UTF-8", "IBM437");
    return converter;
}

}  // namespace

std::string Cp437ToUtf8(std::string_view bytes) {
    std::string out;
    const iconv_t converter = Converter();
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        // Without the table the report must still be valid UTF-8: ASCII stays, every other
        // byte becomes the replacement character.
        for (const char b : bytes) {
            if (static_cast<unsigned char>(b) < 0x80) {
                out += b;
            } else {
                out += kReplacement;
            }
        }
        return out;
    }
    // Every byte of code page 437 is one character of at most three UTF-8 bytes.
    out.resize(bytes.size() * 3);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    (void)iconv(converter, nullptr, nullptr, nullptr, nullptr);  // a fresh start
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1)) break;
        // No code point for this byte (the table covers all 256; this is for safety).
        const std::size_t at = static_cast<std::size_t>(to - out.data());
        out.replace(at, 3, kReplacement);
        to = out.data() + at + 3;
        outLeft -= 3;
        ++in;
        --inLeft;
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

}  // namespace pellmere::maint
