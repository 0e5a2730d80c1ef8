// SPDX-License-Identifier: MIT
// make_sample_board DIR [options]: writes a consistent Pellmere board into DIR.
#include "tools/sample_board.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/user_record.h"
#include "common/version.h"

namespace pellmere::tools {

namespace {

constexpr const char* kUsage =
    "usage: make_sample_board DIR [--seed N] [--users N] [--message-areas N]\n"
    "       [--messages-per-area N] [--max-text N] [--registrations N] [--file-lines N]\n"
    "       [--file-areas N] [--files-per-area N] [--small-setup] [--date YYYY-MM-DD]\n"
    "       [--preset large]\n"
    "       make_sample_board --help | --version\n";

// Ends with status 2, while the function of the same name in tools/sample_board_files.cpp ends
// with 1. WriteWholeFile() uses this one, whichever writer calls it.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "make_sample_board: %s\n", message.c_str());
    std::exit(2);
}

// errno is cleared first because strtoul sets it on overflow but never resets it. Comparing end
// with text catches input without digits, the empty string included. The limit is checked on the
// unsigned long, before the cast could drop high bits.
unsigned ParseNumber(const char* option, const char* text, unsigned limit) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > limit) {
        Fail(std::string("bad value for ") + option + ": " + text);
    }
    return static_cast<unsigned>(value);
}

// Leaves the seed, the date and the setup size alone. It acts at its place on the command line:
// "--preset large --users 10" gives 10 users, while the reverse order gives 65535.
void ApplyLargePreset(SampleOptions& o) {
    o.users = 65535;
    o.messageAreas = 64;
    o.messagesPerArea = 5120;
    o.maxTextBytes = 10240;
    o.registrations = 65535;
    o.fileLines = 65535;
    o.fileAreas = 64;
    o.filesPerArea = 1000;
}

// Fills o from left to right and returns the directory, which may stand anywhere among the
// options. Values may be written to o before they are checked, because a failed check ends the
// program.
std::string ParseArguments(int argc, char** argv, SampleOptions& o) {
    std::string directory;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own i, so it must be called exactly once for an option that takes a
        // value; a second call would swallow the next argument.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Fail("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        } else if (arg == "--version") {
            PrintVersion(stdout, "make_sample_board");
            std::exit(std::fflush(stdout) == 0 ? 0 : 1);
        } else if (arg == "--seed") {
            o.seed = ParseNumber("--seed", value(), 0xFFFFFFFFu);
        } else if (arg == "--users") {
            o.users = ParseNumber("--users", value(), 65535);
        } else if (arg == "--message-areas") {
            o.messageAreas = ParseNumber("--message-areas", value(), 64);
        } else if (arg == "--messages-per-area") {
            o.messagesPerArea = ParseNumber("--messages-per-area", value(), 1000000);
        } else if (arg == "--max-text") {
            o.maxTextBytes = ParseNumber("--max-text", value(), 1000000);
        } else if (arg == "--registrations") {
            o.registrations = ParseNumber("--registrations", value(), 10000000);
        } else if (arg == "--file-lines") {
            o.fileLines = ParseNumber("--file-lines", value(), 10000000);
        } else if (arg == "--file-areas") {
            // The setup image has room for exactly 64 areas: 64 paths of 65 bytes from 0x131F end
            // at 0x235F, where the area flags begin.
            o.fileAreas = ParseNumber("--file-areas", value(), 64);
        } else if (arg == "--files-per-area") {
            o.filesPerArea = ParseNumber("--files-per-area", value(), 1000000);
        } else if (arg == "--small-setup") {
            o.smallSetup = true;
        } else if (arg == "--date") {
            const char* text = value();
            // The year range is tested before the calendar check, so the cast to int sees only
            // small values. ok() then knows month lengths and leap years: 2024-02-29 passes and
            // 2026-02-29 is refused.
            if (std::sscanf(text, "%u-%u-%u", &o.year, &o.month, &o.day) != 3 || o.year < 1980 ||
                o.year > 2099 ||
                !std::chrono::year_month_day{std::chrono::year{static_cast<int>(o.year)},
                                             std::chrono::month{o.month}, std::chrono::day{o.day}}
                     .ok()) {
                Fail(std::string("bad date: ") + text);
            }
        } else if (arg == "--preset") {
            if (std::string(value()) != "large") Fail("the only preset is large");
            ApplyLargePreset(o);
        } else if (!arg.empty() && arg[0] == '-') {
            Fail("unknown option " + arg + "\n" + kUsage);
        } else if (directory.empty()) {
            // An empty argument also lands here and leaves the directory empty, so it ends in the
            // message about a missing directory below.
            directory = arg;
        } else {
            Fail(std::string("one directory only\n") + kUsage);
        }
    }
    if (directory.empty()) Fail(std::string("no directory given\n") + kUsage);
    return directory;
}

