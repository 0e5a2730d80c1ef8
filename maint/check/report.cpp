// The reports of --check and --dry-run as text lines and as JSON (nlohmann-json, so every
// name is escaped as JSON wants it); the board's texts are shown as UTF-8.
#include "maint/check/report.h"

#include <nlohmann/json.hpp>

#include "maint/check/cp437.h"
#include "platform/format.h"

namespace pellmere::maint {

using nlohmann::json;
using platform::Format;

// Renders the check's problems and the dry run's figures as text lines or as a single JSON
// document, written piece by piece so that the whole is never held in memory. Both writers work
// alike: the constructor opens the document, each later call appends an element preceded by its
// own separator, and Finish closes the brackets. The JSON is well formed only if the calls come in
// order: a pass is begun, given its items and ended before the next begins, and Finish comes last.
// A failed write is remembered in a flag and reported by Finish alone.
bool IsProblemKind(std::string_view kind) {
    for (const ProblemKind& k : kProblemKinds)
        if (kind == k.name) return true;
    return false;
}

CheckReportWriter::CheckReportWriter(std::FILE* out, bool asJson, const std::string& board)
    : out_(out), json_(asJson) {
    // The board's name goes to the JSON library unconverted, so it must already be valid UTF-8:
    // dump() throws on other bytes.
    if (json_) Put("{\n  \"board\": " + json(board).dump() + ",\n  \"problems\": [");
}

void CheckReportWriter::Put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) failed_ = true;
}

void CheckReportWriter::Add(const Problem& p) {
    if (!json_) {
        Put(Cp437ToUtf8(p.file) + ": " + p.where + ": " + p.kind + ": " + Cp437ToUtf8(p.detail) +
            "\n");
        return;
    }
    // nlohmann's json keeps its keys sorted, so the object comes out as detail, file, kind, where,
    // whatever the order here.
    const json object = {{"file", Cp437ToUtf8(p.file)},
                         {"where", p.where},
                         {"kind", p.kind},
                         {"detail", Cp437ToUtf8(p.detail)}};
    // The separator goes in front because nobody knows yet whether another problem follows.
    Put((first_ ? "\n    " : ",\n    ") + object.dump());
    first_ = false;
}

bool CheckReportWriter::Finish(const CheckSummary& summary) {
    if (json_) {
        // With no problem added the list closes on its own line as "problems": [].
        Put(std::string(first_ ? "]" : "\n  ]") +
            ",\n  \"pending_journal\": " + (summary.pendingJournal ? "true" : "false") + "\n}\n");
    }
    // fwrite may only have filled the stream's buffer; an error such as a full disk can first show
    // at this flush, so it must come before the result.
    if (std::fflush(out_) != 0) failed_ = true;
    return !failed_;
}

DryRunReportWriter::DryRunReportWriter(std::FILE* out, bool asJson) : out_(out), json_(asJson) {
    if (json_) Put("{\n  \"passes\": {");
}

void DryRunReportWriter::Put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) failed_ = true;
}

// `opening` is the pass's object up to its first list, which the items then fill.
void DryRunReportWriter::BeginPass(const char* name, const char* opening) {
    if (!json_) return;
    Put(std::string(firstPass_ ? "\n    " : ",\n    ") + json(name).dump() + ": " + opening);
    firstPass_ = false;
    // All lists share this flag; left false, the next pass's first item would start with a comma.
    firstItem_ = true;
}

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
    // The figures are a complete object, so this pass needs no closing call. The dumped string
    // lives only until the call returns, so BeginPass must not keep the pointer.
    BeginPass(
        "/A",
        json{{"kept", a.kept}, {"archived", a.archived}, {"removed", a.removed}}.dump().c_str());
}

void DryRunReportWriter::BeginUsers() {
    BeginPass("/U", "{\"deleted\": [");
}

void DryRunReportWriter::GoingUser(const DeletedUser& d) {
    if (!json_) {
        Put(Format("/U:   record %u \"%s\": %s\n", d.record, Cp437ToUtf8(d.name).c_str(),
                   d.reason));
        return;
    }
    Item(json{{"record", d.record}, {"name", Cp437ToUtf8(d.name)}, {"reason", d.reason}}.dump());
}

void DryRunReportWriter::EndUsers(std::uint32_t kept, std::uint32_t going) {
    if (!json_) {
        Put(Format("/U: %u users kept, %u go\n", kept, going));
        return;
    }
    // Closes the list left open by BeginUsers. With nobody going and 5 kept, the pass reads
    // {"deleted": [], "kept": 5}; the number going is given in text only.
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
                   static_cast<unsigned long long>(l.offset), Cp437ToUtf8(l.text).c_str()));
        return;
    }
    Item(json{{"offset", l.offset}, {"line", Cp437ToUtf8(l.text)}}.dump());
}

// Ends the "removed" list and opens "missing" within the same pass, so it belongs after the last
// removed line and before the first missing file.
void DryRunReportWriter::BeginMissingFiles() {
    if (!json_) return;
    Put(firstItem_ ? "], \"missing\": [" : "\n    ], \"missing\": [");
    firstItem_ = true;
}

void DryRunReportWriter::MissingListedFile(const MissingFile& m) {
    if (!json_) {
        Put(Format("/F:   line at offset %u: area %u file %s missing\n", m.offset, m.area,
                   Cp437ToUtf8(m.name).c_str()));
        return;
    }
    Item(json{{"offset", m.offset}, {"area", m.area}, {"name", Cp437ToUtf8(m.name)}}.dump());
}

void DryRunReportWriter::EndFileList(std::uint64_t removed, std::uint64_t missing) {
    if (!json_) {
        Put(Format("/F: %llu lines removed, %llu files missing\n",
                   static_cast<unsigned long long>(removed),
                   static_cast<unsigned long long>(missing)));
        return;
    }
    Put(firstItem_ ? "]}" : "\n    ]}");
}

void DryRunReportWriter::Rebuilds(const RebuildFigures& x) {
    if (json_) {
        // The switch name becomes the key under "passes", so each call needs a different one to
        // keep the keys unique.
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
    // Areas 1 and 4 become "1 4".
    for (unsigned a : x.messageAreas) areas += (areas.empty() ? "" : " ") + std::to_string(a);
    Put(Format("%s: message areas recounted: %s\n", s, areas.c_str()));
}

bool DryRunReportWriter::Finish() {
    // With no pass begun, the braces close at once as "passes": {}.
    if (json_) Put(firstPass_ ? "}\n}\n" : "\n  }\n}\n");
    if (std::fflush(out_) != 0) failed_ = true;
    return !failed_;
}

}  // namespace pellmere::maint
