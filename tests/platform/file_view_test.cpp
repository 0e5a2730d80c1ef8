// SPDX-License-Identifier: MIT
// The cached windows over an area file: every byte read back as it stands in the file, at
// any offset and across window edges, the end of the file told apart from a failed read,
// and the reads it costs.
#include "platform/file_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::platform {
namespace {

using pellmere::testing::FaultyFileSystem;
using pellmere::testing::ScratchDir;
using pellmere::testing::WriteFile;

constexpr std::size_t kWindow = FileView::kWindowSize;

class FileViewTest : public ::testing::Test {
  protected:
    // A file of `size` bytes, each byte telling its offset apart from its neighbours'.
    void Make(std::size_t size) {
        bytes_.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes_[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        WriteFile(dir_.File("MSG1.DAT"), bytes_);
        ASSERT_TRUE(platform::DosFile::OpenHost(dir_.File("MSG1.DAT"), "MSG1.DAT",
                                                platform::RawOpen::kRead, file_)
                        .ok());
    }

    ScratchDir dir_;
    std::string bytes_;
    platform::DosFile file_;
};

TEST_F(FileViewTest, ReadsWhatTheFileHoldsAnywhereAndStopsAtItsEnd) {
    Make(3 * kWindow + 1000);
    FileView view(file_, 2);
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::size_t expected;  // bytes there are
    };
    const Case cases[] = {
        {0, 6, 6},
        {kWindow - 3, 6, 6},                        // a header across a window edge
        {kWindow - 100, 2 * kWindow, 2 * kWindow},  // across two edges
        {3 * kWindow + 990, 20, 10},                // the end of the file inside the read
        {3 * kWindow + 1000, 6, 0},                 // just behind the end
        {10 * kWindow, 6, 0},                       // far behind it
        {128, 890, 890},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<char> out(c.size + 1, '\x55');
        std::size_t got = 99;
        ASSERT_TRUE(view.ReadAt(c.offset, out.data(), c.size, got).ok());
        ASSERT_EQ(got, c.expected);
        EXPECT_EQ(std::string(out.data(), got),
                  bytes_.substr(std::min<std::size_t>(c.offset, bytes_.size()), got));
        EXPECT_EQ(out[got], '\x55');  // nothing written past what was read
    }
}

TEST_F(FileViewTest, EachWindowIsReadOnceWhileTheyAllFitAndTheOldestMakesRoom) {
    Make(4 * kWindow);
    FileView view(file_, 4);
    char block[6];
    std::size_t got = 0;
    // Scattered blocks all over the file, again and again: four reads in all.
    for (int round = 0; round < 50; ++round)
        for (std::uint64_t w : {3u, 0u, 2u, 1u})
            ASSERT_TRUE(view.ReadAt(w * kWindow + 128u * round, block, sizeof block, got).ok());
    EXPECT_EQ(view.reads(), 4u);

    FileView small(file_, 2);
    for (std::uint64_t w : {0u, 1u, 0u, 2u, 0u, 1u})
        ASSERT_TRUE(small.ReadAt(w * kWindow, block, sizeof block, got).ok());
    // 0 and 1 loaded; 0 used again; 2 pushes out 1, the least recently used; 0 is still
    // there; 1 must be read again.
    EXPECT_EQ(small.reads(), 4u);
    EXPECT_EQ(std::string(block, got), bytes_.substr(kWindow, 6));
}

TEST_F(FileViewTest, AFailedReadIsReportedNotTakenForTheEnd) {
    FaultyFileSystem fs;  // before the file is opened, so that it knows the file's name
    Make(3 * kWindow);
    FileView view(file_, 8);
    char block[6];
    std::size_t got = 0;
    ASSERT_TRUE(view.ReadAt(10, block, sizeof block, got).ok());
    fs.FailReadsFrom("MSG1.DAT", 0);
    EXPECT_TRUE(view.ReadAt(20, block, sizeof block, got).ok());  // from the loaded window
    platform::DosStatus status = view.ReadAt(2 * kWindow + 5, block, sizeof block, got);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.error(), EIO);
    // The window that failed holds nothing: asking again reads again, and fails again.
    EXPECT_FALSE(view.ReadAt(2 * kWindow + 5, block, sizeof block, got).ok());
}

}  // namespace
}  // namespace pellmere::platform
