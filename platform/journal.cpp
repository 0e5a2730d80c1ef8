// SPDX-License-Identifier: MIT
// The journal's records, their reading, and the rules its names keep.
#include "platform/journal.h"

#include <errno.h>

#include <cstdlib>
#include <utility>

#include <zlib.h>

#include "common/bytes.h"

#include "platform/dos_names.h"
#include "platform/files.h"
#include "platform/vfs.h"

namespace pellmere::platform::journal {
namespace {

// The head of a frame is its tag and length, the tail its CRC, so a record with an empty payload
// takes 9 bytes. PutRecord builds the same layout without these constants, so the two must change
// together.
constexpr std::size_t kFrameHead = 5;
constexpr std::size_t kFrameTail = 4;

// Fields appended to a record's bytes, little-endian.
void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // The vector grows first and the address is taken afterwards, since growing may move the
    // bytes.
    out.resize(out.size() + 4);
    PutU32(out.data() + out.size() - 4, v);
}
void AppendU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    out.resize(out.size() + 8);
    PutU64(out.data() + out.size() - 8, v);
}
void AppendBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    AppendU32(out, static_cast<std::uint32_t>(size));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}
void AppendString(std::vector<std::uint8_t>& out, std::string_view text) {
    AppendBytes(out, text.data(), text.size());
}

// Appends one framed record to `out`.
void PutRecord(std::vector<std::uint8_t>& out, Tag tag, const std::vector<std::uint8_t>& payload) {
    std::size_t start = out.size();
    out.push_back(static_cast<std::uint8_t>(tag));
    AppendU32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // The CRC is worked out before AppendU32 grows the vector, so it covers tag, length and
    // payload but not itself. It begins at `start` because `out` may already hold earlier records.
    AppendU32(out, Crc32(0, out.data() + start, out.size() - start));
}

// Reads the fields of one payload; any field that runs past the end makes it bad.
class PayloadReader {
  public:
    PayloadReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Bytes(std::vector<std::uint8_t>& out) {
        // `at_` never passes `size_`, so the subtraction cannot wrap. Comparing what is left with
        // `n`, rather than adding `n` to `at_`, keeps a huge length from a garbled file from
        // overflowing.
        if (size_ - at_ < 4) return Bad();
        std::uint32_t n = GetU32(data_ + at_);
        at_ += 4;
        if (size_ - at_ < n) return Bad();
        out.assign(data_ + at_, data_ + at_ + n);
        at_ += n;
        return true;
    }
    bool String(std::string& out) {
        std::vector<std::uint8_t> bytes;
        if (!Bytes(bytes)) return false;
        out.assign(bytes.begin(), bytes.end());
        return true;
    }
    bool U64(std::uint64_t& out) {
        if (size_ - at_ < 8) return Bad();
        out = GetU64(data_ + at_);
        at_ += 8;
        return true;
    }
    bool U32(std::uint32_t& out) {
        if (size_ - at_ < 4) return Bad();
        out = GetU32(data_ + at_);
        at_ += 4;
        return true;
    }
    // Bytes left over after the last field make the payload bad too, so a record must hold exactly
    // the fields its tag calls for.
    bool ok() const { return ok_ && at_ == size_; }

  private:
    bool Bad() {
        ok_ = false;
        return false;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

bool DriveMapped(char letter) {
    return MappedDriveRoot(letter) != nullptr;
}

}  // namespace

// Passing an earlier result as `crc` carries the sum on, so a journal written in pieces can be
// summed piece by piece. crc32_z takes its length as a size_t.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc, bytes, size));
}

void AddStagedRecord(std::vector<std::uint8_t>& out, std::string_view finalName,
                     std::string_view partner) {
    std::vector<std::uint8_t> p;
    AppendString(p, finalName);
    AppendString(p, partner);
    PutRecord(out, Tag::kStaged, p);
}

// The tag decides which fields follow the name, and ParseJournal reads them back under the same
// conditions in the same order. Replacing USER.DAT by USER.$$$ gives a payload of 4 + 8 + 4 + 8 =
// 24 bytes and a frame of 33.
void AddStepRecord(std::vector<std::uint8_t>& out, const Step& step) {
    std::vector<std::uint8_t> p;
    AppendString(p, step.finalName);
    if (step.tag != Tag::kPatch) AppendString(p, step.partner);
    if (step.tag != Tag::kReplace) AppendU64(p, step.number);
    if (step.tag == Tag::kPatch) AppendBytes(p, step.bytes.data(), step.bytes.size());
    PutRecord(out, step.tag, p);
}

