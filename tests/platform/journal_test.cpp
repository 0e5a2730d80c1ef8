// SPDX-License-Identifier: MIT
// The journal's bytes: a journal an earlier build wrote is still read, the records are still
// written byte for byte as then, and its CRC is the CRC-32 of zip and PNG.
#include "platform/journal.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace pellmere::platform::journal {
namespace {

using namespace std::string_view_literals;

// A committed journal as an earlier build wrote it: a staged file, a replace, an append
// keeping 300 bytes, a patch of 4 bytes at 0, a task, and the commit record.
constexpr std::string_view kWrittenBefore =
    "\x53\x1D\x00\x00\x00\x0D\x00\x00\x00\x4D\x53\x47\x53\x5C\x4D\x53"
    "\x47\x31\x2E\x49\x44\x58\x08\x00\x00\x00\x4D\x53\x47\x31\x2E\x49"
    "\x24\x24\x32\x24\x2D\xF5\x52\x1D\x00\x00\x00\x0D\x00\x00\x00\x4D"
    "\x53\x47\x53\x5C\x4D\x53\x47\x31\x2E\x49\x44\x58\x08\x00\x00\x00"
    "\x4D\x53\x47\x31\x2E\x49\x24\x24\x04\x75\xAF\xD1\x41\x28\x00\x00"
    "\x00\x0C\x00\x00\x00\x41\x50\x50\x52\x4F\x56\x45\x44\x2E\x44\x41"
    "\x54\x0C\x00\x00\x00\x41\x50\x50\x52\x4F\x56\x45\x44\x2E\x41\x24"
    "\x24\x2C\x01\x00\x00\x00\x00\x00\x00\x8B\xF5\x2D\x9B\x50\x21\x00"
    "\x00\x00\x0D\x00\x00\x00\x4D\x53\x47\x53\x5C\x4D\x53\x47\x31\x2E"
    "\x44\x41\x54\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x01"
    "\x02\x03\xFF\x37\x0F\xAE\x63\x54\x13\x00\x00\x00\x08\x00\x00\x00"
    "\x6C\x61\x73\x74\x72\x65\x61\x64\x03\x00\x00\x00\x07\x00\x01\xB4"
    "\x78\xB4\x16\x43\x0C\x00\x00\x00\xC3\x00\x00\x00\x00\x00\x00\x00"
    "\x5E\x97\xBC\x85\x1A\x56\x07\x41"sv;

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<Step> TheSteps() {
    std::vector<Step> steps(3);
    steps[0] = {Tag::kReplace, "MSGS\\MSG1.IDX", "MSG1.I$$", 0, {}};
    steps[1] = {Tag::kAppend, "APPROVED.DAT", "APPROVED.A$$", 300, {}};
    steps[2] = {Tag::kPatch, "MSGS\\MSG1.DAT", "", 0, {1, 2, 3, 0xFF}};
    return steps;
}

TEST(JournalBytes, AJournalWrittenBeforeIsReadWhole) {
    const Journal j = ParseJournal(Bytes(kWrittenBefore));
    ASSERT_TRUE(j.committed);
    const std::vector<Step> expected = TheSteps();
    ASSERT_EQ(j.steps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(j.steps[i].tag, expected[i].tag);
        EXPECT_EQ(j.steps[i].finalName, expected[i].finalName);
        EXPECT_EQ(j.steps[i].partner, expected[i].partner);
        EXPECT_EQ(j.steps[i].number, expected[i].number);
        EXPECT_EQ(j.steps[i].bytes, expected[i].bytes);
    }
    ASSERT_EQ(j.tasks.size(), 1u);
    EXPECT_EQ(j.tasks[0].kind, "lastread");
    EXPECT_EQ(j.tasks[0].data, (std::vector<std::uint8_t>{7, 0, 1}));
    // The staged record and each step's partner name a temporary file that may exist.
    ASSERT_FALSE(j.staged.empty());
    EXPECT_EQ(j.staged[0].finalName, "MSGS\\MSG1.IDX");
    EXPECT_EQ(j.staged[0].partner, "MSG1.I$$");
}

TEST(JournalBytes, TheSameUnitIsWrittenAsBefore) {
    std::vector<std::uint8_t> out;
    AddStagedRecord(out, "MSGS\\MSG1.IDX", "MSG1.I$$");
    for (const Step& step : TheSteps()) AddStepRecord(out, step);
    AddTaskRecord(out, PendingTask{"lastread", {7, 0, 1}});
    AddCommitRecord(out, out.size(), Crc32(0, out.data(), out.size()));
    EXPECT_EQ(out, Bytes(kWrittenBefore));
}

TEST(JournalBytes, ADamagedCopyDoesNotCount) {
    struct Case {
        const char* name;
        std::size_t at;  // the byte changed, or the length kept
        bool cut;
    };
    const Case cases[] = {
        {"the last byte of the commit record cut off", kWrittenBefore.size() - 1, true},
        {"a byte of a name changed", 12, false},
        {"a byte of the patch changed", 160, false},
        {"a byte of a record's CRC changed", 35, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = Bytes(kWrittenBefore);
        if (c.cut)
            bytes.resize(c.at);
        else
            bytes[c.at] ^= 0x01;
        EXPECT_FALSE(ParseJournal(bytes).committed) << c.name;
    }
}

TEST(JournalBytes, TheCrcIsTheCrc32OfZip) {
    const std::vector<std::uint8_t> digits = Bytes("123456789");
    EXPECT_EQ(Crc32(0, digits.data(), digits.size()), 0xCBF43926u);
    EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
    // Taken in two pieces, the CRC of the first goes on into the second.
    const std::uint32_t first = Crc32(0, digits.data(), 4);
    EXPECT_EQ(Crc32(first, digits.data() + 4, digits.size() - 4), 0xCBF43926u);
}

}  // namespace
}  // namespace pellmere::platform::journal
