// The reports of --check and --dry-run as text lines and as JSON (nlohmann-json, so every
// name is escaped as JSON wants it); the board's texts are shown as UTF-8.
#include "maint/check/report.h"

#include <nlohmann/json.hpp>

#include "maint/check/cp437.h"
#include "platform/format.h"

namespace pellmere::maint {

using nlohmann::json;
using platform::Format;

bool IsProblemKind(std::string_view kind) {
    for (const ProblemKind& k : kProblemKinds)
        if (kind == k.name) return true;
    return false;
}

CheckReportWriter::CheckReportWriter(std::FILE* out, bool asJson, const std::string& board)
    : out_(out), json_(asJson) {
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
    const json object = {{"file", Cp437ToUtf8(p.file)},
                         {"where", p.where},
                         {"kind", p.kind},
                         {"detail", Cp437ToUtf8(p.detail)}};
    Put((first_ ? "\n    " : ",\n    ") + object.dump());
    first_ = false;
}

bool CheckReportWriter::Finish(const CheckSummary& summary) {
    if (json_) {
        Put(std::string(first_ ? "]" : "\n  ]") +
            ",\n  \"pending_journal\": " + (summary.pendingJournal ? "true" : "false") + "\n}\n");
    }
    if (std::fflush(out_) != 0) failed_ = true;
    return !failed_;
}

std::string DryRunText(const DryRunResult& r) {
    std::string text;
    if (r.registration) {
        text += Format("/A: %u records kept, %u archived, %u removed\n", r.a.kept, r.a.archived,
                       r.a.removed);
    }
    if (r.users) {
        text += Format("/U: %u users kept, %zu go\n", r.u.kept, r.u.deleted.size());
        for (const DeletedUser& d : r.u.deleted)
            text += Format("/U:   record %u \"%s\": %s\n", d.record, Cp437ToUtf8(d.name).c_str(),
                           d.reason.c_str());
    }
    if (r.messages) {
        for (const AreaFigures& a : r.m)
            text += Format(
                "/M: area %u: %u kept, %u deleted, %u expired; data %llu bytes before, %llu "
                "after\n",
                a.area, a.kept, a.deleted, a.expired,
                static_cast<unsigned long long>(a.bytesBefore),
                static_cast<unsigned long long>(a.bytesAfter));
    }
    if (r.fileList) {
        text += Format("/F: %zu lines removed, %zu files missing\n", r.f.removed.size(),
                       r.f.missing.size());
        for (const RemovedLine& l : r.f.removed)
            text += Format("/F:   line at offset %llu removed: %s\n",
                           static_cast<unsigned long long>(l.offset), Cp437ToUtf8(l.text).c_str());
        for (const MissingFile& m : r.f.missing)
            text += Format("/F:   line at offset %u: area %u file %s missing\n", m.offset, m.area,
                           Cp437ToUtf8(m.name).c_str());
    }
    if (r.rebuild) {
        const char* s = r.x.switchName.c_str();
        text += Format("%s: REGISTER.IDX %s\n", s, r.x.registrationIndex ? "rebuilt" : "kept");
        text += Format("%s: BBSFILES.IDX %s\n", s, r.x.fileIndex ? "rebuilt" : "kept");
        if (r.x.messageAreas.empty()) {
            text += Format("%s: no message area recounted\n", s);
        } else {
            std::string areas;
            for (unsigned a : r.x.messageAreas)
                areas += (areas.empty() ? "" : " ") + std::to_string(a);
            text += Format("%s: message areas recounted: %s\n", s, areas.c_str());
        }
    }
    return text;
}

std::string DryRunJson(const DryRunResult& r) {
    json passes = json::object();
    if (r.registration)
        passes["/A"] = {{"kept", r.a.kept}, {"archived", r.a.archived}, {"removed", r.a.removed}};
    if (r.users) {
        json deleted = json::array();
        for (const DeletedUser& d : r.u.deleted)
            deleted.push_back(
                {{"record", d.record}, {"name", Cp437ToUtf8(d.name)}, {"reason", d.reason}});
        passes["/U"] = {{"kept", r.u.kept}, {"deleted", std::move(deleted)}};
    }
    if (r.messages) {
        json areas = json::array();
        for (const AreaFigures& a : r.m)
            areas.push_back({{"area", a.area},
                             {"kept", a.kept},
                             {"deleted", a.deleted},
                             {"expired", a.expired},
                             {"bytes_before", a.bytesBefore},
                             {"bytes_after", a.bytesAfter}});
        passes["/M"] = {{"areas", std::move(areas)}};
    }
    if (r.fileList) {
        json removed = json::array(), missing = json::array();
        for (const RemovedLine& l : r.f.removed)
            removed.push_back({{"offset", l.offset}, {"line", Cp437ToUtf8(l.text)}});
        for (const MissingFile& m : r.f.missing)
            missing.push_back(
                {{"offset", m.offset}, {"area", m.area}, {"name", Cp437ToUtf8(m.name)}});
        passes["/F"] = {{"removed", std::move(removed)}, {"missing", std::move(missing)}};
    }
    if (r.rebuild) {
        passes[r.x.switchName] = {{"registration_index", r.x.registrationIndex},
                                  {"file_index", r.x.fileIndex},
                                  {"message_areas", r.x.messageAreas}};
    }
    return json{{"passes", std::move(passes)}}.dump(2) + "\n";
}

}  // namespace pellmere::maint
