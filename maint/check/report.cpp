// SPDX-License-Identifier: MIT
// The reports of --check and --dry-run as text lines and as JSON (nlohmann-json, so every
// name is escaped as JSON wants it); the board's texts are shown as UTF-8.
#include "maint/check/report.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "maint/board/run_state.h"
#include "maint/check/cp437.h"
#include "platform/format.h"

namespace pellmere::maint {

using nlohmann::json;
using platform::Format;

// Both names have six letters, the width the "%-6s" severity column in Finish allows for.
const char* SeverityName(Severity severity) {
    return severity == Severity::kDamage ? "damage" : "notice";
}

// Uses the enum's value as the row number without comparing the row's own `kind`, so kProblemKinds
// must list its rows in the order of Kind: Kind::kPath is 2 and row 2 is "path". A kind added in
// the middle needs its row at the same place.
const ProblemKind& KindInfo(Kind kind) {
    return kProblemKinds[static_cast<unsigned>(kind)];
}

bool IsProblemKind(std::string_view name) {
    for (const ProblemKind& k : kProblemKinds)
        if (name == k.name) return true;
    return false;
}

std::uint64_t CheckSummary::Total() const {
    std::uint64_t total = 0;
    for (const std::uint64_t n : count) total += n;
    return total;
}

// `count` and kProblemKinds share one index, so a count takes its severity from the row with the
// same number. Of() for the two severities together gives Total().
std::uint64_t CheckSummary::Of(Severity severity) const {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < kKindCount; ++k)
        if (kProblemKinds[k].severity == severity) total += count[k];
    return total;
}

// Goes through the bytes once, taking a whole sequence or escaping a single byte at each step. A
// lone CP437 byte 0xE9 at the end looks like the lead of three bytes, does not fit, and comes out
// as "\xE9" in four characters. A backslash already in the text passes unchanged.
std::string EscapeToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        std::size_t length = 0;
        std::uint32_t lowest = 0;
        if (lead < 0x80) {
            // A lead outside these ranges keeps length 0 and is escaped: 0x80 to 0xBF are
            // continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards
            // would pass U+10FFFF.
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, lowest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, lowest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, lowest = 0x10000;
        }
        // The length test comes before the loop and stops it from reading past the end when a
        // sequence is cut short.
        bool whole = length > 0 && at + length <= bytes.size();
        // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four. For E2 82 AC the code goes 0x02, 0x82, 0x20AC.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; whole && i < length; ++i) {
            const auto next = static_cast<unsigned char>(bytes[at + i]);
            if ((next & 0xC0) != 0x80) whole = false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8 either.
        if (whole && length > 1 &&
            (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            whole = false;
        if (whole) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            out += Format("\\x%02X", lead);
            // Only the lead is consumed, so the bytes after it are judged afresh: E2 followed by
            // "A" gives "\xE2A", and the "A" is not lost.
            ++at;
        }
    }
    return out;
}

KeptOutput::~KeptOutput() {
    if (kept_ != nullptr) std::fclose(kept_);
}

bool KeptOutput::Begin(std::string& why) {
    // An unnamed file in the system's temporary directory: it goes when it is closed,
    // however the program ends.
    kept_ = std::tmpfile();
    // errno is read straight after tmpfile, before another library call can change it.
    if (kept_ == nullptr) why = std::strerror(errno);
    return kept_ != nullptr;
}

// Reports nothing itself: a failure sets `failed_`, which stays set, and ok() and CopyTo tell of
// it later. Callers can therefore put many pieces and test once at the end.
void KeptOutput::Put(std::string_view text) {
    if (kept_ == nullptr && !failed_) {
        kept_ = std::tmpfile();
        if (kept_ == nullptr) failed_ = true;
    }
    if (kept_ == nullptr || std::fwrite(text.data(), 1, text.size(), kept_) != text.size())
        failed_ = true;
    // Counts the bytes handed in, even when the write failed; `failed_` is what tells whether the
    // size can be relied on.
    size_ += text.size();
}

