// SPDX-License-Identifier: MIT
// The four door file writers against the exact bytes door programs read.
#include "doorfile/writers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "door_fixture.h"

namespace pellmere::door {
namespace {

using testing::Caller;
using testing::Line;
using testing::LineCount;

using Change = std::function<void(Caller&)>;

// Fills the change slot of cases that vary the minutes argument alone. Every case needs a callable
// there, because calling an empty std::function throws.
void NoChange(Caller&) {}

// The year field goes in as it is packed: it counts from 1900 and wraps at 128, so 2026 is 126,
// 2028 is 0 and 2031 is 3. The numbers are captured by value because the lambda runs later, in the
// test loop, when this call has already returned.
Change LastCallDate(unsigned yearField, unsigned month, unsigned day) {
    return
        [=](Caller& c) { c.UserWord(user::kLastCallDate, MakePackedDate(yearField, month, day)); };
}
// Follows the same year rule as LastCallDate but fills the expiry word. 127, for 2027, is the last
// value before the field wraps to 0.
Change ExpiryDate(unsigned yearField, unsigned month, unsigned day) {
    return [=](Caller& c) { c.UserWord(user::kExpiryDate, MakePackedDate(yearField, month, day)); };
}
Change Flags(char sevenBit, char ansi) {
    return [=](Caller& c) {
        c.DoorByte(door_rec::kSevenBit, static_cast<std::uint8_t>(sevenBit));
        c.DoorByte(door_rec::kAnsiGraphics, static_cast<std::uint8_t>(ansi));
    };
}
// Port 0 stands for a local call, and the formats show it differently: "0" in the short DOOR.SYS,
// "COM0:" in the long one, "0" with two spaces in PCBOARD.SYS. CHAIN.TXT also replaces the rate
// with KB.
Change ComPort(std::uint16_t port) {
    return [=](Caller& c) { c.DoorWord(door_rec::kComPort, port); };
}
// The lambda keeps the pointer and not the text, so the argument has to outlive the change. The
// string literals in the cases do.
Change Name(const char* name) {
    return [=](Caller& c) { c.SetText(user::kUserName, name); };
}

// --- DOOR.SYS, short layout -------------------------------------------------------------

TEST(ShortDoorSys, WholeFile) {
    Caller c;
    EXPECT_EQ(ComposeShortDoorSys(c.records, 45), "JOHN SMITH\n2\n19200\n45\nG\nS\n");
}

TEST(ShortDoorSys, Lines) {
    struct Case {
        const char* name;
        Change change;
        std::uint16_t minutes;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        {"local call shows port 0", ComPort(0), 45, 2, "0"},
        {"the minutes value, not minutesLeft", NoChange, 180, 4, "180"},
        {"65535 minutes", NoChange, 65535, 4, "65535"},
        {"ANSI graphics gives G", Flags('N', 'Y'), 45, 5, "G"},
        {"no ANSI gives M", Flags('N', 'N'), 45, 5, "M"},
        {"lower-case y is not yes", Flags('N', 'y'), 45, 5, "M"},
        {"seven bits do not matter here", Flags('Y', 'Y'), 45, 5, "G"},
    };
    for (const Case& k : cases) {
        // A new caller for each case keeps one change from leaking into the next, so the order of
        // the table does not matter.
        Caller c;
        k.change(c);
        const std::string text = ComposeShortDoorSys(c.records, k.minutes);
        EXPECT_EQ(Line(text, k.line), k.expected) << k.name;
        // A door program finds values by their position, so no changed value may add or drop a
        // line.
        EXPECT_EQ(LineCount(text), 6) << k.name;
    }
}

// --- DOOR.SYS, long layout --------------------------------------------------------------

TEST(LongDoorSys, WholeFile) {
    Caller c;
    EXPECT_EQ(ComposeLongDoorSys(c.records, 45),
              "COM2:\n9600\n8\n3\n19200\nY\nY\nY\nN\nJOHN SMITH\nDENVER, CO\n\n\nOPENSESAME\n0\n"
              "17\n03/05/91\n2700\n45\nGR\n23\nN\n\n\n12/31/99\n999999999\nY\n16\n28\n2348\n"
              "9999\n");
}

TEST(LongDoorSys, Lines) {
    struct Case {
        const char* name;
        Change change;
        std::uint16_t minutes;
        int line;
        const char* expected;
    };
    // For the dates, a wrapped year field has 128 added back before the last two digits are taken:
    // 0 gives 128 and so 28, 3 gives 131 and so 31. A date of all zeros is exempt and stays
    // 00/00/00. For the seconds, 65535 * 60 = 3932100 does not fit in 16 bits.
    const Case cases[] = {
        {"local call", ComPort(0), 45, 1, "COM0:"},
        {"COM ports of 10 and more keep their digits", ComPort(12), 45, 1, "COM12:"},
        {"65535 minutes in seconds, 32 bits", NoChange, 65535, 18, "3932100"},
        {"65535 minutes", NoChange, 65535, 19, "65535"},
        {"last call in 1991", LastCallDate(91, 3, 5), 45, 17, "03/05/91"},
        {"last call in 1999", LastCallDate(99, 12, 31), 45, 17, "12/31/99"},
        {"last call in 2000 keeps two digits", LastCallDate(100, 1, 1), 45, 17, "01/01/00"},
        {"last call in 2026 keeps two digits", LastCallDate(126, 3, 5), 45, 17, "03/05/26"},
        {"empty date passed on as it is", LastCallDate(0, 0, 0), 45, 17, "00/00/00"},
        {"expiry in 2027", ExpiryDate(127, 6, 30), 45, 25, "06/30/27"},
        {"expiry in 1999", ExpiryDate(99, 1, 9), 45, 25, "01/09/99"},
        {"expiry in 2028: the year field wrapped to 0", ExpiryDate(0, 3, 15), 45, 25, "03/15/28"},
        {"last call in 2031", LastCallDate(3, 1, 10), 45, 17, "01/10/31"},
        {"seven bits: parity 7", Flags('Y', 'N'), 45, 3, "7"},
        {"seven bits win over ANSI", Flags('Y', 'Y'), 45, 20, "7E"},
        {"seven bits without ANSI", Flags('Y', 'N'), 45, 20, "7E"},
        {"eight bits: parity 8", Flags('N', 'Y'), 45, 3, "8"},
        {"ANSI", Flags('N', 'Y'), 45, 20, "GR"},
        {"no ANSI", Flags('N', 'N'), 45, 20, "NG"},
        {"lower-case flags are no", Flags('y', 'y'), 45, 20, "NG"},
        {"page bell byte unchanged", [](Caller& c) { c.DoorByte(door_rec::kPageBell, 'N'); }, 45, 8,
         "N"},
        {"expert mode", [](Caller& c) { c.records.user[user::kNoviceFlag] = 0; }, 45, 22, "Y"},
        {"novice mode", [](Caller& c) { c.records.user[user::kNoviceFlag] = 200; }, 45, 22, "N"},
        {"uploads pair wraps",
         [](Caller& c) {
             // The two words of the pair are added in 16 bits: 65535 + 2 = 65537, which leaves 1.
             c.PutPair(user::kUploadCount, 65535, 2);
             // Clearing the uploads of this call leaves the pair alone to decide the result.
             c.DoorWord(door_rec::kCallUploads, 0);
         },
         45, 28, "1"},
        {"downloads add the call's downloads in 16 bits",
         [](Caller& c) {
             // The sum has three terms, 65000 + 500 + 100 = 65600, and 65600 - 65536 leaves 64.
             c.PutPair(user::kDownloadCount, 65000, 500);
             c.DoorWord(door_rec::kCallDownloads, 100);
         },
         45, 29, "64"},
        {"download kilobytes",
         [](Caller& c) {
             // Small, different numbers show that both words and the call's own kilobytes are
             // counted: 1 + 2 + 3 = 6.
             c.PutPair(user::kDownloadKilobytes, 1, 2);
             c.DoorWord(door_rec::kCallDownloadKilobytes, 3);
         },
         45, 30, "6"},
        {"empty calling from", [](Caller& c) { c.SetText(user::kCallingFrom, ""); }, 45, 11, ""},
        {"empty password", [](Caller& c) { c.SetText(user::kPassword, ""); }, 45, 14, ""},
        {"node as a byte", [](Caller& c) { c.DoorByte(door_rec::kNodeNumber, 255); }, 45, 4, "255"},
    };
    for (const Case& k : cases) {
        Caller c;
        k.change(c);
        const std::string text = ComposeLongDoorSys(c.records, k.minutes);
        EXPECT_EQ(Line(text, k.line), k.expected) << k.name;
        // The empty password and empty calling-from cases rely on this too: an empty text must
        // still take up its line.
        EXPECT_EQ(LineCount(text), 31) << k.name;
    }
}

// --- PCBOARD.SYS ------------------------------------------------------------------------

std::string Bytes(const std::array<std::uint8_t, kPcboardSysSize>& record) {
    // The length is passed explicitly because the record holds zero bytes, and a string built from
    // the pointer alone would end at the first of them.
    return std::string(reinterpret_cast<const char*>(record.data()), record.size());
}

TEST(PcboardSys, WholeRecord) {
    Caller c;
    // Words are stored low byte first, so 9999, which is 0x270F, appears as 0f 27. Pieces that
    // contain a zero byte are built with an explicit length, as a plain literal would be cut
    // there. The adjacent fields have no separators, so one wrong width shifts everything behind
    // it.
    const std::string expected =
        std::string("-1") + " 0" + "-1" + " 0" + " " + " 0" + "Y" + "U" + "19200" + "09600" +
        "\xff\xff" + "JOHN           " + "OPENSESAME  " + std::string("\x2d\x00", 2) +  // 90 - 45
        std::string("\x07\x00", 2) + "21:07" + std::string("\x5a\x00", 2) +             // 90
        std::string("\x0f\x27", 2) +                                                    // 9999
        "           " + std::string(4, '\0') + "    " + "JOHN SMITH               " +
        std::string("\x2d\x00", 2) + "\x11" + "00:00" + " 0" + "-1" + std::string(4, '\0') + "2  ";
    // Checks the hand-built text first, so that a miscounted piece is reported as such and not as
    // a difference in the writer's record.
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(Bytes(ComposePcboardSys(c.records, 45)), expected);
}

TEST(PcboardSys, Fields) {
    // Offsets count from 0. The expected value is a std::string here, unlike in the line tests,
    // because several binary fields contain zero bytes.
    struct Case {
        const char* name;
        Change change;
        std::uint16_t minutes;
        std::size_t offset;
        std::string expected;
    };
    // Used time is the allowance minus the minutes left in the records, in 16 bits: 30 - 45 = -15,
    // stored as f1 ff. The minutes argument does not enter into it, so with 180 the field still
    // holds 90 - 45 = 45, while offset 109 changes to 180, or b4 00.
    const Case cases[] = {
        {"local call", ComPort(0), 45, 125, "0  "},
        {"COM12", ComPort(12), 45, 125, "12 "},
        {"port 100 fills the field", ComPort(100), 45, 125, "100"},
        {"port 65535: only the digits that fit", ComPort(65535), 45, 125, "655"},
        {"page bell off", [](Caller& c) { c.DoorByte(door_rec::kPageBell, 'N'); }, 45, 4, " 0"},
        {"error-corrected", [](Caller& c) { c.DoorByte(door_rec::kErrorCorrected, 'Y'); }, 45, 9,
         "-1"},
        {"seven bits give 7 whatever ANSI holds", Flags('Y', 'N'), 45, 11, "7"},
        {"seven bits with ANSI", Flags('Y', 'Y'), 45, 11, "7"},
        {"ANSI byte passed on", Flags('N', 'N'), 45, 11, "N"},
        {"odd ANSI byte passed on", Flags('N', 'x'), 45, 11, "x"},
        {"rates with five digits",
         [](Caller& c) {
             // The two rates sit side by side at offsets 13 and 18. 2400 is padded with a zero to
             // 02400, and 65535 fills its five places exactly.
             c.DoorWord(door_rec::kPortRate, 2400);
             c.DoorWord(door_rec::kBaudRate, 65535);
         },
         45, 13, "0240065535"},
        {"first name and full name", Name("JOHN SMITH"), 45, 25, "JOHN           "},
        {"full name filled with spaces", Name("JOHN SMITH"), 45, 84, "JOHN SMITH               "},
        {"leading spaces skipped for the first name", Name("   ANN LEE"), 45, 25,
         "ANN            "},
        {"leading spaces kept in the full name", Name("   ANN LEE"), 45, 84,
         "   ANN LEE               "},
        {"first word cut to 15", Name("MAXIMILIANUSBERGER X"), 45, 25, "MAXIMILIANUSBER"},
        {"one word", Name("SYSOP"), 45, 25, "SYSOP          "},
        {"no word at all", Name("    "), 45, 25, std::string(15, ' ')},
        {"empty name", Name(""), 45, 84, std::string(25, ' ')},
        {"only the first 24 characters count for the first name",
         [](Caller& c) {
             // 25 letters, no terminator in the field: the 25th byte is not part of the name.
             std::memcpy(c.records.user.data(), "ABCDEFGHIJKLMNOPQRSTUVWXY", 25);
             // The raw field and the decoded name are both set, with no space in either, so the
             // first name is ended by its own width, after the 15th letter, O.
             c.records.userName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
         },
         45, 25, "ABCDEFGHIJKLMNO"},
        {"a tab does not separate words", Name("AL\tBO CY"), 45, 25, "AL\tBO          "},
        {"password cut to 12", [](Caller& c) { c.records.password = "ABCDEFGHIJKLMNOP"; }, 45, 40,
         "ABCDEFGHIJKL"},
        {"used time wraps: 30 - 45", [](Caller& c) { c.UserWord(user::kTimeAllowance326, 30); }, 45,
         52, std::string("\xf1\xff", 2)},
        {"-d does not change the used time", NoChange, 180, 52, std::string("\x2d\x00", 2)},
        {"-d: minutes remaining", NoChange, 180, 109, std::string("\xb4\x00", 2)},
        {"offset 111 keeps 0x11", NoChange, 65535, 109, std::string("\xff\xff\x11", 3)},
        {"logon time", [](Caller& c) { c.UserWord(user::kLastCall, MakePackedTime(0, 5, 29)); }, 45,
         56, "00:05"},
        {"logon time 23:59",
         [](Caller& c) { c.UserWord(user::kLastCall, MakePackedTime(23, 59, 0)); }, 45, 56,
         "23:59"},
        {"word 78", [](Caller& c) { c.UserWord(user::kWord78, 0x1234); }, 45, 54,
         std::string("\x34\x12", 2)},
    };
    for (const Case& k : cases) {
        Caller c;
        k.change(c);
        const std::string record = Bytes(ComposePcboardSys(c.records, k.minutes));
        // An ASSERT because the substr calls below would throw on a record shorter than their
        // offset.
        ASSERT_EQ(record.size(), 128u) << k.name;
        // Compares as many bytes as the case expects, so a case may cover part of a field or, like
        // the two rates, several neighbours.
        EXPECT_EQ(record.substr(k.offset, k.expected.size()), k.expected) << k.name;
        // Whatever the values, the fixed fields stay where they are.
        EXPECT_EQ(record.substr(112, 9), "00:00 0-1") << k.name;
        EXPECT_EQ(record.substr(23, 2), "\xff\xff") << k.name;
    }
}

// --- CHAIN.TXT --------------------------------------------------------------------------

TEST(ChainTxt, WholeFile) {
    Caller c;
    EXPECT_EQ(
        ComposeChainTxt(c.records, 45),
        "999999\nJOHN SMITH\nJOHN SMITH\n\n0\n\n380\n03/05/91\n80\n23\n50\n0\n0\n1\n2\n2700\n"
        "C:\\BBS\\\nC:\\BBS\\\n.\\sysdoor.log\n9600\n2\nTHE PELLMERE\nANNA SYSOP\n7\n1000\n10\n"
        "2000\n20\n8N1\n");
}

TEST(ChainTxt, Lines) {
    struct Case {
        const char* name;
        Change change;
        std::uint16_t minutes;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        {"dword 248 below word 252 gives a negative number",
         [](Caller& c) {
             // 30 - 45 = -15 has to come out signed; an unsigned result would print as 4294967281.
             c.UserDword(user::kAmount248, 30);
             c.UserWord(user::kDeduction252, 45);
         },
         45, 7, "-15"},
        {"the difference is taken in 32 bits",
         [](Caller& c) {
             // Nothing is deducted, yet all 32 bits set read as the signed number -1.
             c.UserDword(user::kAmount248, 0xFFFFFFFF);
             c.UserWord(user::kDeduction252, 0);
         },
         45, 7, "-1"},
        {"large amount",
         [](Caller& c) {
             // 99999 does not fit in 16 bits, so this case fails if the difference is cut to a
             // word.
             c.UserDword(user::kAmount248, 100000);
             c.UserWord(user::kDeduction252, 1);
         },
         45, 7, "99999"},
        {"last call in 2000", LastCallDate(100, 2, 29), 45, 8, "02/29/00"},
        {"last call in 2026", LastCallDate(126, 12, 21), 45, 8, "12/21/26"},
        {"last call in 2028", LastCallDate(0, 6, 1), 45, 8, "06/01/28"},
        {"last call in 2031", LastCallDate(3, 1, 10), 45, 8, "01/10/31"},
        {"empty date", LastCallDate(0, 0, 0), 45, 8, "00/00/00"},
        {"flag bit 8 gives 256", [](Caller& c) { c.UserWord(user::kFlags260, 0x0100); }, 45, 13,
         "256"},
        {"other flag bits do not count", [](Caller& c) { c.UserWord(user::kFlags260, 0xFEFF); }, 45,
         13, "0"},
        {"bit 8 among other bits", [](Caller& c) { c.UserWord(user::kFlags260, 0xFFFF); }, 45, 13,
         "256"},
        {"no ANSI", Flags('N', 'N'), 45, 14, "0"},
        {"local call: port", ComPort(0), 45, 15, "0"},
        {"local call: rate", ComPort(0), 45, 20, "KB"},
        {"local call: port again", ComPort(0), 45, 21, "0"},
        {"rate of a remote call", [](Caller& c) { c.DoorWord(door_rec::kBaudRate, 57600); }, 45, 20,
         "57600"},
        {"-d: seconds of the minutes value", NoChange, 180, 16, "10800"},
        {"65535 minutes in 32 bits", NoChange, 65535, 16, "3932100"},
        {"first word of the upload kilobytes alone",
         [](Caller& c) { c.PutPair(user::kUploadKilobytes, 65535, 2); }, 45, 25, "65535"},
        {"first word of the download count alone",
         [](Caller& c) { c.PutPair(user::kDownloadCount, 3, 4); }, 45, 28, "3"},
        {"seven bits", Flags('Y', 'N'), 45, 29, "7E1"},
        {"eight bits", Flags('N', 'Y'), 45, 29, "8N1"},
        {"screen width and length as bytes",
         [](Caller& c) { c.records.user[user::kScreenWidth] = 132; }, 45, 9, "132"},
    };
    for (const Case& k : cases) {
        Caller c;
        k.change(c);
        const std::string text = ComposeChainTxt(c.records, k.minutes);
        EXPECT_EQ(Line(text, k.line), k.expected) << k.name;
        // As with DOOR.SYS, the count holds for local calls and empty dates alike, since they
        // replace a value and do not remove its line.
        EXPECT_EQ(LineCount(text), 29) << k.name;
    }
}

}  // namespace
}  // namespace pellmere::door
