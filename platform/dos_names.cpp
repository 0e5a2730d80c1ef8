// DOS names: case, case keys, wildcards and the split of a name.
#include "platform/dos_names.h"

#include <bit>
#include <cstring>

namespace pellmere::platform {
namespace {

// Plain glob over upper-cased texts, iterative with one backtrack point, so no pattern
// costs more than (pattern length x name length).
bool Glob(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == '?' || AsciiUpper(pattern[p]) == AsciiUpper(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

void MakeCaseKey(std::string_view name, CaseKey& key) {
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

// Plain loops here: find_first_of over a set of characters costs a library call per
// character, and these run for every line of a file list.
bool HasWildcard(std::string_view pattern) {
    for (char c : pattern)
        if (c == '*' || c == '?') return true;
    return false;
}

bool MatchesDosPattern(std::string_view pattern, std::string_view name) {
    if (Glob(pattern, name)) return true;
    // DOS reads "NAME.*" as "NAME with any extension, or none".
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos) {
        return Glob(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

void SplitDosName(std::string_view dosName, std::string_view& directory,
                  std::string_view& lastComponent) {
    std::size_t cut = dosName.size();
    while (cut > 0 && dosName[cut - 1] != '\\' && dosName[cut - 1] != '/') --cut;
    if (cut < 2 && dosName.size() >= 2 && dosName[1] == ':') cut = 2;
    directory = dosName.substr(0, cut);
    lastComponent = dosName.substr(cut);
}

}  // namespace pellmere::platform
