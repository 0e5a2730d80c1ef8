// The unit of replacement: staged files, the journal that makes a set of them one change,
// its recovery after a crash, and the lock that keeps two runs on one board apart.
//
// The journal is a sequence of records, each framed as
//   OFFSET SIZE FIELD    MEANING
//        0    1 tag      what the record says (see Tag)
//        1    4 length   bytes of payload, little-endian
//        5    n payload  fields: strings as a 4-byte length and the bytes, numbers as 8 bytes
//      5+n    4 crc      CRC-32 of tag, length and payload
// While a unit is staged, SWABDECK.J$$ holds one kStaged record per temporary file, written
// before that file is created, so that recovery can remove the staged files of a unit that
// never committed. Commit adds the steps and a kCommit record (which covers every byte before
// it), flushes the file and renames it to SWABDECK.JNL: from then on the unit counts, and
// recovery finishes it. Every step can be done again without harm: a replace is done when its
// temporary file is gone, an append truncates the file back to its old length before it
// writes, a patch writes the same bytes again. A unit of one replaced file needs no kCommit:
// its rename is the one change, and SWABDECK.J$$ (removed only after the rename is flushed)
// still names the temporary file for recovery should the rename not have happened.
#include "platform/file_set.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "platform/vfs.h"

namespace pellmere::platform {
namespace {

enum class Tag : std::uint8_t {
    kStaged = 'S',   // a temporary file that may exist: temp path
    kReplace = 'R',  // temp path, final path, DOS name
    kAppend = 'A',   // temp path, final path, DOS name, length the file keeps
    kPatch = 'P',    // final path, DOS name, offset, bytes
    kTask = 'T',     // kind, data
    kCommit = 'C',   // bytes before this record, CRC-32 of them
};

constexpr std::size_t kFrameHead = 5;
constexpr std::size_t kFrameTail = 4;
constexpr std::size_t kCopyBlock = 1 << 16;
// A staged file is flushed at the commit: while the pass still writes it, every this many
// bytes, its write-out is started and a flush on the helper thread asked for, so that the
// flush at the commit has little left to wait for.
constexpr std::uint64_t kWriteBackStep = 1 << 20;
constexpr std::uint8_t kEndOfFileMark = 0x1A;

// CRC-32 (the polynomial of zip and PNG), enough to tell a torn or garbled journal.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    PutU32(out, static_cast<std::uint32_t>(size));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}
void PutString(std::vector<std::uint8_t>& out, std::string_view text) {
    PutBytes(out, text.data(), text.size());
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Appends one framed record to `out`.
void PutRecord(std::vector<std::uint8_t>& out, Tag tag, const std::vector<std::uint8_t>& payload) {
    std::size_t start = out.size();
    out.push_back(static_cast<std::uint8_t>(tag));
    PutU32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    PutU32(out, Crc32(0, out.data() + start, out.size() - start));
}

// Reads the fields of one payload; any field that runs past the end makes it bad.
class PayloadReader {
  public:
    PayloadReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Bytes(std::vector<std::uint8_t>& out) {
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
        out = 0;
        for (int i = 7; i >= 0; --i) out = out << 8 | data_[at_ + static_cast<std::size_t>(i)];
        at_ += 8;
        return true;
    }
    bool U32(std::uint32_t& out) {
        if (size_ - at_ < 4) return Bad();
        out = GetU32(data_ + at_);
        at_ += 4;
        return true;
    }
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

struct Step {
    Tag tag = Tag::kReplace;
    std::string tempPath;  // kReplace, kAppend
    std::string finalPath;
    std::string dosName;
    std::uint64_t number = 0;         // kAppend: length kept; kPatch: offset
    std::vector<std::uint8_t> bytes;  // kPatch
};

// What a journal file says.
struct Journal {
    std::vector<std::string> staged;  // every temporary file it names
    std::vector<Step> steps;
    std::vector<PendingTask> tasks;
    bool committed = false;  // it ends with a kCommit record that covers it whole
};

void AddStepRecord(std::vector<std::uint8_t>& out, const Step& step) {
    std::vector<std::uint8_t> p;
    if (step.tag != Tag::kPatch) PutString(p, step.tempPath);
    PutString(p, step.finalPath);
    PutString(p, step.dosName);
    if (step.tag != Tag::kReplace) PutU64(p, step.number);
    if (step.tag == Tag::kPatch) PutBytes(p, step.bytes.data(), step.bytes.size());
    PutRecord(out, step.tag, p);
}

void AddTaskRecord(std::vector<std::uint8_t>& out, const PendingTask& task) {
    std::vector<std::uint8_t> p;
    PutString(p, task.kind);
    PutBytes(p, task.data.data(), task.data.size());
    PutRecord(out, Tag::kTask, p);
}

// `before`: the bytes of the file ahead of this record (which the CRC covers with `out`).
void AddCommitRecord(std::vector<std::uint8_t>& out, std::uint64_t bytesBefore,
                     std::uint32_t crcBefore) {
    std::vector<std::uint8_t> p;
    PutU64(p, bytesBefore);
    PutU32(p, crcBefore);
    PutRecord(out, Tag::kCommit, p);
}

// Reads records up to the first one that is torn or garbled: what lies behind it was never
// part of a committed journal.
Journal ParseJournal(const std::vector<std::uint8_t>& file) {
    Journal j;
    std::size_t at = 0;
    while (file.size() - at >= kFrameHead + kFrameTail) {
        const std::uint8_t* frame = file.data() + at;
        std::uint32_t length = GetU32(frame + 1);
        if (file.size() - at - kFrameHead - kFrameTail < length) break;
        std::size_t frameSize = kFrameHead + length + kFrameTail;
        if (Crc32(0, frame, kFrameHead + length) != GetU32(frame + kFrameHead + length)) break;
        PayloadReader r(frame + kFrameHead, length);
        auto tag = static_cast<Tag>(frame[0]);
        bool good = false;
        switch (tag) {
            case Tag::kStaged: {
                std::string temp;
                good = r.String(temp) && r.ok();
                if (good) j.staged.push_back(std::move(temp));
                break;
            }
            case Tag::kReplace:
            case Tag::kAppend:
            case Tag::kPatch: {
                Step s;
                s.tag = tag;
                good = (tag == Tag::kPatch || r.String(s.tempPath)) && r.String(s.finalPath) &&
                       r.String(s.dosName) && (tag == Tag::kReplace || r.U64(s.number)) &&
                       (tag != Tag::kPatch || r.Bytes(s.bytes)) && r.ok();
                if (good) {
                    if (tag != Tag::kPatch) j.staged.push_back(s.tempPath);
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

std::string ParentOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string LastDosComponent(std::string_view dosName) {
    std::size_t cut = dosName.find_last_of("\\/:");
    return std::string(cut == std::string_view::npos ? dosName : dosName.substr(cut + 1));
}

// A commit that failed after its journal counted: nothing may stage until recovery has
// finished that unit, or a new temporary file could be taken for one of its steps.
bool unfinishedUnit = false;

DosStatus Unfinished() {
    return DosStatus::Failure(EEXIST, kJournalName);
}

// Where the file a DOS name finally leads to lies, and what it is.
struct Target {
    std::string path;  // host path of the file itself (through any link)
    bool exists = false;
    RawStat stat;
};

DosStatus LocateTarget(std::string_view dosName, Target& out) {
    out = Target{};
    HostPath host;
    DosStatus status = ResolveDosName(dosName, host);
    if (!status.ok()) return status;
    FileSystem& fs = CurrentFileSystem();
    out.path = host.path;
    if (!host.exists) return DosStatus::Ok();
    if (int error = fs.Stat(host.path, out.stat)) return DosStatus::Failure(error, dosName);
    // A link that leads nowhere: there is no file to replace, and replacing the link would
    // lose it.
    if (!out.stat.exists) return DosStatus::Failure(ENOENT, dosName);
    if (out.stat.isDirectory) return DosStatus::Failure(EISDIR, dosName);
    if (!out.stat.isRegular) return DosStatus::Failure(kNotRegularFile, dosName);
    if (IsReadOnlyMode(out.stat.mode)) return DosStatus::Failure(EACCES, dosName);
    // A link the resolution judged has given the real path of its file; it is not looked
    // up again, or a link changed since would be followed unjudged. Any other name is made
    // absolute through its directory, so that two names of one file are one path.
    if (!host.followedLink) {
        const std::string leaf = host.path.substr(host.path.find_last_of('/') + 1);
        std::string directory;
        if (int error = fs.RealPath(ParentOf(host.path), directory))
            return DosStatus::Failure(error, dosName);
        out.path = directory.empty() || directory.back() == '/' ? directory + leaf
                                                                : directory + "/" + leaf;
    }
    out.exists = true;
    return DosStatus::Ok();
}

DosStatus RemoveIfPresent(const std::string& hostPath, std::string_view name, bool& removed) {
    removed = false;
    int error = CurrentFileSystem().Unlink(hostPath);
    if (error == ENOENT) return DosStatus::Ok();
    if (error != 0) return DosStatus::Failure(error, name);
    removed = true;
    return DosStatus::Ok();
}

DosStatus Exists(const std::string& hostPath, std::string_view name, bool& exists) {
    RawStat st;
    if (int error = CurrentFileSystem().Stat(hostPath, st)) return DosStatus::Failure(error, name);
    exists = st.exists;
    return DosStatus::Ok();
}

DosStatus ReadWhole(const std::string& hostPath, std::string_view name,
                    std::vector<std::uint8_t>& out) {
    out.clear();
    DosFile file;
    DosStatus status = DosFile::OpenHost(hostPath, name, RawOpen::kRead, file);
    if (!status.ok()) return status;
    std::uint64_t size = 0;
    status = file.Size(size);
    if (!status.ok()) return status;
    out.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    status = file.Read(out.data(), out.size(), got);
    if (!status.ok()) return status;
    out.resize(got);
    return file.Close();
}

// Creates SWABDECK.J$$ for the journal of a unit. One that exists already was left by a
// crash and stays for recovery; one this call created but could not open to the end (the
// look at what was opened failed) is removed again, since nothing names it.
DosStatus CreateJournalTemp(DosFile& out) {
    DosStatus status =
        DosFile::OpenHost(kJournalTempName, kJournalTempName, RawOpen::kCreateNew, out);
    if (!status.ok() && status.error() != EEXIST)
        (void)CurrentFileSystem().Unlink(kJournalTempName);
    return status;
}

// Writes `bytes` as the whole of a new file `path`, flushes it and renames it to `finalPath`,
// then flushes the board's directory.
DosStatus WriteJournalFile(const std::vector<std::uint8_t>& bytes) {
    FileSystem& fs = CurrentFileSystem();
    if (int error = fs.Unlink(kJournalTempName); error != 0 && error != ENOENT)
        return DosStatus::Failure(error, kJournalTempName);
    DosFile file;
    DosStatus status =
        DosFile::OpenHost(kJournalTempName, kJournalTempName, RawOpen::kCreateNew, file);
    if (status.ok()) status = file.WriteAll(bytes.data(), bytes.size());
    if (status.ok()) status = file.Sync();
    if (status.ok()) status = file.Close();
    if (!status.ok()) {
        file = DosFile();
        (void)fs.Unlink(kJournalTempName);
        return status;
    }
    if (int error = fs.Rename(kJournalTempName, kJournalName)) {
        (void)fs.Unlink(kJournalTempName);
        return DosStatus::Failure(error, kJournalName);
    }
    if (int error = fs.SyncDirectory(".")) return DosStatus::Failure(error, kJournalName);
    return DosStatus::Ok();
}

// A committed journal that holds nothing but `tasks`.
DosStatus WriteTasksJournal(const std::vector<PendingTask>& tasks) {
    std::vector<std::uint8_t> bytes;
    for (const PendingTask& task : tasks) AddTaskRecord(bytes, task);
    AddCommitRecord(bytes, bytes.size(), Crc32(0, bytes.data(), bytes.size()));
    return WriteJournalFile(bytes);
}

// Ends a journal whose steps are all done: it goes, or keeps only the pending tasks.
DosStatus CloseJournal(const Journal& j) {
    if (j.tasks.empty()) {
        if (int error = CurrentFileSystem().Unlink(kJournalName); error != 0 && error != ENOENT)
            return DosStatus::Failure(error, kJournalName);
        return DosStatus::Ok();
    }
    if (j.steps.empty()) return DosStatus::Ok();  // it holds the tasks already
    return WriteTasksJournal(j.tasks);
}

// Appends the collected bytes of `step` to its file, which keeps its first `number` bytes.
DosStatus ApplyAppend(const Step& step) {
    DosFile from;
    DosStatus status = DosFile::OpenHost(step.tempPath, step.tempPath, RawOpen::kRead, from);
    if (!status.ok()) return status;
    DosFile to;
    status = DosFile::OpenHost(step.finalPath, step.dosName, RawOpen::kReadWriteCreate, to);
    if (status.ok()) status = to.Truncate(step.number);
    if (status.ok()) status = to.Seek(step.number);
    std::vector<std::uint8_t> block(kCopyBlock);
    while (status.ok()) {
        std::size_t got = 0;
        status = from.Read(block.data(), block.size(), got);
        if (status.ok() && got > 0) status = to.WriteAll(block.data(), got);
        if (got < block.size()) break;
    }
    if (status.ok()) status = to.Sync();
    if (status.ok()) status = to.Close();
    if (status.ok()) status = from.Close();
    return status;
}

// Whether the file already holds `bytes` at `offset`.
DosStatus HoldsAlready(const std::string& hostPath, std::string_view name, std::uint64_t offset,
                       std::span<const std::uint8_t> bytes, bool& holds) {
    holds = false;
    DosFile file;
    DosStatus status = DosFile::OpenHost(hostPath, name, RawOpen::kRead, file);
    if (!status.ok()) return status;
    std::vector<std::uint8_t> now(bytes.size());
    std::size_t got = 0;
    status = file.Seek(offset);
    if (status.ok()) status = file.Read(now.data(), now.size(), got);
    if (!status.ok()) return status;
    holds = got == bytes.size() && std::equal(bytes.begin(), bytes.end(), now.begin());
    return file.Close();
}

// The date of a file whose patch changes nothing moves on, as the write would move it.
DosStatus MarkRewritten(const std::string& hostPath, std::string_view name) {
    DosFile file;
    DosStatus status = DosFile::OpenHost(hostPath, name, RawOpen::kReadWrite, file);
    if (status.ok()) status = file.SetModifiedNow();
    if (status.ok()) status = file.Close();
    return status;
}

DosStatus ApplyPatch(const Step& step) {
    DosFile file;
    DosStatus status = DosFile::OpenHost(step.finalPath, step.dosName, RawOpen::kReadWrite, file);
    if (status.ok()) status = file.Seek(step.number);
    if (status.ok()) status = file.WriteAll(step.bytes.data(), step.bytes.size());
    if (status.ok()) status = file.Sync();
    if (status.ok()) status = file.Close();
    return status;
}

// Flushes each of `directories` once. One directory may come under two spellings (the
// board's files that exist have their real, absolute path; a new one keeps the relative name
// it was given), so when there are several they are told apart by what they are.
DosStatus SyncDirectories(const std::set<std::string>& directories) {
    FileSystem& fs = CurrentFileSystem();
    std::set<std::pair<std::uint64_t, std::uint64_t>> synced;
    for (const std::string& directory : directories) {
        if (directories.size() > 1) {
            RawStat st;
            if (int error = fs.Stat(directory, st)) return DosStatus::Failure(error, directory);
            if (st.exists && !synced.insert({st.device, st.inode}).second) continue;
        }
        if (int error = fs.SyncDirectory(directory)) return DosStatus::Failure(error, directory);
    }
    return DosStatus::Ok();
}

// Does every step of a committed journal that is not done yet, flushes what it changed, and
// ends the journal. `finished` gets the DOS names of the steps done now. `fresh`: the commit
// that wrote the journal does its steps, so every staged file is still there to be put in
// place and there is nothing to look for.
DosStatus FinishUnit(const Journal& j, std::vector<std::string>& finished, bool fresh) {
    FileSystem& fs = CurrentFileSystem();
    std::set<std::string> directories;
    std::vector<const Step*> appended;
    for (const Step& step : j.steps) {
        if (step.tag == Tag::kPatch) {
            DosStatus status = ApplyPatch(step);
            if (!status.ok()) return status;
            finished.push_back(step.dosName);
            continue;
        }
        bool pending = fresh;
        if (!fresh) {
            DosStatus status = Exists(step.tempPath, step.dosName, pending);
            if (!status.ok()) return status;
        }
        directories.insert(ParentOf(step.finalPath));
        if (!pending) continue;  // done before: the temporary file goes only once it is
        if (step.tag == Tag::kReplace) {
            if (int error = fs.Rename(step.tempPath, step.finalPath))
                return DosStatus::Failure(error, step.dosName);
        } else {
            DosStatus status = ApplyAppend(step);
            if (!status.ok()) return status;
            appended.push_back(&step);
        }
        finished.push_back(step.dosName);
    }
    if (DosStatus status = SyncDirectories(directories); !status.ok()) return status;
    // The collected bytes are kept until every step is on disk: their absence says the
    // append is done.
    for (const Step& step : j.steps) {
        if (step.tag != Tag::kAppend) continue;
        bool removed = false;
        DosStatus status = RemoveIfPresent(step.tempPath, step.dosName, removed);
        if (!status.ok()) return status;
    }
    return CloseJournal(j);
}

}  // namespace

struct FileSet::State {
    struct Staged {
        Tag tag = Tag::kReplace;
        std::string finalDos;
        std::string tempDos;
        Target target;
        std::string tempPath;
        bool dropTrailingEndMark = false;
        std::unique_ptr<DosFile> file;
    };
    struct Patch {
        std::string finalDos;
        std::string finalPath;
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
        // The file holds these bytes already: only its date moves on, as the write would
        // move it, and there is nothing to journal or flush.
        bool unchanged = false;
    };

    bool dryRun = false;
    std::vector<Staged> staged;
    std::vector<Patch> patches;
    std::vector<PendingTask> tasks;
    // SWABDECK.J$$ while files are staged, and what was written to it.
    DosFile intent;
    std::uint64_t intentBytes = 0;
    std::uint32_t intentCrc = 0;
    std::uint64_t stagedBytes = 0;

    DosStatus CheckNew(std::string_view finalName, const std::string& finalPath,
                       const std::string& tempPath) const {
        for (const Staged& s : staged)
            if (s.target.path == finalPath || s.tempPath == tempPath || s.tempPath == finalPath ||
                s.target.path == tempPath)
                return DosStatus::Failure(EINVAL, finalName);
        for (const Patch& p : patches)
            if (p.finalPath == finalPath || p.finalPath == tempPath)
                return DosStatus::Failure(EINVAL, finalName);
        if (finalPath == tempPath) return DosStatus::Failure(EINVAL, finalName);
        return DosStatus::Ok();
    }

    // Names `tempPath` in SWABDECK.J$$ before it is created, so that it cannot be left behind.
    DosStatus RecordIntent(const std::string& tempPath) {
        if (!intent.isOpen()) {
            // A journal left by a crash must be recovered first: its staged files are
            // named only there.
            DosStatus status = CreateJournalTemp(intent);
            if (!status.ok()) return status;
            intentBytes = 0;
            intentCrc = 0;
        }
        std::vector<std::uint8_t> p, record;
        PutString(p, tempPath);
        PutRecord(record, Tag::kStaged, p);
        return WriteIntent(record);
    }

    DosStatus WriteIntent(const std::vector<std::uint8_t>& bytes) {
        DosStatus status = intent.WriteAll(bytes.data(), bytes.size());
        if (!status.ok()) return status;
        intentCrc = Crc32(intentCrc, bytes.data(), bytes.size());
        intentBytes += bytes.size();
        return DosStatus::Ok();
    }

    DosStatus StageFile(Tag tag, std::string_view finalName, std::string_view tempName,
                        bool dropEndMark, DosFile*& out) {
        out = nullptr;
        if (unfinishedUnit && !dryRun) return Unfinished();
        Staged s;
        s.tag = tag;
        s.finalDos = std::string(finalName);
        s.tempDos = std::string(tempName);
        s.dropTrailingEndMark = dropEndMark;
        DosStatus status = LocateTarget(finalName, s.target);
        if (!status.ok()) return status;
        // Beside the file itself, so that the rename never crosses file systems.
        std::string directory = ParentOf(s.target.path);
        std::string tempLeaf = LastDosComponent(tempName);
        s.tempPath = directory == "."   ? tempLeaf
                     : directory == "/" ? "/" + tempLeaf
                                        : directory + "/" + tempLeaf;
        status = CheckNew(finalName, s.target.path, s.tempPath);
        if (!status.ok()) return status;
        s.file = std::make_unique<DosFile>();
        if (dryRun) {
            status = DosFile::OpenHost("/dev/null", tempName, RawOpen::kReadWrite, *s.file, true);
            if (!status.ok()) return status;
        } else {
            status = RecordIntent(s.tempPath);
            if (!status.ok()) return status;
            // Named in the journal from here on: a failure below still removes the file.
            staged.push_back(std::move(s));
            Staged& added = staged.back();
            status = DosFile::OpenHost(added.tempPath, tempName, RawOpen::kCreateNew, *added.file);
            if (status.error() == EEXIST) {
                // A stale file of that name (even a link or a FIFO) goes; the new one is ours.
                bool removed = false;
                status = RemoveIfPresent(added.tempPath, tempName, removed);
                if (!status.ok()) return status;
                status =
                    DosFile::OpenHost(added.tempPath, tempName, RawOpen::kCreateNew, *added.file);
            }
            if (!status.ok()) return status;
            added.file->StartWriteBackEvery(kWriteBackStep);
            out = added.file.get();
            return DosStatus::Ok();
        }
        out = s.file.get();
        staged.push_back(std::move(s));
        return DosStatus::Ok();
    }

    // Flushes a staged file and closes it; a replacement takes the old file's mode, owner and
    // group first. An append learns how much of its file stays.
    DosStatus Seal(Staged& s, Step& step) {
        FileSystem& fs = CurrentFileSystem();
        DosFile& file = *s.file;
        DosStatus status;
        step.tag = s.tag;
        // Bytes for a file that is not there are the whole new file: put in place by a rename,
        // as a replacement is, with no copy and no second flush. (It is created with the same
        // mode and owner either way.)
        if (s.tag == Tag::kAppend && !s.target.exists) step.tag = Tag::kReplace;
        step.tempPath = s.tempPath;
        step.finalPath = s.target.path;
        step.dosName = s.finalDos;
        if (s.tag == Tag::kReplace && s.target.exists) {
            // The owner first: a change of owner may clear the set-id bits of the mode.
            if (fs.IsSuperuser()) status = file.SetOwner(s.target.stat.owner, s.target.stat.group);
            if (status.ok()) status = file.SetMode(s.target.stat.mode);
        }
        if (s.tag == Tag::kAppend && s.target.exists) {
            status = KeptLength(s, step.number);
        }
        std::uint64_t size = 0;
        if (status.ok()) status = file.Size(size);
        if (status.ok()) status = file.Sync();
        if (status.ok()) status = file.Close();
        stagedBytes += size;
        return status;
    }

    DosStatus KeptLength(const Staged& s, std::uint64_t& kept) {
        DosFile file;
        DosStatus status = DosFile::OpenHost(s.target.path, s.finalDos, RawOpen::kRead, file);
        if (status.ok()) status = file.Size(kept);
        if (status.ok() && s.dropTrailingEndMark && kept >= 2) {
            std::uint8_t last = 0;
            std::size_t got = 0;
            status = file.Seek(kept - 1);
            if (status.ok()) status = file.Read(&last, 1, got);
            if (status.ok() && got == 1 && last == kEndOfFileMark) --kept;
        }
        if (status.ok()) status = file.Close();
        return status;
    }

    // Commits a unit of one replaced file without a committed journal. SWABDECK.J$$ names
    // the staged file until the rename is on disk: a crash before the rename leaves it for
    // recovery to remove, and after the rename that name is gone, so whatever a crash leaves
    // is the whole old file or the whole new one, and recovery removes the rest.
    DosStatus PutInPlace(const Step& step) {
        FileSystem& fs = CurrentFileSystem();
        DosStatus status = intent.Close();
        if (!status.ok()) {
            DiscardFiles();
            return status;
        }
        if (int error = fs.Rename(step.tempPath, step.finalPath)) {
            DiscardFiles();
            return DosStatus::Failure(error, step.dosName);
        }
        // Nothing staged is left to remove.
        staged.clear();
        patches.clear();
        intentBytes = 0;
        intentCrc = 0;
        // SWABDECK.J$$ goes only after the flush: should the rename not reach the disk, the
        // staged file that would come back is still named there. A flush that fails leaves
        // it so, for recovery (and no unit can stage before that).
        if (int error = fs.SyncDirectory(ParentOf(step.finalPath)))
            return DosStatus::Failure(error, step.dosName);
        if (int error = fs.Unlink(kJournalTempName); error != 0 && error != ENOENT)
            return DosStatus::Failure(error, kJournalTempName);
        return DosStatus::Ok();
    }

    void DiscardFiles() {
        FileSystem& fs = CurrentFileSystem();
        bool allRemoved = true;
        for (Staged& s : staged) {
            *s.file = DosFile();
            if (dryRun) continue;
            int error = fs.Unlink(s.tempPath);
            if (error != 0 && error != ENOENT) allRemoved = false;
        }
        staged.clear();
        patches.clear();
        if (intent.isOpen() || intentBytes > 0) {
            intent = DosFile();
            // A staged file that would not go is still named there, for recovery.
            if (allRemoved) (void)fs.Unlink(kJournalTempName);
        }
        intentBytes = 0;
        intentCrc = 0;
    }
};

FileSet::FileSet(bool dryRun) : state_(std::make_unique<State>()) {
    state_->dryRun = dryRun;
}

FileSet::~FileSet() {
    Discard();
}

DosStatus FileSet::Stage(std::string_view finalName, std::string_view tempName, DosFile*& out) {
    return state_->StageFile(Tag::kReplace, finalName, tempName, false, out);
}

DosStatus FileSet::StageAppend(std::string_view finalName, std::string_view tempName,
                               bool dropTrailingEndMark, DosFile*& out) {
    return state_->StageFile(Tag::kAppend, finalName, tempName, dropTrailingEndMark, out);
}

DosStatus FileSet::StagePatch(std::string_view finalName, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes) {
    State& st = *state_;
    if (unfinishedUnit && !st.dryRun) return Unfinished();
    Target target;
    DosStatus status = LocateTarget(finalName, target);
    if (!status.ok()) return status;
    if (!target.exists) return DosStatus::Failure(ENOENT, finalName);
    status = st.CheckNew(finalName, target.path, std::string());
    if (!status.ok()) return status;
    bool unchanged = false;
    if (!st.dryRun) {
        status = HoldsAlready(target.path, finalName, offset, bytes, unchanged);
        if (!status.ok()) return status;
    }
    st.patches.push_back(
        {std::string(finalName), target.path, offset, {bytes.begin(), bytes.end()}, unchanged});
    return DosStatus::Ok();
}

void FileSet::AddPendingTask(PendingTask task) {
    state_->tasks.push_back(std::move(task));
}

const std::vector<PendingTask>& FileSet::pendingTasks() const {
    return state_->tasks;
}

void FileSet::ResolvePendingTasks() {
    state_->tasks.clear();
}

DosStatus FileSet::Commit() {
    State& st = *state_;
    st.stagedBytes = 0;
    if (st.dryRun) {
        for (State::Staged& s : st.staged) st.stagedBytes += s.file->Tell();
        for (const State::Patch& p : st.patches) st.stagedBytes += p.bytes.size();
        st.DiscardFiles();
        return DosStatus::Ok();
    }
    if (unfinishedUnit) return Unfinished();

    // 1. Every staged file whole on disk, with the old file's mode and owner. The write-out of
    // all of them starts first, so that the flush of the first one takes the others' along
    // and theirs have little left to wait for.
    for (State::Staged& s : st.staged) {
        if (st.staged.size() < 2) break;
        if (DosStatus status = s.file->StartWriteBack(); !status.ok()) {
            st.DiscardFiles();
            return status;
        }
    }
    Journal j;
    for (State::Staged& s : st.staged) {
        Step step;
        DosStatus status = st.Seal(s, step);
        if (!status.ok()) {
            st.DiscardFiles();
            return status;
        }
        j.steps.push_back(std::move(step));
    }
    for (State::Patch& p : st.patches) {
        if (p.unchanged) {
            DosStatus status = MarkRewritten(p.finalPath, p.finalDos);
            if (!status.ok()) {
                st.DiscardFiles();
                return status;
            }
            continue;
        }
        Step step;
        step.tag = Tag::kPatch;
        step.finalPath = p.finalPath;
        step.dosName = p.finalDos;
        step.number = p.offset;
        step.bytes = std::move(p.bytes);
        st.stagedBytes += step.bytes.size();
        j.steps.push_back(std::move(step));
    }
    j.tasks = st.tasks;

    if (j.steps.empty()) {
        st.DiscardFiles();
        // Nothing to put in place: the journal keeps the tasks, or goes with them.
        if (!j.tasks.empty()) return WriteTasksJournal(j.tasks);
        return CloseJournal(j);
    }

    // One replaced file and nothing else: its rename alone is the whole change.
    if (j.steps.size() == 1 && j.steps[0].tag == Tag::kReplace && j.tasks.empty()) {
        // A journal that is there holds work this unit may be the end of (tasks it
        // resolves): that unit goes through the journal.
        bool journaled = false;
        DosStatus status = Exists(kJournalName, kJournalName, journaled);
        if (!status.ok()) {
            st.DiscardFiles();
            return status;
        }
        if (!journaled) return st.PutInPlace(j.steps[0]);
    }

    // 2. The journal, flushed and renamed: from here on the unit counts.
    std::vector<std::uint8_t> bytes;
    for (const Step& step : j.steps) AddStepRecord(bytes, step);
    for (const PendingTask& task : j.tasks) AddTaskRecord(bytes, task);
    DosStatus status;
    if (!st.intent.isOpen())  // only patches: nothing was staged under a temporary name
        status = CreateJournalTemp(st.intent);
    std::uint32_t crc = Crc32(st.intentCrc, bytes.data(), bytes.size());
    AddCommitRecord(bytes, st.intentBytes + bytes.size(), crc);
    if (status.ok()) status = st.WriteIntent(bytes);
    if (status.ok()) status = st.intent.Sync();
    if (status.ok()) status = st.intent.Close();
    if (!status.ok()) {
        st.DiscardFiles();
        return status;
    }
    FileSystem& fs = CurrentFileSystem();
    if (int error = fs.Rename(kJournalTempName, kJournalName)) {
        st.DiscardFiles();
        return DosStatus::Failure(error, kJournalName);
    }
    // The staged files now belong to the journal.
    st.staged.clear();
    st.patches.clear();
    st.intentBytes = 0;
    st.intentCrc = 0;
    status = DosStatus::Ok();
    if (int error = fs.SyncDirectory(".")) status = DosStatus::Failure(error, kJournalName);

    // 3. The steps, the directory flushes, and the end of the journal.
    std::vector<std::string> finished;
    if (status.ok()) status = FinishUnit(j, finished, true);
    if (!status.ok()) unfinishedUnit = true;
    return status;
}

void FileSet::Discard() {
    state_->DiscardFiles();
}

std::uint64_t FileSet::stagedBytes() const {
    return state_->stagedBytes;
}

DosStatus RecoverPendingUnit(RecoveryReport& report) {
    report = RecoveryReport{};
    FileSystem& fs = CurrentFileSystem();

    // A unit that never committed: its staged files go, and the journal it was writing.
    bool exists = false;
    DosStatus status = Exists(kJournalTempName, kJournalTempName, exists);
    if (!status.ok()) return status;
    if (exists) {
        std::vector<std::uint8_t> bytes;
        status = ReadWhole(kJournalTempName, kJournalTempName, bytes);
        if (!status.ok()) return status;
        for (const std::string& temp : ParseJournal(bytes).staged) {
            bool removed = false;
            status = RemoveIfPresent(temp, temp, removed);
            if (!status.ok()) return status;
            if (removed) report.removed.push_back(temp);
        }
        if (int error = fs.Unlink(kJournalTempName); error != 0 && error != ENOENT)
            return DosStatus::Failure(error, kJournalTempName);
        report.removed.push_back(kJournalTempName);
    }

    status = Exists(kJournalName, kJournalName, exists);
    if (!status.ok()) return status;
    if (exists) {
        std::vector<std::uint8_t> bytes;
        status = ReadWhole(kJournalName, kJournalName, bytes);
        if (!status.ok()) return status;
        Journal j = ParseJournal(bytes);
        if (!j.committed) {
            // Only a storage fault makes a renamed journal torn (it is flushed before the
            // rename), and then no step of it was done: the unit did not happen.
            for (const std::string& temp : j.staged) {
                bool removed = false;
                status = RemoveIfPresent(temp, temp, removed);
                if (!status.ok()) return status;
                if (removed) report.removed.push_back(temp);
            }
            if (int error = fs.Unlink(kJournalName); error != 0 && error != ENOENT)
                return DosStatus::Failure(error, kJournalName);
            report.removed.push_back(kJournalName);
        } else {
            report.journalFound = !j.steps.empty();
            status = FinishUnit(j, report.finished, false);
            if (!status.ok()) return status;
            report.pendingTasks = j.tasks;
        }
    }
    if (!report.removed.empty()) {
        if (int error = fs.SyncDirectory(".")) return DosStatus::Failure(error, ".");
    }
    unfinishedUnit = false;
    return DosStatus::Ok();
}

BoardLock::~BoardLock() {
    if (handle_ >= 0) (void)CurrentFileSystem().Close(handle_);
}

DosStatus BoardLock::Acquire() {
    if (handle_ >= 0) return DosStatus::Ok();
    if (int error = CurrentFileSystem().LockDirectory(".", handle_)) {
        handle_ = -1;
        return DosStatus::Failure(error, ".");
    }
    return DosStatus::Ok();
}

}  // namespace pellmere::platform
