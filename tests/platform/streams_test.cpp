// SPDX-License-Identifier: MIT
// DOS text and binary streams: what a line reader hands out and where it stands on disk,
// how the writer translates and buffers, and that failures are never taken for success.
#include "platform/streams.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/in_board_directory.h"

namespace pellmere::platform {
namespace {

using testing::FaultyFileSystem;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Files are handled under two names here: WriteFile and ReadFile take the host path that Path()
// builds, while DosFile::Open takes the bare DOS name, which the tests may spell in another case
// than the file has on disk.
class StreamsTest : public testing::InBoardDirectory {
  protected:
    std::string Path(const std::string& name) const { return dir_.File(name); }

    // EXPECT and not ASSERT, because an ASSERT needs a function that returns void. After a failed
    // open the test therefore goes on with an unopened file, and the first read reports the
    // trouble.
    DosFile OpenForReading(const std::string& name) {
        DosFile file;
        EXPECT_TRUE(DosFile::Open(name, OpenMode::kRead, file).ok()) << name;
        return file;
    }
};

// Counts the reads and writes that reach the file system.
class CallCounter : public FaultyFileSystem {
  public:
    // Counted before the call is passed on, so a read that fails or finds the end of the file
    // counts as well.
    int Read(int handle, void* buffer, std::size_t size, std::size_t& got) override {
        ++reads;
        return FaultyFileSystem::Read(handle, buffer, size, got);
    }
    int Write(int handle, const void* buffer, std::size_t size, std::size_t& put) override {
        ++writes;
        return FaultyFileSystem::Write(handle, buffer, size, put);
    }
    int reads = 0;
    int writes = 0;
};

struct Line {
    std::string text;
    // Counts the bytes on disk, dropped CRs included, so it can run ahead of the length of the
    // text: "AB\r\n" gives three characters but position 4.
    std::uint64_t positionAfter;
};

TEST_F(StreamsTest, ReadLineAsDosTextWithOnDiskPositions) {
    struct Case {
        const char* name;
        std::string onDisk;
        // Size of the caller's line buffer with room for the closing NUL, so one call gives at
        // most capacity - 1 characters: 4 cuts "ABCDEFG" into "ABC", "DEF" and "G\n".
        std::size_t capacity;
        std::vector<Line> lines;  // the text of each call and Position() after it
    };
    // The literals are split after \x1A because a hex escape takes in every hex digit that
    // follows: unsplit, "\x1A" and "B" would be read as the single escape \x1AB. A Ctrl-Z is not
    // counted in the position, so the reader stays at 3 after "A\r\n" and never hands out the "B"
    // behind it.
    const std::vector<Case> cases = {
        {"CR LF becomes LF", "AB\r\nC\r\n", 80, {{"AB\n", 4}, {"C\n", 7}}},
        {"a lone CR is dropped", "A\rB\n\r\rC", 80, {{"AB\n", 4}, {"C", 7}}},
        {"Ctrl-Z ends the text",
         "A\r\n\x1A"
         "B\r\n",
         80,
         {{"A\n", 3}}},
        {"Ctrl-Z inside a line",
         "AB\x1A"
         "C\n",
         80,
         {{"AB", 2}}},
        {"last line without line feed", "A\r\nB", 80, {{"A\n", 3}, {"B", 4}}},
        {"empty file", "", 80, {}},
        {"long line comes in pieces of capacity - 1",
         "ABCDEFG\r\nH\r\n",
         4,
         {{"ABC", 3}, {"DEF", 6}, {"G\n", 9}, {"H\n", 12}}},
        {"a cut just before the CR", "AB\r\nC", 3, {{"AB", 2}, {"\n", 4}, {"C", 5}}},
        {"NUL bytes are text", std::string("A\0B\r\n", 5), 80, {{std::string("A\0B\n", 4), 5}}},
        {"blank lines", "\r\n\r\n", 80, {{"\n", 2}, {"\n", 4}}},
        // Long runs of text are taken eight bytes at a time: what stops them must still be
        // seen wherever it stands.
        {"CR and Ctrl-Z among long runs of text",
         "ABCDEFGHIJ\rKLMNOPQRSTUV\r\nWXYZabcdefgh\x1A"
         "ijk\r\n",
         80,
         {{"ABCDEFGHIJKLMNOPQRSTUV\n", 25}, {"WXYZabcdefgh", 37}}},
        {"bytes from 0x80 up and other control characters are text",
         "\xE9\xE8\xFF\x80"
         "ABCDEFGH\x1B\x1F\t\r\n",
         80,
         {{"\xE9\xE8\xFF\x80"
           "ABCDEFGH\x1B\x1F\t\n",
           17}}},
        {"a long line cut at the capacity",
         "ABCDEFGHIJKLMNOPQRST\r\n",
         10,
         {{"ABCDEFGHI", 9}, {"JKLMNOPQR", 18}, {"ST\n", 22}}},
    };
    // Tiny buffers put every block boundary inside a line, a CR LF pair or before a Ctrl-Z.
    const std::size_t bufferSizes[] = {1, 2, 3, 5, 9, 16, 32768};
    for (const Case& c : cases) {
        WriteFile(Path("REGISTER.DAT"), c.onDisk);
        for (std::size_t bufferSize : bufferSizes) {
            SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(bufferSize));
            DosFile file = OpenForReading("REGISTER.DAT");
            std::vector<std::uint8_t> buffer(bufferSize);
            TextReader reader(file, buffer);
            EXPECT_EQ(reader.Position(), 0u);
            // The filler makes the check for '\0' at out[length] mean something: a reader that
            // forgot the terminator would leave a '#' there. The 99 in length does the same for a
            // call that fails to set it.
            std::vector<char> out(c.capacity, '#');
            for (const Line& expected : c.lines) {
                std::size_t length = 99;
                ASSERT_TRUE(reader.ReadLine(out.data(), out.size(), length).ok());
                EXPECT_EQ(std::string(out.data(), length), expected.text);
                EXPECT_EQ(out[length], '\0');
                EXPECT_EQ(reader.Position(), expected.positionAfter);
            }
            std::uint64_t endPosition = c.lines.empty() ? 0 : c.lines.back().positionAfter;
            // Asked twice because the end must hold: a second call may neither step over a Ctrl-Z
            // into the bytes behind it nor move the position.
            for (int again = 0; again < 2; ++again) {
                std::size_t length = 99;
                ASSERT_TRUE(reader.ReadLine(out.data(), out.size(), length).ok());
                EXPECT_EQ(length, 0u) << "end of text expected";
                EXPECT_EQ(out[0], '\0');
                EXPECT_EQ(reader.Position(), endPosition);
            }
        }
    }
}

// What ReadLine hands out, worked out one byte at a time: each piece and the on-disk
// offset after it. A piece cut at the capacity stops before the CRs that follow it; the
// last piece of the text takes them, up to the Ctrl-Z or the end of the file.
std::vector<Line> PiecesOf(const std::string& onDisk, std::size_t capacity) {
    std::vector<Line> pieces;
    std::string piece;
    std::size_t at = 0;
    for (; at < onDisk.size() && onDisk[at] != '\x1A'; ++at) {
        // A CR adds nothing to the piece but still moves the offset, so it is counted in the
        // position of whichever piece is finished next.
        if (onDisk[at] == '\r') continue;
        piece += onDisk[at];
        // Capacity must be at least 2, since with 1 a piece would never be cut. With "AB\r\nC" and
        // capacity 3, "AB" is full at offset 2; the CR is skipped, the line feed alone makes a
        // piece ending at 4, and "C" is left over for the end, at 5.
        if (onDisk[at] == '\n' || piece.size() == capacity - 1) {
            pieces.push_back({piece, at + 1});
            piece.clear();
        }
    }
    // Here the offset is that of the Ctrl-Z, or the file size if there was none, so CRs skipped
    // after the last character are included.
    if (!piece.empty()) pieces.push_back({piece, at});
    return pieces;
}

// The reader takes text eight bytes at a time and the writer a run up to each line feed:
// a CR, LF, Ctrl-Z or other control byte at any place of a word, of a block and of a
// piece must be seen there, and the pieces written back in text mode must come out with
// CR LF line ends and nothing else changed. Pieces seen in the buffer (NextPiece) and
// written as they lie (WritePiece) must be the same pieces and give the same bytes, also
// at a capacity that cuts the line just before or after its line end.
TEST_F(StreamsTest, EveryBytePlaceAgainstAByteByByteReading) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // more than two blocks
    const std::string specials[] = {
        "\r", "\n", "\x1A", "\r\n", "\n\r", "\r\r\n", "\t\x1B", "\xFF\x80", std::string(1, '\0')};
    // The plain line has 40 characters. Capacity 41 cuts it just before its line feed, which then
    // comes as a piece of its own; 42 takes line and line feed exactly; 43 does the same for a
    // line grown by one byte. 2 gives pieces of a single character, and 128 never cuts.
    const std::size_t capacities[] = {2, 9, 41, 42, 43, 128};
    // One byte less and one byte more than the eight-byte step, so that words straddle the blocks;
    // 1 allows no whole word at all, and 32768 holds the entire file.
    const std::size_t bufferSizes[] = {1, 7, 9, 32768};
    for (const std::string& special : specials) {
        // The last place is past the final letter, where the special bytes stand directly before
        // the CR LF.
        for (std::size_t place = 0; place <= text.size(); ++place) {
            // The second line has no special bytes, which shows that the reader is back in step
            // after the first, and "end" checks a last line without a line feed.
            const std::string onDisk =
                text.substr(0, place) + special + text.substr(place) + "\r\n" + text + "\r\nend";
            WriteFile(Path("REGISTER.DAT"), onDisk);
            for (std::size_t capacity : capacities) {
                const std::vector<Line> expected = PiecesOf(onDisk, capacity);
                std::string expectedBack;
                for (const Line& line : expected) {
                    // What comes back is not the original file: each line feed gets exactly one
                    // CR, while dropped CRs and the text from a Ctrl-Z on are gone. "\r\r\n" on
                    // disk thus returns as "\r\n".
                    for (char c : line.text) expectedBack += c == '\n' ? "\r\n" : std::string(1, c);
                }
                for (std::size_t bufferSize : bufferSizes) {
                    for (bool byPiece : {false, true}) {
                        SCOPED_TRACE(PrintableBytes(special) + " at " + std::to_string(place) +
                                     ", capacity " + std::to_string(capacity) + ", buffer " +
                                     std::to_string(bufferSize) + (byPiece ? ", by piece" : ""));
                        DosFile file = OpenForReading("REGISTER.DAT");
                        std::vector<std::uint8_t> buffer(bufferSize);
                        TextReader reader(file, buffer);
                        DosFile back;
                        ASSERT_TRUE(DosFile::Open("OUT.TXT", OpenMode::kCreateOrEmpty, back).ok());
                        std::vector<std::uint8_t> writeBuffer(bufferSize);
                        StreamWriter writer(back, writeBuffer, true);
                        std::vector<char> out(capacity);
                        for (const Line& line : expected) {
                            if (byPiece) {
                                TextPiece piece;
                                ASSERT_TRUE(reader.NextPiece(out, piece).ok());
                                // The body leaves out the line feed, and endsLine stands for it.
                                // It is put back here so that both ways of reading can be compared
                                // with the same expected text.
                                ASSERT_EQ(std::string(piece.body) + (piece.endsLine ? "\n" : ""),
                                          line.text);
                                // For a piece that is nothing but a line end the body is empty,
                                // yet first() must still give the line feed.
                                EXPECT_EQ(piece.first(), line.text[0]);
                                EXPECT_EQ(reader.Position(), line.positionAfter);
                                ASSERT_TRUE(writer.WritePiece(piece).ok());
                                continue;
                            }
                            std::size_t length = 0;
                            ASSERT_TRUE(reader.ReadLine(out.data(), out.size(), length).ok());
                            ASSERT_EQ(std::string(out.data(), length), line.text);
                            EXPECT_EQ(out[length], '\0');
                            EXPECT_EQ(reader.Position(), line.positionAfter);
                            ASSERT_TRUE(writer.Write(std::string_view(out.data(), length)).ok());
                        }
                        if (byPiece) {
                            TextPiece piece;
                            ASSERT_TRUE(reader.NextPiece(out, piece).ok());
                            EXPECT_TRUE(piece.empty()) << "end of text expected";
                        } else {
                            std::size_t length = 99;
                            ASSERT_TRUE(reader.ReadLine(out.data(), out.size(), length).ok());
                            EXPECT_EQ(length, 0u) << "end of text expected";
                        }
                        // Asked after the call that found the end. It tells a text stopped by
                        // Ctrl-Z from one that ran to the end of the file.
                        EXPECT_EQ(reader.endedAtMark(), special == "\x1A");
                        // Flush has to come before Close and ReadFile: with the largest buffer the
                        // whole output may still be waiting in memory.
                        ASSERT_TRUE(writer.Flush().ok());
                        ASSERT_TRUE(back.Close().ok());
                        EXPECT_EQ(ReadFile(Path("OUT.TXT")), expectedBack);
                    }
                }
            }
        }
    }
}

