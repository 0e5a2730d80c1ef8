// What --check finds and what --dry-run figures, and how both are shown: one line per item
// on standard output, or one JSON document there with --json.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pellmere::maint {

// One problem the check found: the file by the board's own name (MSGS\MSG3.DAT), where in
// it (a record, an offset, a unit), the kind (below) and what is wrong.
struct Problem {
    std::string file;
    std::string where;
    std::string kind;
    std::string detail;
};

// The kinds of problem, a short fixed vocabulary.
struct ProblemKind {
    const char* name;
    const char* meaning;
};
inline constexpr ProblemKind kProblemKinds[] = {
    {"size", "a file's size is not what its format allows"},
    {"path", "a message or download path does not lead to a directory"},
    {"counter", "a counter in SETUP.DAT disagrees with the files"},
    {"missing-file", "a file the board or the file list names is not there"},
    {"empty-slot", "an empty user record"},
    {"invalid-name", "a user name the board does not allow"},
    {"last-read", "a last-read pointer past its area's last message"},
    {"header", "a message data file's header disagrees with the files"},
    {"chain-past-end", "a text chain runs past the end of the data file"},
    {"chain-bad-block", "a text chain reaches a block with a bad marker or unit count"},
    {"chain-loop", "a text chain comes back to one of its own blocks"},
    {"chain-shared", "a text chain uses a block of another message's chain"},
    {"reference", "a message refers to a record past the end of the index"},
    {"unreached", "data file blocks that no message's chain reaches"},
    {"index", "an index differs from what a rebuild would write"},
    {"journal", "the journal of an interrupted run is pending"},
    {"temporary", "a temporary file left behind"},
};
bool IsProblemKind(std::string_view kind);

// Where the check hands each problem the moment it finds it, so that a board with a
// million faults costs no more memory than one with a single fault.
class ProblemSink {
  public:
    virtual ~ProblemSink() = default;
    virtual void Add(const Problem& problem) = 0;
};

// What the check found, apart from the problems themselves.
struct CheckSummary {
    std::uint64_t problems = 0;
    bool pendingJournal = false;
};

// Writes the check's report to `out` as the problems come: "FILE: WHERE: KIND: DETAIL",
// one line each, or with `json` one document {"board", "problems": [...],
// "pending_journal"}. Each problem object is made by the JSON library; only the brackets
// and commas between them are written here.
class CheckReportWriter final : public ProblemSink {
  public:
    CheckReportWriter(std::FILE* out, bool asJson, const std::string& board);
    void Add(const Problem& problem) override;
    // Ends the document; false when anything could not be written.
    [[nodiscard]] bool Finish(const CheckSummary& summary);

  private:
    void Put(const std::string& text);
    std::FILE* out_;
    bool json_;
    bool first_ = true;
    bool failed_ = false;
};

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

// Writes the dry run's report to `out` as the figures come, pass by pass in the order the
// passes run, so that a board with a hundred thousand users going costs no more memory
// than one with a few: text lines ("/U:   record 5 \"MARK YOUNG\": expired", then the
// pass's summary line), or one JSON document {"passes": {"/A": {...}, ...}} whose objects
// are each made by the JSON library.
class DryRunReportWriter {
  public:
    DryRunReportWriter(std::FILE* out, bool asJson);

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
    // Ends the document; false when anything could not be written.
    [[nodiscard]] bool Finish();

  private:
    void Put(const std::string& text);
    void BeginPass(const char* name, const char* opening);
    void Item(const std::string& json);
    std::FILE* out_;
    bool json_;
    bool firstPass_ = true;
    bool firstItem_ = true;
    bool failed_ = false;
};

}  // namespace pellmere::maint
