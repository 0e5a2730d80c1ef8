// SPDX-License-Identifier: MIT
// DOS names: wildcards, the split of a name, and comparison ignoring ASCII case only.
#include "platform/dos_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellmere::platform {
namespace {

TEST(MatchesDosPattern, WildcardsAndCase) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    constexpr Case kCases[] = {
        {"FILE.ZIP", "file.zip", true},
        {"FILE.ZIP", "FILE.ZI", false},
        {"FILE.ZIP", "FILE.ZIPX", false},
        {"F?LE.ZIP", "fOle.zip", true},
        {"F?LE.ZIP", "FLE.ZIP", false},
        {"*.ZIP", "a.b.zip", true},
        {"*.ZIP", "ZIP", false},
        {"A*B*C", "AxxBxxBC", true},
        {"A*B*C", "AxxBxxBD", false},
        {"*.*", "README", true},
        {"*.*", "read.me", true},
        {"NAME.*", "name", true},
        {"NAME.*", "names", false},
        {"*", "", true},
        {"?", "", false},
        {"[A].ZIP", "[a].zip", true},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(MatchesDosPattern(c.pattern, c.name), c.matches)
            << c.pattern << " against " << c.name;
}

TEST(SplitDosName, DirectoryKeepsItsSeparatorOrDrive) {
    struct Case {
        const char* name;
        const char* directory;
        const char* last;
    };
    constexpr Case kCases[] = {
        {"FILE.ZIP", "", "FILE.ZIP"}, {"FILES\\AREA1\\A.ZIP", "FILES\\AREA1\\", "A.ZIP"},
        {"C:A.ZIP", "C:", "A.ZIP"},   {"C:\\A.ZIP", "C:\\", "A.ZIP"},
        {"DIR/SUB/", "DIR/SUB/", ""},
    };
    for (const Case& c : kCases) {
        std::string_view directory, last;
        SplitDosName(c.name, directory, last);
        EXPECT_EQ(directory, c.directory) << c.name;
        EXPECT_EQ(last, c.last) << c.name;
    }
}

// Only the 26 letters have a case: the bytes 0x40 and 0x60, 0x5B and 0x7B differ by the
// same bit as "A" and "a", and stay apart; bytes above 0x7F are left alone.
TEST(AsciiCase, OnlyLettersHaveACase) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
        int order;  // of CompareUpper: the upper-case spellings' order
    };
    constexpr Case kCases[] = {
        {"register.dat", "REGISTER.DAT", true, 0},
        {"A@", "a`", false, -1},
        {"[X]", "{x}", false, -1},
        {"\xE9T\xC9", "\xC9T\xE9", false, 1},
        {"ABC", "abcd", false, -1},
        {"z", "A", false, 1},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(SameIgnoringCase(c.a, c.b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(CompareUpper(c.a, c.b, 0), c.order) << c.a << " and " << c.b;
        CaseKey keyA, keyB;
        MakeCaseKey(c.a, keyA);
        MakeCaseKey(c.b, keyB);
        EXPECT_EQ(CompareUpper(keyA, c.a, keyB, c.b), c.order) << c.a << " and " << c.b;
    }
    std::string text = "Msg1.Dat[@]";
    MakeUpper(text);
    EXPECT_EQ(text, "MSG1.DAT[@]");
    MakeLower(text);
    EXPECT_EQ(text, "msg1.dat[@]");
}

}  // namespace
}  // namespace pellmere::platform