TEST_F(StreamsTest, ReaderStartsWhereTheFileStands) {
    WriteFile(Path("bbsfiles.dat"), "skip\r\nKEEP\r\n");
    DosFile file = OpenForReading("BBSFILES.DAT");
    // The seek comes before the reader is made, because the reader counts from where the file
    // stands. "skip\r\n" is 6 bytes and "KEEP\r\n" another 6, hence 12 at the end.
    ASSERT_TRUE(file.Seek(6).ok());
    std::vector<std::uint8_t> buffer(4);
    TextReader reader(file, buffer);
    EXPECT_EQ(reader.Position(), 6u);
    char line[16];
    std::size_t length = 0;
    ASSERT_TRUE(reader.ReadLine(line, sizeof line, length).ok());
    EXPECT_EQ(std::string(line, length), "KEEP\n");
    EXPECT_EQ(reader.Position(), 12u);
}

TEST_F(StreamsTest, ReadErrorIsReportedNotTakenForTheEnd) {
    std::string text;
    // Makes 990 bytes, well beyond the fault at 300, so a proper end of text cannot be reached
    // before the error.
    for (int i = 0; i < 100; ++i) text += "@line " + std::to_string(i) + "\r\n";
    WriteFile(Path("REGISTER.DAT"), text);
    FaultyFileSystem fs;
    fs.FailReadsFrom("register.dat", 300);
    DosFile file = OpenForReading("REGISTER.DAT");
    std::vector<std::uint8_t> buffer(64);
    TextReader reader(file, buffer);
    char line[80];
    std::size_t length = 0;
    DosStatus status;
    int lines = 0;
    // The end of the text also comes back as ok, with length 0. The check inside therefore catches
    // a swallowed error and keeps the loop from running forever.
    while ((status = reader.ReadLine(line, sizeof line, length)).ok()) {
        ASSERT_NE(length, 0u) << "the error was taken for the end of the text";
        ++lines;
    }
    EXPECT_EQ(status.error(), EIO);
    EXPECT_EQ(status.name(), "REGISTER.DAT");
    // The position covers text handed out, not text fetched, so it cannot lie beyond the first
    // unreadable byte.
    EXPECT_LE(reader.Position(), 300u);
    EXPECT_GT(lines, 0);
}

