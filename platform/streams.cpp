// SPDX-License-Identifier: MIT
// Buffered DOS text and binary streams over a DosFile, in a buffer the caller lends: the
// file is read and written in whole buffers, never a system call per line or record.
#include "platform/streams.h"

#include <errno.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/format.h"

namespace pellmere::platform {
namespace {

constexpr std::uint8_t kCarriageReturn = '\r';
constexpr std::uint8_t kLineFeed = '\n';
constexpr std::uint8_t kEndOfText = 0x1A;  // Ctrl-Z

}  // namespace

TextReader::TextReader(DosFile& file, std::span<std::uint8_t> buffer)
    : file_(file), buffer_(buffer), filePosition_(file.Tell()) {}

DosStatus TextReader::Refill() {
    next_ = 0;
    end_ = 0;
    std::size_t got = 0;
    DosStatus status = file_.Read(buffer_.data(), buffer_.size(), got);
    // Bytes that arrived before an error are still good: keep them for a later call.
    end_ = got;
    filePosition_ += got;
    if (!status.ok()) return status;
    // DosFile::Read fills the whole buffer unless the file ends, so a short block is the last.
    if (got < buffer_.size() || got == 0) atEnd_ = true;
    return DosStatus::Ok();
}

DosStatus TextReader::ReadLine(char* out, std::size_t capacity, std::size_t& length) {
    length = 0;
    if (capacity == 0) return DosStatus::Ok();
    // Counted in a local: `out` could alias `length`, which would cost a store per byte.
    std::size_t taken = 0;
    const std::size_t limit = capacity - 1;
    bool lineEnded = false;
    while (taken < limit && !lineEnded) {
        if (next_ == end_) {
            if (atEnd_) break;
            DosStatus status = Refill();
            if (!status.ok()) {
                out[taken] = '\0';
                length = taken;
                return status;
            }
            if (next_ == end_) break;
        }
        // Locals: a store through `out` may alias any member.
        const std::uint8_t* const bytes = buffer_.data();
        const std::size_t end = end_;
        std::size_t i = next_;
        bool stopped = false;  // at the Ctrl-Z, which stays unread for good
        while (i < end && taken < limit) {
            // Eight bytes at a time, up to the first byte below 0x1B: only LF, CR and Ctrl-Z
            // (all below 0x1B) end a run of text. The word is stored whole; the bytes from
            // the one that stopped it on are overwritten or lie past the piece.
            if (i + 8 <= end && taken + 8 <= limit) {
                std::uint64_t word;
                std::memcpy(&word, bytes + i, 8);
                std::memcpy(out + taken, &word, 8);
                const std::size_t run = text_scan::BytesBelowMark(word);
                i += run;
                taken += run;
                if (run == 8) continue;
            }
            const std::uint8_t c = bytes[i];
            if (c == kCarriageReturn) {  // every CR is dropped
                ++i;
                // The usual line end, CR LF, is taken in one step.
                if (i < end && bytes[i] == kLineFeed) {
                    out[taken++] = static_cast<char>(kLineFeed);
                    ++i;
                    lineEnded = true;
                    break;
                }
                continue;
            }
            if (c == kEndOfText) {
                stopped = true;
                break;
            }
            out[taken++] = static_cast<char>(c);
            ++i;
            if (c == kLineFeed) {
                lineEnded = true;
                break;
            }
        }
        next_ = i;
        if (stopped) {
            atEnd_ = true;
            endedAtMark_ = true;
            markPosition_ = Position();
            break;
        }
    }
    out[taken] = '\0';
    length = taken;
    return DosStatus::Ok();
}

DosStatus TextReader::ReadPiece(std::span<char> scratch, TextPiece& piece) {
    piece = TextPiece{};
    std::size_t length = 0;
    const DosStatus status = ReadLine(scratch.data(), scratch.size(), length);
    piece.endsLine = length > 0 && scratch[length - 1] == '\n';
    piece.body = std::string_view(scratch.data(), piece.endsLine ? length - 1 : length);
    return status;
}

StreamWriter::StreamWriter(DosFile& file, std::span<std::uint8_t> buffer, bool textMode)
    : file_(file), buffer_(buffer), textMode_(textMode) {}

DosStatus StreamWriter::Flush() {
    if (failed_) return failure_;
    if (fill_ == 0) return DosStatus::Ok();
    const std::size_t fill = fill_;
    fill_ = 0;
    return WriteThrough(buffer_.data(), fill);
}

DosStatus StreamWriter::WriteThrough(const void* bytes, std::size_t size) {
    DosStatus status = file_.WriteAll(bytes, size);
    if (!status.ok()) {
        failed_ = true;
        failure_ = status;
    }
    return status;
}

DosStatus StreamWriter::Append(const std::uint8_t* run, std::size_t count) {
    if (buffer_.empty()) return WriteThrough(run, count);
    while (count > 0) {
        std::size_t n = std::min(count, buffer_.size() - fill_);
        std::memcpy(buffer_.data() + fill_, run, n);
        fill_ += n;
        run += n;
        count -= n;
        if (fill_ == buffer_.size()) {
            DosStatus status = Flush();
            if (!status.ok()) return status;
        }
    }
    return DosStatus::Ok();
}

DosStatus StreamWriter::WritePieceThroughBuffer(const TextPiece& piece) {
    if (failed_) return failure_;
    if (textMode_ && !piece.onDisk.empty())
        return Append(reinterpret_cast<const std::uint8_t*>(piece.onDisk.data()),
                      piece.onDisk.size());
    if (DosStatus status = Write(piece.body); !status.ok()) return status;
    return piece.endsLine ? Put(kLineFeed) : DosStatus::Ok();
}

DosStatus StreamWriter::Put(std::uint8_t byte) {
    return Write(&byte, 1);
}

DosStatus StreamWriter::Write(std::string_view text) {
    return Write(text.data(), text.size());
}

DosStatus StreamWriter::Write(const void* bytes, std::size_t size) {
    if (failed_) return failure_;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    const std::uint8_t lineEnd[2] = {kCarriageReturn, kLineFeed};

    if (!textMode_) return Append(data, size);
    // Text that fits even if every byte were a line feed is copied straight into the
    // buffer, a run up to each line feed at a time (a line, as a rule, is one run).
    if (buffer_.size() - fill_ >= 2 * size) {
        std::uint8_t* to = buffer_.data() + fill_;
        const std::uint8_t* from = data;
        const std::uint8_t* const stop = data + size;
        while (from != stop) {
            const void* found = std::memchr(from, kLineFeed, static_cast<std::size_t>(stop - from));
            const std::uint8_t* const runEnd =
                found != nullptr ? static_cast<const std::uint8_t*>(found) : stop;
            const auto run = static_cast<std::size_t>(runEnd - from);
            std::memcpy(to, from, run);
            to += run;
            from = runEnd;
            if (from == stop) break;
            *to++ = kCarriageReturn;
            *to++ = kLineFeed;
            ++from;
        }
        fill_ = static_cast<std::size_t>(to - buffer_.data());
        if (fill_ == buffer_.size()) return Flush();
        return DosStatus::Ok();
    }
    std::size_t i = 0;
    while (i < size) {
        const void* found = std::memchr(data + i, kLineFeed, size - i);
        std::size_t runEnd =
            found != nullptr
                ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data)
                : size;
        DosStatus status = Append(data + i, runEnd - i);
        if (!status.ok()) return status;
        i = runEnd;
        if (found != nullptr) {
            status = Append(lineEnd, sizeof lineEnd);
            if (!status.ok()) return status;
            ++i;
        }
    }
    return DosStatus::Ok();
}

