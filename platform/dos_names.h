// SPDX-License-Identifier: MIT
// DOS names as the board's programs compare them: ASCII case (DOS names ignore it), the
// case keys a listing orders its names by, DOS wildcards, and the split of a name into its
// directory part and last component.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pellmere::platform {

// ASCII only: a DOS name's other bytes have no case.
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline void MakeUpper(std::string& text) {
    for (char& c : text) c = AsciiUpper(c);
}
inline void MakeLower(std::string& text) {
    for (char& c : text) c = AsciiLower(c);
}
bool SameIgnoringCase(std::string_view a, std::string_view b);

inline bool IsDosSeparator(char c) {
    return c == '\\' || c == '/';
}
// Whether `name` begins with a drive letter and its colon ("C:").
inline bool HasDriveLetter(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The case key of a name: its first kCaseKeyBytes bytes in upper case, big-endian and
// padded with zeros, so that two keys order as the upper-case names do, and most names are
// told apart without a look at their bytes.
inline constexpr std::size_t kCaseKeyBytes = 16;
using CaseKey = std::uint64_t[2];
// Inline, as the helpers below: every look-up by name runs them.
inline void MakeCaseKey(std::string_view name, CaseKey& key) {
    unsigned char bytes[kCaseKeyBytes] = {};
    const std::size_t n = std::min(name.size(), kCaseKeyBytes);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(AsciiUpper(name[i]));
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t k = 0;
        std::memcpy(&k, bytes + 8 * half, sizeof k);
        // The first byte the most significant, so the numbers order as the bytes do.
        if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
        key[half] = k;
    }
}

// Orders two names as their upper-case spellings do (bytes unsigned, a prefix first),
// their first `known` bytes being known to be alike.
inline int CompareUpper(std::string_view a, std::string_view b, std::size_t known) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = known; i < n; ++i) {
        const auto x = static_cast<unsigned char>(AsciiUpper(a[i]));
        const auto y = static_cast<unsigned char>(AsciiUpper(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The order of two names, with their case keys, by upper-case spelling.
inline int CompareUpper(const CaseKey& keyA, std::string_view a, const CaseKey& keyB,
                        std::string_view b) {
    if (keyA[0] != keyB[0]) return keyA[0] < keyB[0] ? -1 : 1;
    if (keyA[1] != keyB[1]) return keyA[1] < keyB[1] ? -1 : 1;
    return CompareUpper(a, b, kCaseKeyBytes);
}

// Whether a name holds a DOS wildcard ("*" or "?"). A plain loop: find_first_of over a set
// of characters costs a library call per character, and this runs for every line of a file
// list.
inline bool HasWildcard(std::string_view pattern) {
    for (char c : pattern)
        if (c == '*' || c == '?') return true;
    return false;
}

// Whether a name matches a DOS wildcard pattern, ignoring case: "?" stands for any one
// character, "*" for any run of characters, and a pattern ending in ".*" also matches a
// name without a full stop (so "*.*" matches every name, as on DOS).
bool MatchesDosPattern(std::string_view pattern, std::string_view name);

// Splits a DOS name into its directory part (with its trailing separator or drive colon;
// empty for the current directory) and its last component.
void SplitDosName(std::string_view dosName, std::string_view& directory,
                  std::string_view& lastComponent);

}  // namespace pellmere::platform
