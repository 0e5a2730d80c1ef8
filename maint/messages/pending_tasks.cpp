// SPDX-License-Identifier: MIT
// The last-read renumbering that the message purge leaves in the journal, and the one
// rewrite of USER.DAT that applies it for every committed area.
#include "maint/messages/pending_tasks.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/user_record.h"
#include "maint/board/staged_names.h"
#include "maint/messages/message_passes.h"
#include "platform/format.h"

namespace pellmere::maint {
namespace {

using platform::DosFile;
using platform::DosStatus;
using platform::FileSet;
using platform::PendingTask;

constexpr std::size_t kAreaByte = 0;
constexpr std::size_t kCoveredCount = 1;
constexpr std::size_t kKeptBits = 5;
// Pointers above this read as negative, which means nothing read.
constexpr std::uint32_t kLastPointer = 32768;
constexpr std::size_t kUserChunk = 32000;  // 80 user records
static_assert(kUserChunk % user::kRecordSize == 0);
static_assert(kUserChunk <= kWorkBufferSize);

constexpr char kUsersName[] = "USER.DAT";

// The tables of `tasks`; false (and `bad` names the kind) when a task is not one the
// message purge left, or is not whole.
bool TablesOf(const std::vector<PendingTask>& tasks, std::vector<LastReadTable>& tables,
              std::string& bad) {
    tables.clear();
    for (const PendingTask& task : tasks) {
        LastReadTable table;
        if (!DecodeLastReadTask(task, table)) {
            bad = task.kind;
            return false;
        }
        tables.push_back(std::move(table));
    }
    return true;
}

void RenumberRecords(std::uint8_t* chunk, std::size_t size,
                     const std::vector<LastReadTable>& tables) {
    for (std::size_t r = 0; r + user::kRecordSize <= size; r += user::kRecordSize) {
        for (const LastReadTable& table : tables) {
            std::uint8_t* pointer = chunk + r + user::LastReadOffset(table.area);
            PutU16(pointer, RenumberPointer(table.nearest, GetU16(pointer)));
        }
    }
}

}  // namespace

PendingTask LastReadTask(unsigned area, const std::vector<std::uint32_t>& renumberMap) {
    const std::uint32_t covered = static_cast<std::uint32_t>(
        std::min<std::size_t>(renumberMap.empty() ? 0 : renumberMap.size() - 1, kLastPointer));
    PendingTask task;
    task.kind = kLastReadTaskKind;
    task.data.assign(kKeptBits + (covered + 7) / 8, 0);
    task.data[kAreaByte] = static_cast<std::uint8_t>(area);
    PutU32(&task.data[kCoveredCount], covered);
    for (std::uint32_t m = 1; m <= covered; ++m)
        if (renumberMap[m] != 0)
            task.data[kKeptBits + (m - 1) / 8] |= static_cast<std::uint8_t>(1u << ((m - 1) % 8));
    return task;
}

bool DecodeLastReadTask(const PendingTask& task, LastReadTable& out) {
    if (task.kind != kLastReadTaskKind || task.data.size() < kKeptBits) return false;
    const unsigned area = task.data[kAreaByte];
    const std::uint32_t covered = GetU32(&task.data[kCoveredCount]);
    if (area >= SetupRecord::kAreas || covered > kLastPointer ||
        task.data.size() != kKeptBits + (std::size_t{covered} + 7) / 8)
        return false;
    out.area = area;
    out.nearest.assign(std::size_t{covered} + 1, 0);
    // New numbers are given in file order, so a kept message's new number is the count of
    // kept messages up to it, and a dropped one's nearest kept message has the count so far.
    std::uint16_t kept = 0;
    for (std::uint32_t m = 1; m <= covered; ++m) {
        if (task.data[kKeptBits + (m - 1) / 8] & (1u << ((m - 1) % 8))) ++kept;
        out.nearest[m] = kept;
    }
    return true;
}

DosStatus OpenUserFile(DosFile& users) {
    const DosStatus s = DosFile::Open(kUsersName, platform::OpenMode::kReadWrite, users);
    if (s.ok()) return s;
    if (s.error() == ENOENT) return s.SayingAll("Unable to open USER.DAT file\n\r");
    return s.SayingAll(
        platform::Format("Unable to open USER.DAT file: %s\n\r", s.Reason().c_str()));
}

DosStatus CommitRenumberedUsers(RunState& run, FileSet& unit, DosFile& users,
                                const std::vector<PendingTask>& tasks) {
    std::vector<LastReadTable> tables;
    std::string bad;
    if (!TablesOf(tasks, tables, bad)) return DosStatus::Failure(EINVAL, platform::kJournalName);

    DosFile* temp = nullptr;
    if (auto s = unit.Stage(kUsersName, kUserTempName, temp); !s.ok()) return s;
    if (auto s = users.Seek(0); !s.ok()) return s;
    for (;;) {
        std::size_t got = 0;
        if (auto s = users.Read(run.workBufferA, kUserChunk, got); !s.ok()) return s;
        RenumberRecords(run.workBufferA, got, tables);
        if (got > 0)
            if (auto s = temp->WriteAll(run.workBufferA, got); !s.ok()) return s;
        if (got < kUserChunk) break;
    }
    // USER.DAT is put in place by the commit that drops the tasks from the journal: a crash
    // before it leaves the old file and the tasks, one after it the new file and none.
    unit.ResolvePendingTasks();
    return unit.Commit();
}

DosStatus FinishMessagePurgeTasks(RunState& run, const std::vector<PendingTask>& tasks) {
    if (tasks.empty()) return DosStatus::Ok();
    std::vector<LastReadTable> tables;
    std::string bad;
    if (!TablesOf(tasks, tables, bad))
        return DosStatus::Failure(platform::kBadJournal, platform::kJournalName)
            .SayingAll(platform::Format("Unable to finish the pending task \"%s\" of %s\n\r",
                                        platform::PrintableBytes(bad).c_str(),
                                        platform::kJournalName));

    DosFile users;
    if (auto s = OpenUserFile(users); !s.ok()) return s;
    // A failure that returns from here discards what the unit staged and leaves the journal
    // to the next recovery.
    FileSet unit;
    for (const PendingTask& task : tasks) unit.AddPendingTask(task);
    if (auto s = CommitRenumberedUsers(run, unit, users, tasks); !s.ok())
        return s.SayingAll(platform::Format(
            "Unable to renumber the last-read pointers in USER.DAT: %s\n\r", s.Describe().c_str()));
    (void)users.Close();
    Print(run, "Last-read pointers renumbered in USER.DAT for %zu message area%s\n\r",
          tables.size(), tables.size() == 1 ? "" : "s");
    return DosStatus::Ok();
}

}  // namespace pellmere::maint
