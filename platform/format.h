// printf-style formatting into a string, exactly as C's vsnprintf formats (the file
// formats are given as C formats), never cut short. NUL bytes that "%c" produces are kept.
#pragma once

#include <cstdarg>
#include <string>

namespace pellmere::platform {

std::string FormatV(const char* format, va_list args);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pellmere::platform
