// SPDX-License-Identifier: MIT
// What --check finds and what --dry-run figures, and how both are shown: one line per item
// on standard output, or one JSON document there with --json.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/status.h"

namespace pellmere::maint {

// How much a finding matters. Damage: the board's structure is wrong (chains, headers,
// counters, indexes that do not match, a journal left pending, a short file). Notice:
// content a sysop may keep on purpose, or that a run cleans up by itself.
enum class Severity { kDamage, kNotice };
const char* SeverityName(Severity severity);

// The kinds of finding, a short fixed vocabulary; each has one severity and one remedy.
enum class Kind : unsigned {
    kSize,
    kShortFile,
    kPath,
    kMissingData,
    kCounter,
    kMissingFile,
    kEmptySlot,
    kInvalidName,
    kLastRead,
    kHeader,
    kChainPastEnd,
    kChainBadBlock,
    kChainLoop,
    kChainShared,
    kReference,
    kUnreached,
    kIndex,
    kReadOnly,
    kJournal,
    kTemporary,
};
struct ProblemKind {
    Kind kind;
    const char* name;
    Severity severity;
    const char* meaning;
    const char* remedy;  // what mends it; a finding may name it more exactly
};
inline constexpr ProblemKind kProblemKinds[] = {
    {Kind::kSize, "size", Severity::kDamage, "a file's size is not what its format allows",
     "restore the file from a backup"},
    {Kind::kShortFile, "short-file", Severity::kDamage,
     "a message data file is shorter than its index says", "restore the file from a backup"},
    {Kind::kPath, "path", Severity::kDamage,
     "a message or download path does not lead to a directory",
     "correct the path in SETUP.DAT or create the directory"},
    {Kind::kMissingData, "missing-data", Severity::kDamage,
     "a data file the board needs is not there", "restore the file from a backup"},
    {Kind::kCounter, "counter", Severity::kDamage,
     "a counter in SETUP.DAT disagrees with the files",
     "/X counts the files and the recounted areas again, /U the users, /M the purged areas"},
    {Kind::kMissingFile, "missing-file", Severity::kNotice,
     "a file the file list names is not on disk", "put the file back or remove its line"},
    {Kind::kEmptySlot, "empty-slot", Severity::kNotice, "an empty user record", "/U removes it"},
    {Kind::kInvalidName, "invalid-name", Severity::kNotice, "a user name the board does not allow",
     "/U removes the user"},
    {Kind::kLastRead, "last-read", Severity::kDamage,
     "a last-read pointer past its area's last message", "/M renumbers it"},
    {Kind::kHeader, "header", Severity::kDamage,
     "a message data file's header disagrees with the files",
     "/X recounts it (an area without bit 7 in its flags: /M rewrites it)"},
    {Kind::kChainPastEnd, "chain-past-end", Severity::kDamage,
     "a text chain runs past the end of the data file", "restore the file from a backup"},
    {Kind::kChainBadBlock, "chain-bad-block", Severity::kDamage,
     "a text chain reaches a block with a bad marker or unit count",
     "restore the file from a backup"},
    {Kind::kChainLoop, "chain-loop", Severity::kDamage,
     "a text chain comes back to one of its own blocks", "restore the file from a backup"},
    {Kind::kChainShared, "chain-shared", Severity::kDamage,
     "a text chain uses a block of another message's chain", "restore the file from a backup"},
    {Kind::kReference, "reference", Severity::kDamage,
     "a message refers to a record past the end of the index", "/M renumbers it"},
    {Kind::kUnreached, "unreached", Severity::kNotice,
     "data file blocks that no message's chain reaches", "/M reclaims them"},
    {Kind::kIndex, "index", Severity::kDamage, "an index differs from what a rebuild would write",
     "/X rebuilds it"},
    {Kind::kReadOnly, "read-only", Severity::kNotice,
     "a data file that maintenance replaces is read-only",
     "make it writable (chmod u+w): until then no run can replace it"},
    {Kind::kJournal, "journal", Severity::kDamage,
     "the journal of an interrupted run is pending or half written", "swabdeck --recover"},
    {Kind::kTemporary, "temporary", Severity::kNotice, "a temporary file left behind",
     "swabdeck --recover removes it (so does the next maintenance run)"},
};
inline constexpr std::size_t kKindCount = sizeof kProblemKinds / sizeof kProblemKinds[0];
const ProblemKind& KindInfo(Kind kind);
bool IsProblemKind(std::string_view name);

// One finding: the file by the board's own name (MSGS\MSG3.DAT) and its host path, where
// in it (words for people; a record number and a byte offset for programs), the kind,
// what is wrong and what mends it.
struct Problem {
    std::string file;
    std::string path;  // empty when the name leads nowhere on the host
    std::string where;
    std::optional<std::uint64_t> record;   // 0-based record of a record file
    std::optional<std::uint64_t> offset;   // byte offset in the file
    std::optional<std::uint32_t> message;  // 1-based message number of a message area
    Kind kind = Kind::kSize;
    std::string detail;
    std::string remedy;  // empty: the kind's own
};

// Where the check hands each finding the moment it finds it.
class ProblemSink {
  public:
    virtual ~ProblemSink() = default;
    virtual void Add(const Problem& problem) = 0;
};

// What the check found, apart from the findings themselves.
struct CheckSummary {
    std::uint64_t count[kKindCount] = {};
    bool pendingJournal = false;

