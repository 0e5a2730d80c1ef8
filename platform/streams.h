// SPDX-License-Identifier: MIT
// Buffered streams over a DosFile and a buffer the caller lends them, as the DOS runtime
// offered them: DOS text mode (CR LF on disk, Ctrl-Z ends the text) or binary. Positions
// always count bytes on disk, buffered bytes included.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/files.h"
#include "platform/status.h"

namespace pellmere::platform {

namespace text_scan {

// How many of the eight bytes of `word` (as loaded from memory) come before the first one
// below 0x1B; 8 when there is none. Taken with the first byte lowest, the subtraction
// borrows only from the first such byte upwards, and a byte from 0x80 up never counts, so
// the lowest mark is exact.
inline std::size_t BytesBelowMark(std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    constexpr std::uint64_t kEachByte = 0x0101010101010101u;
    const std::uint64_t marks = (word - kEachByte * 0x1B) & ~word & (kEachByte * 0x80);
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

// How many of the `size` bytes at `from` come before the first one below 0x1B; `size`
// when there is none.
inline std::size_t BytesBeforeMark(const std::uint8_t* from, std::size_t size) {
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, from + at, 8);
        const std::size_t run = BytesBelowMark(word);
        if (run < 8) return at + run;
    }
    while (at < size && from[at] >= 0x1B) ++at;
    return at;
}

}  // namespace text_scan

// One piece of text as TextReader::ReadLine gives it, seen where it lies when it can be.
struct TextPiece {
    std::string_view body;  // the piece without its line feed
    bool endsLine = false;  // it ends its line: ReadLine's piece ends in a line feed
    // The piece's own bytes on disk, when they are exactly what a text-mode StreamWriter
    // writes for it (it ends in CR LF and holds no other CR); empty otherwise.
    std::string_view onDisk;

    bool empty() const { return body.empty() && !endsLine; }  // the end of the text
    char first() const { return body.empty() ? '\n' : body.front(); }
};

// Reads DOS text: every CR is dropped, a Ctrl-Z (0x1A) ends the text.
class TextReader {
  public:
    // The reader starts at the file's current position; `buffer` must outlive it.
    TextReader(DosFile& file, std::span<std::uint8_t> buffer);

    // Reads one line as fgets() does: at most `capacity` - 1 characters, up to and
    // including the line feed, NUL-terminated (what `out` holds past the NUL is undefined).
    // `length` 0 means the end of the text.
    // A read error is reported as such, never as the end of the text.
    [[nodiscard]] DosStatus ReadLine(char* out, std::size_t capacity, std::size_t& length);
    // The piece ReadLine would give with `scratch.size()` as its capacity. A plain line
    // (CR LF at its end, no other byte below 0x1B) that lies in the buffer is seen there,
    // with no copy; any other piece is read into `scratch`. The views last until the next
    // read. (A plain line is taken here, in the caller's loop: it is most of every text.)
    [[nodiscard]] DosStatus NextPiece(std::span<char> scratch, TextPiece& piece) {
        if (TakePlainLine(scratch.size(), piece)) return DosStatus::Ok();
        return ReadPiece(scratch, piece);
    }

    // On-disk offset of the next byte the reader will take.
    std::uint64_t Position() const { return filePosition_ - (end_ - next_); }

    // Whether the text ended at a Ctrl-Z (rather than at the end of the file), and the
    // on-disk offset of that Ctrl-Z.
    bool endedAtMark() const { return endedAtMark_; }
    std::uint64_t markPosition() const { return markPosition_; }