DosStatus StreamWriter::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    return Write(text.data(), text.size());
}

DosStatus StreamWriter::WriteUntranslated(const void* bytes, std::size_t size) {
    DosStatus status = Flush();
    if (!status.ok()) return status;
    return WriteThrough(bytes, size);
}

DosStatus CarryPastEndMark(const TextReader& reader, DosFile& source, StreamWriter& out,
                           std::span<std::uint8_t> buffer, std::uint64_t& carried) {
    carried = 0;
    if (!reader.endedAtMark() || buffer.empty()) return DosStatus::Ok();
    const std::uint64_t from = reader.markPosition();
    // First only look: a file that holds nothing but marks from there on is handled as a
    // text that ends at its mark.
    DosStatus status = source.Seek(from + 1);
    bool more = false;
    while (status.ok() && !more) {
        std::size_t got = 0;
        status = source.Read(buffer.data(), buffer.size(), got);
        if (!status.ok() || got == 0) break;
        for (std::size_t i = 0; i < got && !more; ++i) more = buffer[i] != kEndOfText;
        if (got < buffer.size()) break;
    }
    if (!status.ok() || !more) return status;

    status = source.Seek(from);
    while (status.ok()) {
        std::size_t got = 0;
        status = source.Read(buffer.data(), buffer.size(), got);
        if (!status.ok() || got == 0) break;
        status = out.WriteUntranslated(buffer.data(), got);
        carried += got;
        if (got < buffer.size()) break;
    }
    if (!status.ok()) carried = 0;
    if (carried > 0) --carried;  // the mark itself was there before as well
    return status;
}

}  // namespace pellmere::platform