    std::uint64_t Total() const;
    std::uint64_t Of(Severity severity) const;
};

// Text as valid UTF-8: well-formed sequences stay, any other byte becomes the four
// characters "\xNN". For host paths, which are bytes the host gave.
std::string EscapeToUtf8(std::string_view bytes);

// Holds a report in a temporary file outside the board until it is whole, then copies it
// to its stream: a run that fails half-way leaves nothing of it there.
class KeptOutput {
  public:
    KeptOutput() = default;
    ~KeptOutput();
    KeptOutput(const KeptOutput&) = delete;
    KeptOutput& operator=(const KeptOutput&) = delete;
    // False, with the reason in `why`, when the temporary file cannot be made. Without
    // it, the first Put makes the file.
    [[nodiscard]] bool Begin(std::string& why);
    void Put(std::string_view text);
    bool ok() const { return !failed_; }
    // Copies everything kept, less its first `skip` bytes, to `out` and flushes it; false
    // when anything failed.
    [[nodiscard]] bool CopyTo(std::FILE* out, std::size_t skip = 0);
    std::uint64_t size() const { return size_; }

  private:
    std::FILE* kept_ = nullptr;
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

// The check's report. Findings are kept in a temporary file outside the board until the
// check has finished, so that a check that fails half-way never leaves half a report on
// standard output (a program reading the JSON gets one whole document whatever happens),
// and memory stays the same however many findings there are. Text: one line per finding,
// "FILE: WHERE: KIND: DETAIL; REMEDY", then one line per kind found with its count,
// severity and remedy. JSON: {"board", "problems": [...], "summary": [...], "damage",
// "notices", "strict", "pending_journal"}, each object made by the JSON library.
class CheckReportWriter final : public ProblemSink {
  public:
    CheckReportWriter(std::FILE* out, bool asJson, const std::string& board, bool strict);
    ~CheckReportWriter() override;
    // Makes the temporary file; false (with errno's reason in `why`) when it cannot.
    [[nodiscard]] bool Begin(std::string& why);
    void Add(const Problem& problem) override;
    // A part of the report that another thread fills while this one goes on adding: its
    // findings stand where it was begun, before those added here afterwards. Its
    // temporary file is made when its first finding comes.
    ProblemSink& BeginSection();
    // Whether every finding so far could be kept; Finish writes nothing when not.
    bool Whole() const;
    // Writes the whole report; false when anything could not be kept or written.
    [[nodiscard]] bool Finish(const CheckSummary& summary);

  private:
    class Part;
    std::FILE* out_;
    bool json_;
    std::string board_;
    bool strict_;
    std::vector<std::unique_ptr<Part>> parts_;
};

// The document that stands in for a report when --check or --dry-run with --json fails:
// {"error": {"message": ..., "file": ...}}, the message as the console shows it with its
// lines joined by "; ", and the file the failure names ("file" null when it names none).
// False when it could not be written.
[[nodiscard]] bool WriteJsonFailure(std::FILE* out, const platform::DosStatus& failure);

// Tells a look's failure, once: on the console as a failed run tells it, and with `json`
// as the failure document on `out` in the report's place. Returns 1, the exit code.
int TellLookFailure(platform::Console& console, std::FILE* out, bool json,
                    const platform::DosStatus& failure);

// What a dry run figured, pass by pass; only the passes asked for are shown.
struct DeletedUser {
    std::uint32_t record = 0;  // 0-based position in USER.DAT
    std::string name;          // the board's bytes
    const char* reason = "";   // "empty", "invalid" or "expired"
};
struct AreaFigures {
    unsigned area = 0;
    std::uint32_t kept = 0, deleted = 0, expired = 0;
    std::uint64_t bytesBefore = 0, bytesAfter = 0;
};
struct RegistrationFigures {
    std::uint32_t kept = 0, archived = 0, removed = 0;
};
struct RemovedLine {
    std::uint64_t offset = 0;  // in the old BBSFILES.DAT
    std::string text;          // the board's bytes, without the line end
};
struct MissingFile {
    std::uint32_t offset = 0;  // of its line in the new BBSFILES.DAT
    unsigned area = 0;
    std::string name;
};
struct RebuildFigures {
    std::string switchName;  // "/X" or "/Z"
    bool registrationIndex = false;
    bool fileIndex = false;
    std::vector<unsigned> messageAreas;
};

// Writes the dry run's report as the figures come, pass by pass in the order the passes
// run, so that a board with a hundred thousand users going costs no more memory than one
// with a few: text lines ("/U:   record 5 \"MARK YOUNG\": expired", then the pass's
// summary line), or one JSON document {"board", "run_date", "passes": {"/A": {...}, ...}}
// whose objects are each made by the JSON library. Nothing reaches `out` before Finish.
class DryRunReportWriter {
  public:
    DryRunReportWriter(std::FILE* out, bool asJson);

    // `board` is the home directory's host path, `runDate` the run's date and time.
    [[nodiscard]] bool Begin(const std::string& board, const std::string& runDate,
                             std::string& why);
    void Registration(const RegistrationFigures& a);
    void BeginUsers();
    void GoingUser(const DeletedUser& user);
    void EndUsers(std::uint32_t kept, std::uint32_t going);
    void BeginMessages();
    void MessageArea(const AreaFigures& area);
    void EndMessages();
    void BeginFileList();
    void RemovedFileLine(const RemovedLine& line);
    void BeginMissingFiles();
    void MissingListedFile(const MissingFile& file);
    void EndFileList(std::uint64_t removed, std::uint64_t missing);
    void Rebuilds(const RebuildFigures& x);
    // Ends the document and writes it out; false when anything could not be written.
    [[nodiscard]] bool Finish();

  private:
    void Put(const std::string& text) { kept_.Put(text); }
    void BeginPass(const char* name, const char* opening);
    void Item(const std::string& json);
    std::FILE* out_;
    bool json_;
    KeptOutput kept_;
    bool firstPass_ = true;
    bool firstItem_ = true;
};

}  // namespace pellmere::maint