TEST_F(StreamsTest, ReaderAndWriterWorkInWholeBlocks) {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "FILE" + std::to_string(i) + ".ZIP  a description\n";
    std::vector<std::uint8_t> buffer(32768);
    CallCounter fs;
    {
        // The scope ends the writer before the reader below is given the same buffer.
        DosFile file;
        ASSERT_TRUE(DosFile::Open("BBSFILES.$$$", OpenMode::kWriteCreateOrEmpty, file).ok());
        StreamWriter writer(file, buffer, true);
        std::size_t start = 0;
        while (start < text.size()) {
            // Each line of the text ends in a line feed, so find always succeeds. Without one,
            // npos + 1 would wrap to 0 and the loop would start over.
            std::size_t end = text.find('\n', start) + 1;
            ASSERT_TRUE(writer.Write(std::string_view(text).substr(start, end - start)).ok());
            start = end;
        }
        ASSERT_TRUE(writer.Flush().ok());
        EXPECT_EQ(writer.Position(), text.size() + 40000);
    }
    const std::size_t onDisk = text.size() + 40000;
    // Rounded up to whole blocks: 1148890 bytes of text and 40000 added CRs make 1188890 bytes,
    // which is 36 full blocks of 32768 and a part of one, so 37.
    const int blocks = static_cast<int>((onDisk + buffer.size() - 1) / buffer.size());
    EXPECT_LE(fs.writes, blocks);

    DosFile file = OpenForReading("BBSFILES.$$$");
    TextReader reader(file, buffer);
    std::string back;
    char line[128];
    std::size_t length = 0;
    do {
        ASSERT_TRUE(reader.ReadLine(line, sizeof line, length).ok());
        back.append(line, length);
    } while (length != 0);
    // (Compared without printing: a diff of a megabyte of text helps nobody.)
    EXPECT_TRUE(back == text) << "read back " << back.size() << " bytes of " << text.size();
    // One read more than there are blocks is allowed for the call that finds the end of the file.
    EXPECT_LE(fs.reads, blocks + 1);
}

