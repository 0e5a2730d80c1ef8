// SPDX-License-Identifier: MIT
// printf-style formatting into a string, exactly as C's vsnprintf formats (the file
// formats are given as C formats), never cut short. NUL bytes that "%c" produces are kept.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace pellmere::platform {

std::string FormatV(const char* format, va_list args);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes from a data file made safe to quote in a message on a terminal: printable ASCII
// (space to "~") stays as it is, every other byte (control codes, escape sequences, the
// DOS character set above 127) becomes "\xNN" with two upper-case hex digits. A
// backslash stays a backslash, so DOS paths read as the board writes them.
std::string PrintableBytes(std::string_view bytes);

}  // namespace pellmere::platform