// The lengths of these lists feed Below(), so adding or removing an entry changes the board that a
// given seed produces.
const char* const kFirstNames[] = {"JOHN",  "MARY",  "PETER", "ANNA",  "DAVID", "LINDA",
                                   "MARK",  "SUSAN", "PAUL",  "KAREN", "JAMES", "HELEN",
                                   "RALPH", "NORA",  "OSCAR", "GRETA"};
const char* const kLastNames[] = {"SMITH",  "JONES",  "MILLER", "BROWN",  "TAYLOR", "CLARK",
                                  "WALKER", "HARRIS", "YOUNG",  "KING",   "WRIGHT", "HILL",
                                  "GREEN",  "ADAMS",  "BAKER",  "NELSON", "CARTER", "OBRIEN"};
const char* const kPlaces[] = {"SPRINGFIELD, IL", "DAYTON, OH", "TUCSON, AZ", "SALEM, OR",
                               "AUSTIN, TX",      "BANGOR, ME", "OMAHA, NE",  "RENO, NV"};
// Names the board would never have let in: each breaks one rule of valid names.
const char* const kInvalidNames[] = {"JOHN  SMITH", "MARY_JONES", "PETER\tPAN", "REN\x82 DUBOIS",
                                     "WHO?",        "A+B",        "X=Y"};

// N is deduced from the array itself, so the index cannot go past the list; a plain pointer would
// not compile. Each call uses up one random number.
template <std::size_t N>
const char* Pick(SampleRandom& random, const char* const (&list)[N]) {
    return list[random.Below(N)];
}

// Cuts text that is too long to size - 1 bytes, so a terminating zero always remains; size must be
// at least 1. The fill matters because FillUser() has put noise in the field beforehand.
void PutText(std::uint8_t* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Packs the day into bits 0 to 4, the month into bits 5 to 8 and the year since 1900 into the
// seven bits above. 2026-12-22 gives 126 << 9 | 12 << 5 | 22 = 0xFD96. With days = 0 the result
// equals SampleBoard::Today().
std::uint16_t DateDaysFrom(const SampleBoard& board, int days) {
    const SampleDay d = DaysFromToday(board, days);
    return static_cast<std::uint16_t>(((d.year - 1900) % 128) << 9 | d.month << 5 | d.day);
}

// Noise goes in first and the known fields over it, so whatever is not set below holds random
// bytes. The number and order of draws are part of the result: one more draw changes the rest of
// the board for the same seed.
void FillUser(SampleBoard& board, std::uint8_t* record, unsigned index) {
    SampleRandom& random = board.random;
    for (std::size_t i = 0; i < user::kRecordSize; ++i)
        record[i] = static_cast<std::uint8_t>(random.Next());
    // One roll decides both the name and the expiry date: 0 to 4 is an empty slot, 5 to 9 an
    // invalid name, and from 10 up an ordinary one. Rolls 5 to 9 also fall under kind < 30 below,
    // so invalid names come with an expiry date of today or earlier.
    const unsigned kind = random.Below(100);
    std::string name = std::string(Pick(random, kFirstNames)) + " " + Pick(random, kLastNames);
    if (kind < 5) {
        record[user::kUserName] = 0;  // an empty slot; the rest is left over from its last user
        return;
    }
    if (kind < 10) name = Pick(random, kInvalidNames);
    // Goes by slot number, not by chance: slots 50, 147, 244 and so on, unless the slot is empty.
    if (index % 97 == 50) name += " ";  // one trailing space is still a valid name
    PutText(record + user::kUserName, user::kUserNameSize, name);
    PutText(record + user::kCallingFrom, user::kCallingFromSize, Pick(random, kPlaces));
    PutText(record + user::kPassword, user::kPasswordSize, "PW" + std::to_string(index));
    record[user::kPageLength] = static_cast<std::uint8_t>(20 + random.Below(40));
    record[user::kScreenWidth] = random.Chance(80) ? 80 : 40;
    record[user::kNoviceFlag] = random.Chance(30) ? 1 : 0;
    // Sixteen random bits, not a packed time, so the hour or minute may be impossible.
    // make_memory_image writes an ordinary time over it unless given --as-stored.
    PutU16(record + user::kLastCall, static_cast<std::uint16_t>(random.Next()));
    // The cast to int comes before the minus sign, since negating an unsigned number would wrap
    // round. The range is today back to 899 days ago.
    PutU16(record + user::kLastCallDate, DateDaysFrom(board, -static_cast<int>(random.Below(900))));
    PutU16(record + user::kTimesOn, static_cast<std::uint16_t>(random.Below(3000)));
    // Each step fills two neighbouring 16-bit counters. Values run to 39999, above 32767, so some
    // of them would look negative to code that reads the words as signed.
    for (std::size_t pair = user::kUploadKilobytes; pair <= user::kCounterR; pair += 4) {
        PutU16(record + pair, static_cast<std::uint16_t>(random.Below(40000)));
        PutU16(record + pair + 2, static_cast<std::uint16_t>(random.Below(40000)));
    }
    // Clears the noise from the last-read numbers; WriteMessageAreas() sets them later.
    for (unsigned area = 0; area < user::kLastReadAreas; ++area) {
        PutU16(record + user::LastReadOffset(area), 0);
    }
    std::uint16_t expiry;
    // The tests run upwards and each branch relies on the ones before it having failed. Rolls 33
    // to 35 and 36 to 38 make sure that the two days on either side of the expiry limit turn up
    // regularly.
    if (kind < 30) {
        expiry = DateDaysFrom(board, -static_cast<int>(random.Below(400)));  // expired, or today
    } else if (kind < 33) {
        expiry = 0;  // never given an expiry date
    } else if (kind < 36) {
        expiry = DateDaysFrom(board, 0);  // expires today: goes
    } else if (kind < 39) {
        expiry = DateDaysFrom(board, 1);  // expires tomorrow: stays
    } else {
        expiry = DateDaysFrom(board, 1 + static_cast<int>(random.Below(700)));
    }
    PutU16(record + user::kExpiryDate, expiry);
}

void WriteSetupDefaults(SampleBoard& board) {
    board.setup[0x12] = 0x1E;  // yellow on blue
}

}  // namespace