TEST_F(StreamsTest, WriterTranslatesLineEndsInTextModeOnly) {
    struct Case {
        bool textMode;
        std::string written;
        std::string onDisk;
    };
    // The writer adds a CR even where the text already has one, so "\r\n" becomes "\r\r\n". 0x8A
    // is a line feed with the top bit set and 0x0B is its neighbour: a search through several
    // bytes at once must take neither for a line end. Ctrl-Z is written like any other byte.
    const Case cases[] = {
        {true, "A\nB\n", "A\r\nB\r\n"},
        {true, "\n\n", "\r\n\r\n"},
        {true, "no line end", "no line end"},
        {true, "CR\r\n", "CR\r\r\n"},
        {true, "ABCDEFGH\nIJKLMNOPQRSTUVW\nXYZ", "ABCDEFGH\r\nIJKLMNOPQRSTUVW\r\nXYZ"},
        {true,
         "\x8A\x0B\x09\x1A\xFF\x0A\x8A\x8A"
         "ABCDEFGH\x8A",
         "\x8A\x0B\x09\x1A\xFF\r\n\x8A\x8A"
         "ABCDEFGH\x8A"},
        {false, "A\nB\n", "A\nB\n"},
        {false, std::string("\0\x1A\n", 3), std::string("\0\x1A\n", 3)},
    };
    // 4 fills up with "\n\n" exactly; 60 takes the long lines whole.
    const std::size_t bufferSizes[] = {1, 2, 3, 4, 60, 4096};
    for (const Case& c : cases) {
        for (std::size_t bufferSize : bufferSizes) {
            SCOPED_TRACE((c.textMode ? "text \"" : "binary \"") + c.written + "\", buffer " +
                         std::to_string(bufferSize));
            std::vector<std::uint8_t> buffer(bufferSize);
            DosFile file;
            ASSERT_TRUE(DosFile::Open("OUT.TXT", OpenMode::kCreateOrEmpty, file).ok());
            StreamWriter writer(file, buffer, c.textMode);
            ASSERT_TRUE(writer.Write(c.written).ok());
            EXPECT_EQ(writer.Position(), c.onDisk.size()) << "buffered bytes count as on disk";
            ASSERT_TRUE(writer.Flush().ok());
            ASSERT_TRUE(file.Close().ok());
            EXPECT_EQ(ReadFile(Path("OUT.TXT")), c.onDisk);
        }
    }
}

