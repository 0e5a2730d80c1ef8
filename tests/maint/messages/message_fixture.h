// SPDX-License-Identifier: MIT
// Small message areas built byte by byte for the message-pass tests, and their in-process
// fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/dates.h"
#include "common/user_record.h"
#include "maint/board/run_state.h"
#include "platform/status.h"
#include "tests/support/board.h"
#include "tests/support/pass_fixture.h"

namespace pellmere::testing {

struct KeepUntil {
    std::uint8_t year = kRunYear + 1, month = 6, day = 1;  // well after the run day
    std::uint8_t hour = 12, minute = 0, second = 0;
};

// One 128-byte index record; the bytes the purge must carry are filled with a pattern
// that depends on `tag`, so a record that moved or was altered shows.
inline std::string IndexRecord(std::uint8_t active, std::uint16_t reference,
                               std::uint32_t textPointer, std::uint8_t tag = 0,
                               KeepUntil keep = {}) {
    std::string r(128, '\0');
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(tag * 31 + i * 7 + 1);
    r[0] = static_cast<char>(active);
    const std::uint8_t date[6] = {keep.year, keep.month,  keep.day,
                                  keep.hour, keep.minute, keep.second};
    for (int i = 0; i < 6; ++i) r[101 + i] = static_cast<char>(date[i]);
    PutU16At(r, 108, reference);
    PutU32At(r, 124, textPointer);
    return r;
}

// Text bytes that differ from place to place, so a misplaced byte shows.
inline std::string SampleText(std::size_t size, unsigned seed = 0) {
    std::string t(size, '\0');
    for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<char>('!' + (i * 13 + seed) % 90);
    return t;
}

// One block as the board writes it: header, then the text padded to the text area.
inline std::string Block(unsigned units, std::uint32_t link, const std::string& text,
                         std::uint8_t marker = 0xFF) {
    std::string b(128 * units, '\0');
    b[0] = static_cast<char>(marker);
    b[1] = static_cast<char>(units);
    PutU32At(b, 2, link);
    b.replace(6, std::min(text.size(), b.size() - 6), text.substr(0, b.size() - 6));
    return b;
}

// A data file: a board header (not looked at by the purge) and blocks at given units.
class DataFile {
  public:
    DataFile() : bytes_(128, 'H') {}
    // Puts `block` at unit `unit`, growing the file with zero units as needed.
    DataFile& At(std::uint32_t unit, const std::string& block) {
        const std::size_t offset = std::size_t{128} * unit;
        if (bytes_.size() < offset + block.size()) bytes_.resize(offset + block.size(), '\0');
        bytes_.replace(offset, block.size(), block);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// The in-process fixture with what the message passes need besides: area flags in the
// setup record and users' last-read pointers.
class MessagePassTest : public PassTest {
  protected:
    // For a pass that must fail: `status` is a failure, and the console, once the run has
    // told it, holds a match of the regular expression `pattern`.
    ::testing::AssertionResult FailedShowing(const platform::DosStatus& status,
                                             const std::string& pattern) {
        if (status.ok()) return ::testing::AssertionFailure() << "the pass succeeded";
        (void)maint::FatalExit(console_, status);
        const std::string lines = ConsoleLines();
        if (std::regex_search(lines, std::regex(pattern))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the console does not show /" << pattern << "/:\n"
                                             << lines;
    }
    void SetFlag(unsigned area, std::uint8_t flag) {
        run_.setup.bytes()[maint::SetupRecord::kMessageAreaFlags + area] = flag;
    }
    // Users whose last-read word of `area` holds the given pointers; other bytes patterned.
    void WriteUsers(unsigned area, const std::vector<std::uint16_t>& pointers) {
        std::string users(pointers.size() * user::kRecordSize, '\0');
        for (std::size_t i = 0; i < users.size(); ++i) users[i] = static_cast<char>(i * 11 + 3);
        for (std::size_t u = 0; u < pointers.size(); ++u)
            PutU16At(users, u * user::kRecordSize + user::LastReadOffset(area), pointers[u]);
        Write("USER.DAT", users);
    }
    std::vector<std::uint16_t> LastRead(unsigned area) const {
        const std::string users = Read("USER.DAT");
        std::vector<std::uint16_t> pointers;
        for (std::size_t at = 0; at + user::kRecordSize <= users.size(); at += user::kRecordSize)
            pointers.push_back(GetU16At(users, at + user::LastReadOffset(area)));
        return pointers;
    }
};

// The header the purge and the recount write, spelt out.
inline std::string ExpectedHeader(unsigned long records, unsigned long units, unsigned active) {
    char text[40];
    std::snprintf(text, sizeof text, "%010lu;%010lu;%05u", records, units, active);
    return "\xFF" + std::string(text) + "\xFF" + std::string(99, ' ');
}

// The text areas of the chain that starts at `first`, in link order (at most 1000 blocks).
inline std::string ChainText(const std::string& data, std::uint32_t first) {
    std::string text;
    for (std::uint32_t block = first, n = 0; block != 0 && n < 1000; ++n) {
        const std::size_t at = std::size_t{128} * block;
        if (at + 6 > data.size()) break;
        const unsigned units = static_cast<std::uint8_t>(data[at + 1]);
        text += data.substr(at + 6, 128 * units - 6);
        block = GetU32At(data, at + 2);
    }
    return text;
}

// Checks that a data file written by the purge holds the chains of `index` in the fixed
// form: back to back from block 1 in record order, 7-unit blocks linked to the block 7
// higher, a shorter (or 7-unit) last block with link 0, nothing after the last chain.
inline void ExpectFixedForm(const std::string& index, const std::string& data) {
    std::uint32_t expectedStart = 1;
    for (std::size_t at = 0; at + 128 <= index.size(); at += 128) {
        const std::uint32_t first = GetU32At(index, at + 124);
        if (first == 0) continue;
        ASSERT_EQ(first, expectedStart) << "record " << at / 128;
        std::uint32_t block = first;
        for (;;) {
            ASSERT_LE(std::size_t{128} * block + 128, data.size()) << "record " << at / 128;
            const std::size_t offset = std::size_t{128} * block;
            ASSERT_EQ(static_cast<std::uint8_t>(data[offset]), 0xFF);
            const unsigned units = static_cast<std::uint8_t>(data[offset + 1]);
            const std::uint32_t link = GetU32At(data, offset + 2);
            ASSERT_GE(units, 1u);
            ASSERT_LE(units, 7u);
            if (link == 0) {
                expectedStart = block + units;
                break;
            }
            ASSERT_EQ(units, 7u) << "record " << at / 128;
            ASSERT_EQ(link, block + 7) << "record " << at / 128;
            block = link;
        }
    }
    EXPECT_EQ(data.size(), std::size_t{128} * expectedStart);
    EXPECT_EQ(data.substr(12, 10), [&] {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010u", expectedStart);
        return std::string(digits);
    }());
}

}  // namespace pellmere::testing
