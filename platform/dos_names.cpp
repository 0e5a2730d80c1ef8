// SPDX-License-Identifier: MIT
// DOS names: comparison ignoring case, wildcard matching and the split of a name.
#include "platform/dos_names.h"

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