TEST_F(StreamsTest, PositionCountsFromWhereTheFileStood) {
    WriteFile(Path("approved.dat"), "old\r\n");
    DosFile file;
    ASSERT_TRUE(DosFile::Open("APPROVED.DAT", OpenMode::kAppend, file).ok());
    std::vector<std::uint8_t> buffer(512);
    StreamWriter writer(file, buffer, true);
    // Append mode starts after the 5 bytes already there. "@1\n" then takes 4 on disk with its CR,
    // which gives 9.
    EXPECT_EQ(writer.Position(), 5u);
    ASSERT_TRUE(writer.Write("@1\n").ok());
    EXPECT_EQ(writer.Position(), 9u);
    ASSERT_TRUE(writer.Flush().ok());
    EXPECT_EQ(ReadFile(Path("approved.dat")), "old\r\n@1\r\n");
}

TEST_F(StreamsTest, PrintfFormatsAsC) {
    std::vector<std::uint8_t> buffer(16);
    DosFile file;
    ASSERT_TRUE(DosFile::Open("MAINTLOG.DAT", OpenMode::kCreateOrEmpty, file).ok());
    StreamWriter writer(file, buffer, true);
    // Far longer than the 16-byte stream buffer, so the formatted text must neither be cut nor
    // have to fit in one block. The line feeds from Printf go through the text translation too.
    const std::string longName(5000, 'n');
    ASSERT_TRUE(writer.Printf("%-6s|%5u|%02d\n", "AB", 42u, 7).ok());
    ASSERT_TRUE(writer.Printf("%s\n", longName.c_str()).ok());
    ASSERT_TRUE(writer.Flush().ok());
    EXPECT_EQ(ReadFile(Path("MAINTLOG.DAT")), "AB    |   42|07\r\n" + longName + "\r\n");
}