void AddTaskRecord(std::vector<std::uint8_t>& out, const PendingTask& task) {
    std::vector<std::uint8_t> p;
    AppendString(p, task.kind);
    AppendBytes(p, task.data.data(), task.data.size());
    PutRecord(out, Tag::kTask, p);
}

// Both values must be taken before this record is appended. Its payload is 8 + 4 bytes, so the
// whole frame is 21.
void AddCommitRecord(std::vector<std::uint8_t>& out, std::uint64_t bytesBefore,
                     std::uint32_t crcBefore) {
    std::vector<std::uint8_t> p;
    AppendU64(p, bytesBefore);
    AppendU32(p, crcBefore);
    PutRecord(out, Tag::kCommit, p);
}

// Walks the frames from the start and stops at the first that fails a check. Temporary names
// gathered before that point stay in `staged` even when the journal is not committed, while steps
// and tasks are given out whole or not at all.
Journal ParseJournal(const std::vector<std::uint8_t>& file) {
    Journal j;
    std::size_t at = 0;
    while (file.size() - at >= kFrameHead + kFrameTail) {
        const std::uint8_t* frame = file.data() + at;
        std::uint32_t length = GetU32(frame + 1);
        // Checked before the CRC is fetched, which lies beyond the payload. With 20 bytes left, a
        // payload may have at most 11; a length of 12 would put the CRC past the end.
        if (file.size() - at - kFrameHead - kFrameTail < length) break;
        std::size_t frameSize = kFrameHead + length + kFrameTail;
        if (Crc32(0, frame, kFrameHead + length) != GetU32(frame + kFrameHead + length)) break;
        PayloadReader r(frame + kFrameHead, length);
        // Any byte may stand here. One that matches no tag reaches no case, leaves `good` false
        // and ends the reading.
        auto tag = static_cast<Tag>(frame[0]);
        bool good = false;
        switch (tag) {
            case Tag::kStaged: {
                Step s;
                s.tag = tag;
                good = r.String(s.finalName) && r.String(s.partner) && r.ok();
                if (good) j.staged.push_back(std::move(s));
                break;
            }
            case Tag::kReplace:
            case Tag::kAppend:
            case Tag::kPatch: {
                Step s;
                s.tag = tag;
                good = r.String(s.finalName) && (tag == Tag::kPatch || r.String(s.partner)) &&
                       (tag == Tag::kReplace || r.U64(s.number)) &&
                       (tag != Tag::kPatch || r.Bytes(s.bytes)) && r.ok();
                if (good) {
                    // A patch is written in place and has no temporary file. For the others the
                    // names are copied here, before the step is moved away below.
                    if (tag != Tag::kPatch)
                        j.staged.push_back({Tag::kStaged, s.finalName, s.partner, 0, {}});
                    j.steps.push_back(std::move(s));
                }
                break;
            }
            case Tag::kTask: {
                PendingTask t;
                good = r.String(t.kind) && r.Bytes(t.data) && r.ok();
                if (good) j.tasks.push_back(std::move(t));
                break;
            }
            case Tag::kCommit: {
                std::uint64_t before = 0;
                std::uint32_t crc = 0;
                // The commit record must state its own offset and be the last thing in the file.
                // After 66 bytes of records it has to say 66, and the file has to end at 87.
                good = r.U64(before) && r.U32(crc) && r.ok() && before == at &&
                       crc == Crc32(0, file.data(), at) && at + frameSize == file.size();
                j.committed = good;
                break;
            }
        }
        if (!good) break;
        at += frameSize;
    }
    if (!j.committed) {
        j.steps.clear();
        j.tasks.clear();
    }
    return j;
}

DosStatus ReadJournalFile(const char* name, std::vector<std::uint8_t>& out) {
    out.clear();
    // The size first: a file planted to be huge (a sparse one costs nothing to make) is
    // refused before any memory is taken for it.
    RawStat st;
    if (int error = CurrentFileSystem().Stat(name, st)) return DosStatus::Failure(error, name);
    // Stat can succeed and still say that nothing is there, so absence is turned into an error
    // here.
    if (!st.exists) return DosStatus::Failure(ENOENT, name);
    if (st.size > kMaxJournalBytes) return DosStatus::Failure(kBadJournal, name);
    DosFile file;
    DosStatus status = DosFile::OpenHost(name, name, RawOpen::kRead, file);
    if (!status.ok()) return status;
    // One byte more than it may hold: a file that grew since the look at its size is
    // refused as well.
    out.resize(static_cast<std::size_t>(st.size) + 1);
    std::size_t got = 0;
    status = file.Read(out.data(), out.size(), got);
    if (!status.ok()) return status;
    if (got > kMaxJournalBytes) return DosStatus::Failure(kBadJournal, name);
    // Cut back to the bytes really read: ParseJournal wants the commit record to end exactly where
    // the vector does, and the spare byte would spoil that.
    out.resize(got);
    return file.Close();
}