// An output that got no text and has no file counts as success, as for a section without findings.
// Otherwise an earlier failed Put makes this return false before a byte reaches `out`.
bool KeptOutput::CopyTo(std::FILE* out, std::size_t skip) {
    if (kept_ == nullptr && !failed_ && size_ == 0) return true;  // nothing was kept
    // A stream that was written must be flushed or repositioned before it is read; the seek also
    // goes back to the start, past `skip` bytes but not beyond what was kept.
    if (kept_ == nullptr || failed_ || std::fflush(kept_) != 0 ||
        std::fseek(kept_, static_cast<long>(std::min<std::uint64_t>(skip, size_)), SEEK_SET) != 0)
        return false;
    std::vector<char> block(1 << 16);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), kept_);
        if (got > 0 && std::fwrite(block.data(), 1, got, out) != got) return false;
        if (got < block.size()) break;
    }
    // A short read ends the loop both at the end of the file and on an error, and ferror tells the
    // two apart.
    return std::ferror(kept_) == 0 && std::fflush(out) == 0;
}

namespace {

// Console text as one line: its lines without their ends and trailing blanks, the empty
// ones left out, joined by "; ".
std::string OneLine(std::string_view text) {
    // "\n\rCannot open \n\rStopped\n\r" becomes "Cannot open; Stopped". Carriage returns are
    // dropped wherever they stand, so "\n\r" and "\r\n" both work as line ends.
    std::string joined, line;
    auto take = [&] {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
        line.clear();
    };
    for (const char c : text) {
        if (c == '\n') take();
        if (c != '\r' && c != '\n') line += c;
    }
    // Takes the last line when the text does not end in a newline; after a newline the line is
    // empty and adds nothing.
    take();
    return joined;
}

}  // namespace

