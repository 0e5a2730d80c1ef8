// SPDX-License-Identifier: MIT
// The dry run takes its figures from the bytes the passes read: its text pieces must be
// the very pieces the passes' reader takes, whatever pieces the bytes come in.
#include "maint/check/tees.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/streams.h"
#include "tests/support/board.h"

namespace pellmere::maint {
namespace {

using Pieces = std::vector<std::pair<std::string, std::uint64_t>>;

// Short enough that a few characters fill a piece. ReadLine gets a buffer of 9 for it and PieceTee
// is given 8, so the reader's size counts one byte beyond the longest piece.
constexpr std::size_t kLongest = 8;

// The pieces TextReader::ReadLine takes from a file holding `bytes`, with its Position().
Pieces ReaderPieces(const std::string& bytes) {
    testing::ScratchDir dir;
    testing::WriteFile(dir.File("T.DAT"), bytes);
    platform::DosFile file;
    EXPECT_TRUE(
        platform::DosFile::OpenHost(dir.File("T.DAT"), "T.DAT", platform::RawOpen::kRead, file)
            .ok());
    // A small buffer, so that the reader refills in the middle of lines too.
    std::vector<std::uint8_t> buffer(5);
    platform::TextReader reader(file, std::span(buffer));
    Pieces pieces;
    for (;;) {
        // Taken before the read, so it is where the piece starts, to match the offset the tee
        // hands over.
        const std::uint64_t at = reader.Position();
        char piece[kLongest + 1];
        std::size_t length = 0;
        EXPECT_TRUE(reader.ReadLine(piece, sizeof piece, length).ok());
        if (length == 0) return pieces;
        // Built with its length, so that a NUL inside a piece does not cut it short.
        pieces.emplace_back(std::string(piece, length), at);
    }
}

Pieces TeePieces(const std::string& bytes, std::size_t chunk) {
    Pieces pieces;
    PieceTee tee(kLongest, [&](std::string_view piece, std::uint64_t at) {
        pieces.emplace_back(std::string(piece), at);
    });
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // Each part lives only for its own Bytes call, so whatever the tee carries into the next
        // chunk it must hold itself.
        const std::string part = bytes.substr(at, chunk);
        tee.Bytes(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    }
    // Must follow the last chunk: text with no line end, such as "last" in "abc\r\nlast", is
    // complete only once the tee knows nothing more comes.
    tee.End();
    return pieces;
}

TEST(PieceTee, TakesThePiecesTheReaderTakesInAnyChunks) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The NUL case gives its length of 7, since a plain literal would end at "ab". The deleted
    // line is split into two literals because \x7F would otherwise take the "de" after it as more
    // hex digits.
    const Case cases[] = {
        {"empty", ""},
        {"CR LF lines", "@one\r\n+two\r\n"},
        {"no line end at the end", "abc\r\nlast"},
        {"a line as long as a piece", "12345678\r\nnext\r\n"},
        {"a line that fills a piece with its LF", "1234567\r\n"},
        {"a line longer than two pieces", "12345678901234567890\r\n"},
        {"a full piece before a CR", "12345678\rX\n"},
        {"lone CRs and LFs", "a\rb\r\r\nc\n\nd"},
        {"Ctrl-Z ends the text", "one\r\ntw\x1Ao\r\nthree\r\n"},
        {"Ctrl-Z first", std::string("\x1A") + "hidden\r\n"},
        {"a NUL inside a line", std::string("ab\0cd\r\n", 7)},
        {"a deleted line",
         "\x7F"
         "deleted\r\nkept\r\n"},
    };
    for (const Case& c : cases) {
        const Pieces expected = ReaderPieces(c.bytes);
        // Chunks of 1 part every CR from its LF; chunks of 3 cut "abc\r\nlast" into "abc", "\r\nl"
        // and "ast"; 4096 takes each case whole.
        for (const std::size_t chunk :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}})
            EXPECT_EQ(TeePieces(c.bytes, chunk), expected) << c.name << ", chunks of " << chunk;
    }
}

TEST(RecordTee, GivesWholeRecordsAcrossChunksAndLeavesATrailingPieceOut) {
    // Five records of 4 bytes and 2 bytes over, 22 in all.
    std::string bytes;
    for (char r = 'a'; r < 'a' + 5; ++r) bytes += std::string(4, r);
    bytes += "xy";  // a piece of a record
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{9}, std::size_t{100}}) {
        std::vector<std::string> records;
        RecordTee tee(4, [&](const std::uint8_t* r) {
            records.emplace_back(reinterpret_cast<const char*>(r), 4);
        });
        // In chunks of 9 the first holds "aaaa", "bbbb" and one byte of the third record, and the
        // last, "eexy", completes "eeee" and leaves "xy" unreported.
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::string part = bytes.substr(at, chunk);
            tee.Bytes(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
        }
        EXPECT_EQ(records, (std::vector<std::string>{"aaaa", "bbbb", "cccc", "dddd", "eeee"}))
            << "chunks of " << chunk;
    }
}

}  // namespace
}  // namespace pellmere::maint