DosStatus CheckBoardName(std::string_view dosName) {
    if (dosName.empty() || dosName.size() > kMaxNameBytes)
        return DosStatus::Failure(kBadJournal, dosName);
    if (dosName.find('\0') != std::string_view::npos)
        return DosStatus::Failure(kBadJournal, dosName);
    std::string_view rest = dosName;
    if (HasDriveLetter(rest)) {
        if (!DriveMapped(rest[0])) return DosStatus::Failure(kDriveNotMapped, dosName);
        rest.remove_prefix(2);
    } else if (IsDosSeparator(rest[0]) && !DriveMapped('C')) {
        // Taken from the host's root, which is no part of the board.
        return DosStatus::Failure(kOutsideBoard, dosName);
    }
    // `start` may equal the size, so the empty component after a closing separator is visited as
    // well. Empty components pass this loop; a separator at the end is refused after it.
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = start;
        while (end < rest.size() && !IsDosSeparator(rest[end])) ++end;
        std::string_view component = rest.substr(start, end - start);
        if (component == "." || component == "..")
            return DosStatus::Failure(kOutsideBoard, dosName);
        // Another drive letter inside the name ("MSGS\C:X") is no name a pass builds.
        if (component.find(':') != std::string_view::npos)
            return DosStatus::Failure(kBadJournal, dosName);
        start = end + 1;
    }
    // A bare drive such as "C:" leaves `rest` empty and is treated like a name ending in a
    // separator, as neither names a file.
    if (IsDosSeparator(rest.empty() ? '\\' : rest.back()))
        return DosStatus::Failure(kBadJournal, dosName);
    return DosStatus::Ok();
}

// "C:\A\.\B\..\X.DAT" becomes "C:\A\X.DAT", and "..\..\X" becomes "X". Doubled separators
// collapse, and those between components come out as backslashes. The result can be empty, as for
// ".", which CheckBoardName refuses.
std::string JournalName(std::string_view dosName) {
    std::string_view rest = dosName;
    std::string prefix;
    if (HasDriveLetter(rest)) {
        prefix = std::string(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    // The leading separator is kept in the prefix because the loop drops the empty component in
    // front of it; without this a name from the root would turn into a relative one.
    if (!rest.empty() && IsDosSeparator(rest[0])) prefix += rest[0];
    std::vector<std::string_view> kept;
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = start;
        while (end < rest.size() && !IsDosSeparator(rest[end])) ++end;
        std::string_view component = rest.substr(start, end - start);
        if (component == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!component.empty() && component != ".") {
            kept.push_back(component);
        }
        start = end + 1;
    }
    std::string name = prefix;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) name += '\\';
        name += kept[i];
    }
    return name;
}

// A colon also ends the directory, so "C:USER.DAT" gives "USER.DAT". The view points into the
// caller's text, and is empty when the name ends in a separator.
std::string_view LastComponent(std::string_view dosName) {
    std::size_t cut = dosName.find_last_of("\\/:");
    return cut == std::string_view::npos ? dosName : dosName.substr(cut + 1);
}

std::string_view DirectoryPart(std::string_view dosName) {
    return dosName.substr(0, dosName.size() - LastComponent(dosName).size());
}

// For "MSGS\USER.DAT" the partner "user.$$$" passes, while "USER.BAK" does not. The stem comes
// from the last component and so holds no separator or colon; matching it with the exact length
// keeps a directory out of the partner.
bool IsPartnerName(std::string_view finalName, std::string_view partner) {
    static constexpr std::string_view kExtensions[] = {"$$$", "I$$", "D$$", "A$$"};
    std::string_view leaf = LastComponent(finalName);
    std::string_view stem = leaf.substr(0, leaf.find('.'));
    // The size is compared before the dot is looked up, so the index stays inside `partner`. A
    // leaf such as ".DAT" has no stem and no partner.
    if (stem.empty() || partner.size() != stem.size() + 4 || partner[stem.size()] != '.')
        return false;
    if (!SameIgnoringCase(partner.substr(0, stem.size()), stem)) return false;
    std::string_view extension = partner.substr(stem.size() + 1);
    for (std::string_view allowed : kExtensions)
        if (SameIgnoringCase(extension, allowed)) return true;
    return false;
}

}  // namespace pellmere::platform::journal