bool WriteJsonFailure(std::FILE* out, const platform::DosStatus& failure) {
    const std::string& file = failure.name();
    // The JSON library's dump() throws on a string that is not valid UTF-8, so both texts are
    // converted first: the message by escaping stray bytes, the file name from CP437.
    const json document = {{"error",
                            {{"message", EscapeToUtf8(OneLine(failure.Shown()))},
                             {"file", file.empty() ? json(nullptr) : json(Cp437ToUtf8(file))}}}};
    const std::string text = document.dump(2) + "\n";
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

int TellLookFailure(platform::Console& console, std::FILE* out, bool json,
                    const platform::DosStatus& failure) {
    // The code is held while the document is written and comes back even if that write fails.
    const int code = FatalExit(console, failure);
    if (json) (void)WriteJsonFailure(out, failure);
    return code;
}

namespace {

// One finding as the report shows it: a text line, or a JSON object behind ",\n    " (the
// comma of the report's first finding is left out when the report is written).
std::string FormatFinding(const Problem& p, bool asJson) {
    const ProblemKind& kind = KindInfo(p.kind);
    const std::string remedy = p.remedy.empty() ? std::string(kind.remedy) : p.remedy;
    if (!asJson) {
        // The board's bytes reach a terminal only as \xNN.
        return platform::PrintableBytes(p.file) + ": " + p.where + ": " + kind.name + ": " +
               platform::PrintableBytes(p.detail) + "; " + platform::PrintableBytes(remedy) + "\n";
    }
    // The board's own texts go through the CP437 conversion, while the host path is only escaped.
    // `where` appears in text lines only; JSON readers get the record, offset and message number
    // instead.
    json object = {{"file", Cp437ToUtf8(p.file)},
                   {"path", p.path.empty() ? json(nullptr) : json(EscapeToUtf8(p.path))},
                   {"kind", kind.name},
                   {"severity", SeverityName(kind.severity)},
                   {"detail", Cp437ToUtf8(p.detail)},
                   {"remedy", Cp437ToUtf8(remedy)}};
    // These three keys are left out when they have no value, unlike "path", which is then null.
    if (p.record) object["record"] = *p.record;
    if (p.offset) object["offset"] = *p.offset;
    if (p.message) object["message"] = *p.message;
    // The comma comes first so that a finding can be written without knowing whether another
    // follows, or which part of the report it lands in.
    return ",\n    " + object.dump();
}

}  // namespace

// Each part formats into its own KeptOutput, so a thread filling a section shares no file or
// counter with the thread adding to another part.
class CheckReportWriter::Part final : public ProblemSink {
  public:
    explicit Part(bool asJson) : json_(asJson) {}
    void Add(const Problem& problem) override { kept.Put(FormatFinding(problem, json_)); }
    KeptOutput kept;

  private:
    bool json_;
};

CheckReportWriter::CheckReportWriter(std::FILE* out, bool asJson, const std::string& board,
                                     bool strict)
    : out_(out), json_(asJson), board_(board), strict_(strict) {}

// Defined here, where Part is complete, because destroying the unique_ptrs needs its definition
// and the header only declares it.
CheckReportWriter::~CheckReportWriter() = default;

// Must come before Add, which writes to the last part and needs one to exist.
bool CheckReportWriter::Begin(std::string& why) {
    parts_.push_back(std::make_unique<Part>(json_));
    return parts_.back()->kept.Begin(why);
}

void CheckReportWriter::Add(const Problem& p) {
    parts_.back()->Add(p);
}

// Adds two parts: the section, and a fresh one for later calls of Add. After Begin the list is
// [A]; a section makes it [A, S, B], Add then fills B, and Finish writes A, S, B. The reference
// stays good when the vector grows, since the vector holds pointers to the parts.
ProblemSink& CheckReportWriter::BeginSection() {
    parts_.push_back(std::make_unique<Part>(json_));
    Part& section = *parts_.back();
    parts_.push_back(std::make_unique<Part>(json_));
    return section;
}

// Reads each part's state without a lock, so a thread filling a section must be done before this
// or Finish is called.
bool CheckReportWriter::Whole() const {
    for (const std::unique_ptr<Part>& part : parts_)
        if (!part->kept.ok()) return false;
    return true;
}

bool CheckReportWriter::Finish(const CheckSummary& summary) {
    // With `strict`, 2 damage and 3 notices are written as 5 and 0. The per-kind lines still show
    // each kind's own severity.
    const std::uint64_t damage =
        summary.Of(Severity::kDamage) + (strict_ ? summary.Of(Severity::kNotice) : 0);
    const std::uint64_t notices = strict_ ? 0 : summary.Of(Severity::kNotice);
    std::string head, tail;
    if (json_) {
        head = "{\n  \"board\": " + json(EscapeToUtf8(board_)).dump() + ",\n  \"problems\": [";
        json perKind = json::array();
        for (std::size_t k = 0; k < kKindCount; ++k) {
            if (summary.count[k] == 0) continue;
            perKind.push_back({{"kind", kProblemKinds[k].name},
                               {"count", summary.count[k]},
                               {"severity", SeverityName(kProblemKinds[k].severity)},
                               {"remedy", kProblemKinds[k].remedy}});
        }
        // With no findings this closes the head's "[" as "[]". The choice rests on the summary's
        // total, so the summary must count the same findings that were added.
        tail = std::string(summary.Total() == 0 ? "]" : "\n  ]") +
               ",\n  \"summary\": " + perKind.dump() +
               ",\n  \"damage\": " + std::to_string(damage) +
               ",\n  \"notices\": " + std::to_string(notices) +
               ",\n  \"strict\": " + (strict_ ? "true" : "false") +
               ",\n  \"pending_journal\": " + (summary.pendingJournal ? "true" : "false") + "\n}\n";
    } else if (summary.Total() > 0) {
        tail = "\n";
        for (std::size_t k = 0; k < kKindCount; ++k) {
            if (summary.count[k] == 0) continue;
            tail += Format("%10llu %-15s %-6s %s\n",
                           static_cast<unsigned long long>(summary.count[k]), kProblemKinds[k].name,
                           SeverityName(kProblemKinds[k].severity), kProblemKinds[k].remedy);
        }
    }
    // Tested before the head goes out, so that a finding that could not be kept leaves nothing of
    // the report on the stream.
    if (!Whole()) return false;
    if (std::fwrite(head.data(), 1, head.size(), out_) != head.size()) return false;
    bool first = true;
    for (const std::unique_ptr<Part>& part : parts_) {
        // In JSON the first part that holds anything loses one byte, the comma before its first
        // finding. If A is empty and S is not, S is the one that gives it up.
        if (!part->kept.CopyTo(out_, json_ && first && part->kept.size() > 0 ? 1 : 0)) return false;
        if (part->kept.size() > 0) first = false;
    }
    return std::fwrite(tail.data(), 1, tail.size(), out_) == tail.size() && std::fflush(out_) == 0;
}

DryRunReportWriter::DryRunReportWriter(std::FILE* out, bool asJson) : out_(out), json_(asJson) {}

bool DryRunReportWriter::Begin(const std::string& board, const std::string& runDate,
                               std::string& why) {
    if (!kept_.Begin(why)) return false;
    // The text form has no heading, so there the board and the date are not written.
    if (json_) {
        Put("{\n  \"board\": " + json(EscapeToUtf8(board)).dump() +
            ",\n  \"run_date\": " + json(runDate).dump() + ",\n  \"passes\": {");
    }
    return true;
}

// `opening` is the pass's object up to its first list, which the items then fill.
void DryRunReportWriter::BeginPass(const char* name, const char* opening) {
    // `opening` goes in as raw JSON and must already be well formed. The item flag starts again
    // for each pass, while `firstPass_` lasts for the whole document and also decides how Finish
    // closes it.
    if (!json_) return;
    Put(std::string(firstPass_ ? "\n    " : ",\n    ") + json(name).dump() + ": " + opening);
    firstPass_ = false;
    firstItem_ = true;
}

// Does not look at `json_`: its callers return earlier in text mode.
void DryRunReportWriter::Item(const std::string& object) {
    Put((firstItem_ ? "\n      " : ",\n      ") + object);
    firstItem_ = false;
}

void DryRunReportWriter::Registration(const RegistrationFigures& a) {
    if (!json_) {
        Put(Format("/A: %u records kept, %u archived, %u removed\n", a.kept, a.archived,
                   a.removed));
        return;
    }
    // The object is whole already, so this pass needs no closing call. The dumped string is a
    // temporary that lives until the call returns, long enough for BeginPass to copy it.
    BeginPass(
        "/A",
        json{{"kept", a.kept}, {"archived", a.archived}, {"removed", a.removed}}.dump().c_str());
}

void DryRunReportWriter::BeginUsers() {
    BeginPass("/U", "{\"deleted\": [");
}

void DryRunReportWriter::GoingUser(const DeletedUser& d) {
    if (!json_) {
        Put(Format("/U:   record %u \"%s\": %s\n", d.record,
                   platform::PrintableBytes(d.name).c_str(), d.reason));
        return;
    }
    Item(json{{"record", d.record}, {"name", Cp437ToUtf8(d.name)}, {"reason", d.reason}}.dump());
}

void DryRunReportWriter::EndUsers(std::uint32_t kept, std::uint32_t going) {
    if (!json_) {
        Put(Format("/U: %u users kept, %u go\n", kept, going));
        return;
    }
    // The kept count is known only after the users have gone by, so it follows the list: with none
    // going the pass reads {"deleted": [], "kept": 12}. `going` is shown in text only, as the list
    // itself gives it.
    Put(Format("%s], \"kept\": %u}", firstItem_ ? "" : "\n    ", kept));
}

void DryRunReportWriter::BeginMessages() {
    BeginPass("/M", "{\"areas\": [");
}

void DryRunReportWriter::MessageArea(const AreaFigures& a) {
    if (!json_) {
        Put(Format(
            "/M: area %u: %u kept, %u deleted, %u expired; data %llu bytes before, %llu "
            "after\n",
            a.area, a.kept, a.deleted, a.expired, static_cast<unsigned long long>(a.bytesBefore),
            static_cast<unsigned long long>(a.bytesAfter)));
        return;
    }
    Item(json{{"area", a.area},
              {"kept", a.kept},
              {"deleted", a.deleted},
              {"expired", a.expired},
              {"bytes_before", a.bytesBefore},
              {"bytes_after", a.bytesAfter}}
             .dump());
}

void DryRunReportWriter::EndMessages() {
    if (json_) Put(firstItem_ ? "]}" : "\n    ]}");
}

void DryRunReportWriter::BeginFileList() {
    BeginPass("/F", "{\"removed\": [");
}

void DryRunReportWriter::RemovedFileLine(const RemovedLine& l) {
    if (!json_) {
        Put(Format("/F:   line at offset %llu removed: %s\n",
                   static_cast<unsigned long long>(l.offset),
                   platform::PrintableBytes(l.text).c_str()));
        return;
    }
    Item(json{{"offset", l.offset}, {"line", Cp437ToUtf8(l.text)}}.dump());
}

// Closes the "removed" list and opens "missing", so it belongs after the last removed line and
// before the first missing file. It is needed even when no file is missing, or the document would
// lack that list.
void DryRunReportWriter::BeginMissingFiles() {
    if (!json_) return;
    Put(firstItem_ ? "], \"missing\": [" : "\n    ], \"missing\": [");
    firstItem_ = true;
}

void DryRunReportWriter::MissingListedFile(const MissingFile& m) {
    if (!json_) {
        Put(Format("/F:   line at offset %u: area %u file %s missing\n", m.offset, m.area,
                   platform::PrintableBytes(m.name).c_str()));
        return;
    }
    Item(json{{"offset", m.offset}, {"area", m.area}, {"name", Cp437ToUtf8(m.name)}}.dump());
}

// Both totals are for the text form; JSON readers count the entries of the two lists.
void DryRunReportWriter::EndFileList(std::uint64_t removed, std::uint64_t missing) {
    if (!json_) {
        Put(Format("/F: %llu lines removed, %llu files missing\n",
                   static_cast<unsigned long long>(removed),
                   static_cast<unsigned long long>(missing)));
        return;
    }
    Put(firstItem_ ? "]}" : "\n    ]}");
}

// Writes its pass in one call. With no areas recounted, JSON shows an empty "message_areas" list
// and text says so in words.
void DryRunReportWriter::Rebuilds(const RebuildFigures& x) {
    if (json_) {
        BeginPass(x.switchName.c_str(), json{{"registration_index", x.registrationIndex},
                                             {"file_index", x.fileIndex},
                                             {"message_areas", x.messageAreas}}
                                            .dump()
                                            .c_str());
        return;
    }
    const char* s = x.switchName.c_str();
    Put(Format("%s: REGISTER.IDX %s\n", s, x.registrationIndex ? "rebuilt" : "kept"));
    Put(Format("%s: BBSFILES.IDX %s\n", s, x.fileIndex ? "rebuilt" : "kept"));
    if (x.messageAreas.empty()) {
        Put(Format("%s: no message area recounted\n", s));
        return;
    }
    std::string areas;
    for (unsigned a : x.messageAreas) areas += (areas.empty() ? "" : " ") + std::to_string(a);
    Put(Format("%s: message areas recounted: %s\n", s, areas.c_str()));
}

bool DryRunReportWriter::Finish() {
    // With no pass written the object closes as "passes": {}. In either form CopyTo then reports
    // any earlier Put that failed, which is why the pass methods return nothing.
    if (json_) Put(firstPass_ ? "}\n}\n" : "\n  }\n}\n");
    return kept_.CopyTo(out_);
}

}  // namespace pellmere::maint
