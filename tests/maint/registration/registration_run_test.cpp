// SPDX-License-Identifier: MIT
// /A and the forced rebuild through the built swabdeck, on a generated sample board with
// thousands of records, long answer lines among them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace pellmere::maint {
namespace {

using pellmere::testing::ReadFile;
using pellmere::testing::RunProgram;
using pellmere::testing::ScratchDir;

// Runs swabdeck over a generated board and compares its data files before and after the run. SetUp
// builds the board and keeps the bytes of REGISTER.DAT; a test then runs one switch in the same
// directory and reads the files back. Expected counts come from splitting the old file into lines
// and counting first characters. Since the run works on the board in place, whatever a test wants
// to compare must be read before it calls Swabdeck.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The empty check comes first because an empty line has no first character to compare; each match
// adds 1 through the bool.
std::size_t CountHeads(const std::vector<std::string>& lines, char marker) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += !line.empty() && line[0] == marker;
    return n;
}

class SampleBoardRegistrations : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no test works on a missing or
    // undersized board.
    void SetUp() override {
        const auto made = RunProgram(
            {testing::SampleBoardPath(), dir_.path(), "--seed", "7", "--registrations", "3000"},
            dir_.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
        original_ = ReadFile(dir_.File("REGISTER.DAT"));
        ASSERT_GT(original_.size(), 100000u);
    }
    testing::RunResult Swabdeck(const std::string& switches) {
        return RunProgram({testing::SwabdeckPath(), switches}, dir_.path());
    }

    ScratchDir dir_;
    std::string original_;
};

TEST_F(SampleBoardRegistrations, ForcedRebuildWritesTheIndexTheBoardKeeps) {
    const std::string boardIndex = ReadFile(dir_.File("REGISTER.IDX"));
    ASSERT_FALSE(boardIndex.empty());
    ASSERT_EQ(Swabdeck("/X").exitCode, 0);
    EXPECT_TRUE(ReadFile(dir_.File("REGISTER.IDX")) == boardIndex);
    EXPECT_TRUE(ReadFile(dir_.File("REGISTER.DAT")) == original_);
}

TEST_F(SampleBoardRegistrations, CleanUpKeepsEveryAtRecordAndArchivesEveryAHead) {
    const std::vector<std::string> before = Lines(original_);
    const std::string setupBefore = ReadFile(dir_.File("SETUP.DAT"));
    const auto result = Swabdeck("/A");
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const std::string cleaned = ReadFile(dir_.File("REGISTER.DAT"));
    const std::vector<std::string> after = Lines(cleaned);
    EXPECT_EQ(CountHeads(after, '@'), CountHeads(before, '@'));
    // The counts are unsigned and cannot cancel out, so a sum of 0 means each of the three is 0.
    EXPECT_EQ(CountHeads(after, 'A') + CountHeads(after, '+') + CountHeads(after, '-'), 0u);
    EXPECT_EQ(after.front()[0], '@');  // the title above the first record is gone

    const std::vector<std::string> archived = Lines(ReadFile(dir_.File("APPROVED.DAT")));
    EXPECT_EQ(archived.size(), CountHeads(before, 'A'));
    EXPECT_EQ(CountHeads(archived, 'A'), archived.size());

    // Every entry points at the start of an "@" line of the new file, in order.
    const std::string index = ReadFile(dir_.File("REGISTER.IDX"));
    // Four bytes per entry. This must be fatal: the loop below reads whole entries and relies on
    // the size being a multiple of 4.
    ASSERT_EQ(index.size(), 4 * CountHeads(before, '@'));
    std::uint32_t previous = 0;
    for (std::size_t at = 0; at < index.size(); at += 4) {
        const std::uint32_t offset = testing::GetU32At(index, at);
        // Fatal, because the next line uses the offset as a subscript into the cleaned file.
        ASSERT_LT(offset, cleaned.size());
        ASSERT_EQ(cleaned[offset], '@') << "entry " << at / 4;
        ASSERT_TRUE(offset == 0 || cleaned[offset - 1] == '\n') << "entry " << at / 4;
        // Strictly rising offsets rule out duplicates; with the entry count checked above, no "@"
        // record can be left out unnoticed.
        ASSERT_TRUE(at == 0 || offset > previous);
        previous = offset;
    }
    // The registration pass stores nothing in the setup record.
    EXPECT_TRUE(ReadFile(dir_.File("SETUP.DAT")) == setupBefore);
    const std::string count = std::to_string(CountHeads(before, '@'));
    // The count is right-aligned in five columns: 3000 gets one space in front. The subtraction is
    // unsigned, so the count must not exceed five digits.
    EXPECT_NE(result.err.find("Processing user registration data (REGISTER.DAT) : " +
                              std::string(5 - count.size(), ' ') + count + "\n"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace pellmere::maint