  private:
    [[nodiscard]] DosStatus Refill();
    // Takes the next piece when it is a plain line in the buffer that fits `capacity` as
    // ReadLine's piece would: its body leaves room for the line feed, and its CR LF lies
    // in the buffer. Otherwise nothing is taken.
    bool TakePlainLine(std::size_t capacity, TextPiece& piece) {
        if (capacity <= 1 || next_ >= end_) return false;
        const std::uint8_t* const from = buffer_.data() + next_;
        const std::size_t room = std::min(end_ - next_, capacity - 1);
        const std::size_t at = text_scan::BytesBeforeMark(from, room);
        if (at == room || from[at] != '\r' || next_ + at + 1 >= end_ || from[at + 1] != '\n')
            return false;
        piece.body = std::string_view(reinterpret_cast<const char*>(from), at);
        piece.endsLine = true;
        piece.onDisk = std::string_view(reinterpret_cast<const char*>(from), at + 2);
        next_ += at + 2;
        return true;
    }
    // Any other piece, through ReadLine into `scratch`.
    [[nodiscard]] DosStatus ReadPiece(std::span<char> scratch, TextPiece& piece);

    DosFile& file_;
    std::span<std::uint8_t> buffer_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    std::uint64_t filePosition_;
    bool atEnd_ = false;  // end of file or Ctrl-Z seen
    bool endedAtMark_ = false;
    std::uint64_t markPosition_ = 0;
};

// Writes through a buffer, in DOS text mode (each "\n" becomes CR LF) or binary.
// Nothing is written when the writer goes away: the caller flushes, and looks at the result,
// before it closes the file. After a failed write every later call reports that failure.
class StreamWriter {
  public:
    StreamWriter(DosFile& file, std::span<std::uint8_t> buffer, bool textMode);
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // A write fails when a buffer flush it causes fails (a full disk).
    [[nodiscard]] DosStatus Write(std::string_view text);
    [[nodiscard]] DosStatus Write(const void* bytes, std::size_t size);
    // The piece with its line feed when it ends its line: its bytes on disk as they are
    // when it has them and the writer is in text mode, which is what writing it gives.
    [[nodiscard]] DosStatus WritePiece(const TextPiece& piece) {
        // Bytes on disk that fit in the buffer with room to spare are copied there at once.
        if (!failed_ && textMode_ && !piece.onDisk.empty() &&
            piece.onDisk.size() < buffer_.size() - fill_) {
            std::memcpy(buffer_.data() + fill_, piece.onDisk.data(), piece.onDisk.size());
            fill_ += piece.onDisk.size();
            return DosStatus::Ok();
        }
        return WritePieceThroughBuffer(piece);
    }
    // printf-style; the result of the format goes through Write.
    [[nodiscard]] DosStatus Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Bytes written as they are, also in text mode (after what is buffered).
    [[nodiscard]] DosStatus WriteUntranslated(const void* bytes, std::size_t size);
    [[nodiscard]] DosStatus Flush();

    // On-disk offset where the next byte will stand, buffered bytes included.
    std::uint64_t Position() const { return file_.Tell() + fill_; }
    DosFile& file() { return file_; }

  private:
    [[nodiscard]] DosStatus WritePieceThroughBuffer(const TextPiece& piece);
    [[nodiscard]] DosStatus Put(std::uint8_t byte);
    // Writes straight to the file; a failure is kept for every later call.
    [[nodiscard]] DosStatus WriteThrough(const void* bytes, std::size_t size);
    // Appends bytes as they are, flushing each time the buffer fills.
    [[nodiscard]] DosStatus Append(const std::uint8_t* bytes, std::size_t count);

    DosFile& file_;
    std::span<std::uint8_t> buffer_;
    std::size_t fill_ = 0;
    bool textMode_;
    bool failed_ = false;
    DosStatus failure_;  // the first failure, handed back by every later call
};

// A text that a Ctrl-Z ended before the end of its file may have more behind the mark (an
// editor's mark, with lines a program appended after it). When anything but more Ctrl-Zs
// follows the mark where `reader` stopped, the mark and everything after it in `source` are
// written byte for byte to `out`, so that a rewritten file loses nothing and a reader that
// stops at the mark sees what it saw before. `carried` is the number of bytes behind the
// mark, 0 when nothing was carried. `buffer` is any scratch space (the reader's is free by then).
[[nodiscard]] DosStatus CarryPastEndMark(const TextReader& reader, DosFile& source,
                                         StreamWriter& out, std::span<std::uint8_t> buffer,
                                         std::uint64_t& carried);

}  // namespace pellmere::platform