// Going through sys_days makes the sum a plain count of days, so month ends and leap years need no
// care: 10 days after 2026-12-22 is 2027-01-01. The board's date must be a real one, which
// ParseArguments() checks.
SampleDay DaysFromToday(const SampleBoard& board, int days) {
    using namespace std::chrono;
    const year_month_day today{year{static_cast<int>(board.options.year)},
                               month{board.options.month}, day{board.options.day}};
    const year_month_day then{sys_days{today} + std::chrono::days{days}};
    return {static_cast<int>(then.year()), static_cast<int>(static_cast<unsigned>(then.month())),
            static_cast<int>(static_cast<unsigned>(then.day()))};
}

// The size test keeps fwrite() from being given the pointer of an empty vector, which may be null;
// with --users 0 an empty USER.DAT is still created.
void WriteWholeFile(const std::string& path, const void* bytes, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) Fail("cannot create " + path + ": " + std::strerror(errno));
    const bool written = size == 0 || std::fwrite(bytes, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
        Fail("cannot write " + path + ": " + std::strerror(errno));
}

void WriteUsers(SampleBoard& board) {
    // Widened to size_t before multiplying. The largest count, 65535 users of 400 bytes, takes
    // 26,214,000 bytes.
    board.users.assign(static_cast<std::size_t>(board.options.users) * user::kRecordSize, 0);
    for (unsigned i = 0; i < board.options.users; ++i) {
        FillUser(board, board.users.data() + static_cast<std::size_t>(i) * user::kRecordSize, i);
    }
}

}  // namespace pellmere::tools

int main(int argc, char** argv) {
    using namespace pellmere::tools;
    SampleBoard board;
    board.directory = ParseArguments(argc, argv, board.options);
    // Has to follow the parsing: until then the generator runs on the fixed seed from the struct,
    // and --seed would have no effect.
    board.random = SampleRandom(board.options.seed);
    // Creates the last directory of the path only; its parents must exist. An existing directory
    // is accepted and files of the same names in it are overwritten.
    if (::mkdir(board.directory.c_str(), 0777) != 0 && errno != EEXIST) {
        Fail("cannot create " + board.directory + ": " + std::strerror(errno));
    }
    WriteSetupDefaults(board);
    // Must run before WriteMessageAreas(), because FillUser() zeroes the last-read numbers. The
    // writers share board.random, so changing their order also changes the board made from a seed.
    WriteUsers(board);
    WriteMessageAreas(board);
    WriteRegistrations(board);
    WriteFileList(board);
    WriteWholeFile(board.Path("USER.DAT"), board.users.data(), board.users.size());
    // The small form writes only the first 8192 bytes. What the writers set beyond that, such as
    // the file area flags at 0x235F, stays in memory and does not reach the disk.
    WriteWholeFile(board.Path("SETUP.DAT"), board.setup.data(),
                   board.options.smallSetup ? 8192 : board.setup.size());
    return 0;
}
