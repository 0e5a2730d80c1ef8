// SPDX-License-Identifier: MIT
// The sample board's registration answers: REGISTER.DAT with records still to approve
// ("@"), approved ("A") and refused ("+", "-") ones, some answers longer than a line
// piece, and REGISTER.IDX as the board keeps it, the offset of every "@" head line.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/user_record.h"
#include "tools/sample_board.h"

namespace pellmere::tools {

namespace {

constexpr const char* kWords[] = {"the",   "board", "files", "games", "modem", "night",
                                  "calls", "door",  "mail",  "ansi",  "music", "chess",
                                  "radio", "old",   "new",   "great", "and",   "of"};
constexpr const char* kCities[] = {"Springfield", "Riverton", "Lakeside", "Fairview",
                                   "Georgetown",  "Salem",    "Madison",  "Clinton"};

// A caller's name: one of the board's users when there are some, so the records fit
// the USER.DAT beside them.
std::string CallerName(const SampleBoard& board, unsigned record) {
    const std::size_t users = board.users.size() / user::kRecordSize;
    if (users > 0) {
        const std::uint8_t* name = &board.users[(record % users) * user::kRecordSize];
        std::string text;
        for (std::size_t i = 0; i < user::kUserNameSize && name[i] != 0; ++i) {
            text.push_back(static_cast<char>(name[i]));
        }
        if (!text.empty()) return text;
    }
    return "CALLER " + std::to_string(record + 1);
}

// Lower-case words only, so that no piece of a long line starts with a head marker.
std::string Words(SampleRandom& random, std::size_t atLeast) {
    std::string text;
    while (text.size() < atLeast) {
        if (!text.empty()) text.push_back(' ');
        text += kWords[random.Below(sizeof kWords / sizeof kWords[0])];
    }
    return text;
}

char HeadMarker(SampleRandom& random) {
    const std::uint32_t roll = random.Below(100);
    if (roll < 70) return '@';
    if (roll < 85) return 'A';
    if (roll < 93) return '+';
    return '-';
}

void AddLine(std::string& text, const std::string& line) {
    text += line;
    text += "\r\n";
}

void AddRecord(SampleBoard& board, unsigned record, char marker, std::string& text) {
    SampleRandom& random = board.random;
    char dated[16];
    std::snprintf(dated, sizeof dated, " %02u/%02u/%02u", board.options.month, 1 + random.Below(28),
                  board.options.year % 100);
    AddLine(text, std::string(1, marker) + CallerName(board, record) + dated);
    AddLine(text,
            std::string("City: ") + kCities[random.Below(sizeof kCities / sizeof kCities[0])]);
    char phone[32];
    std::snprintf(phone, sizeof phone, "Phone: %03u-%03u-%04u", 200 + random.Below(800),
                  random.Below(1000), random.Below(10000));
    AddLine(text, phone);
    // A line beginning with a small "a" is an answer, not a head line.
    if (random.Chance(30))
        AddLine(text, "age group: " + std::to_string(2 + random.Below(6)) + "0s");
    if (random.Chance(6)) {
        AddLine(text, "Comments: " + Words(random, 130 + random.Below(200)));
    } else {
        AddLine(text, "Interests: " + Words(random, 10 + random.Below(50)));
    }
}

}  // namespace

void WriteRegistrations(SampleBoard& board) {
    std::string text;
    std::vector<std::uint8_t> index;
    // The board writes a title above the first record; a clean-up drops it.
    AddLine(text, "Pellmere registration answers");
    AddLine(text, "");
    for (unsigned record = 0; record < board.options.registrations; ++record) {
        const char marker = HeadMarker(board.random);
        if (marker == '@') {
            std::uint8_t entry[4];
            PutU32(entry, static_cast<std::uint32_t>(text.size()));
            index.insert(index.end(), entry, entry + 4);
        }
        AddRecord(board, record, marker, text);
    }
    WriteWholeFile(board.Path("REGISTER.DAT"), text.data(), text.size());
    WriteWholeFile(board.Path("REGISTER.IDX"), index.data(), index.size());
}

}  // namespace pellmere::tools