TEST_F(StreamsTest, WriteFailureSticksUntilTheEnd) {
    FaultyFileSystem fs;
    // The file takes 5 bytes and then reports a full disk. With a buffer of 4, the ten bytes below
    // run into that limit in the middle of a block.
    fs.FailWritesTo("register.$$$", 5);
    std::vector<std::uint8_t> buffer(4);
    DosFile file;
    ASSERT_TRUE(DosFile::Open("REGISTER.$$$", OpenMode::kCreateOrEmpty, file).ok());
    StreamWriter writer(file, buffer, false);
    // Whichever call meets the full disk, the failure must not be lost: the caller may only
    // look at the last Flush.
    (void)writer.Write("ABCDEFGHIJ");
    // From here on the disk would accept writes again, so the ENOSPC from the next calls can only
    // be the failure the writer has kept.
    fs.ClearFaults();
    EXPECT_EQ(writer.Write("K").error(), ENOSPC);
    EXPECT_EQ(writer.Printf("%d", 1).error(), ENOSPC);
    DosStatus status = writer.Flush();
    EXPECT_EQ(status.error(), ENOSPC);
    EXPECT_EQ(status.name(), "REGISTER.$$$");
    // Neither "K" nor "1" may follow: writing on after the failure would leave a file with a hole
    // in its text.
    EXPECT_EQ(ReadFile(Path("REGISTER.$$$")), "ABCDE");
}

TEST_F(StreamsTest, FailureInTheLastFlushIsReported) {
    FaultyFileSystem fs;
    fs.FailWritesTo("bbsfiles.$$$", 0);
    std::vector<std::uint8_t> buffer(1024);
    DosFile file;
    ASSERT_TRUE(DosFile::Open("BBSFILES.$$$", OpenMode::kCreateOrEmpty, file).ok());
    StreamWriter writer(file, buffer, true);
    // The 20 bytes this makes on disk stay in the 1024-byte buffer, so the write succeeds although
    // the file accepts nothing. The flush is the first call to meet the fault.
    ASSERT_TRUE(writer.Write("fits in the buffer\n").ok());
    EXPECT_EQ(writer.Flush().error(), ENOSPC);
}

}  // namespace
}  // namespace pellmere::platform
