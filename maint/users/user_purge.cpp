// SPDX-License-Identifier: MIT
// /U: empty, invalid and expired users out of USER.DAT, the expired ones logged in MAINTLOG.DAT.
#include "maint/users/user_purge.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/user_record.h"
#include "maint/board/staged_names.h"
#include "maint/board/timestamp.h"
#include "platform/file_set.h"
#include "platform/format.h"
#include "platform/streams.h"

namespace pellmere::maint {

namespace {

constexpr const char* kUserFile = "USER.DAT";
constexpr const char* kTempFile = kUserTempName;
constexpr const char* kLogFile = "MAINTLOG.DAT";
// The block this run appends to the log, collected until USER.DAT is replaced with it.
constexpr const char* kLogBlockFile = kLogBlockTempName;
// USER.DAT is read and the new file written a chunk at a time; a chunk never splits a
// record. Larger than the work buffers: the file is read and written in as few calls as
// memory that stays small allows.
constexpr std::size_t kChunkSize = kUserPurgeChunkRecords * user::kRecordSize;
static_assert(kChunkSize <= kStreamBufferSize);

// The log block's stream buffer: a purge can log tens of thousands of users.
constexpr std::size_t kLogBufferSize = kStreamBufferSize / 4;

// What one purge holds while it runs. The new USER.DAT and the log block are one unit:
// after any failure or crash (and recovery) the log holds the block once if USER.DAT is
// the new file, and not at all if it is the old one.
struct Purge {
    explicit Purge(RunState& r) : run(r) {}

    RunState& run;
    platform::FileSet unit;
    platform::DosFile users;
    platform::DosFile* temp = nullptr;
    platform::DosFile* logBlock = nullptr;
    // The log block is written into the unit's staged file: a purge that fails drops it
    // with the unit, so the log gets no line for users that were not deleted.
    std::optional<platform::StreamWriter> logStream;
    std::uint16_t keptCount = 0;
};

// The failed replace of USER.DAT, with its reason.
platform::DosStatus NotReplaced(const platform::DosStatus& status) {
    return status.SayingAll(platform::Format("Unable to replace USER.DAT by USER.$$$: %s\n\r",
                                             status.Describe().c_str()));
}

platform::DosStatus OpenUserFiles(Purge& purge) {
    platform::DosStatus status =
        platform::DosFile::Open(kUserFile, platform::OpenMode::kRead, purge.users);
    if (!status.ok()) return status.Saying("Unable to open file (USER.DAT)\n\r");
    status = purge.unit.Stage(kUserFile, kTempFile, purge.temp);
    // USER.DAT itself refused (read-only, not a regular file) is said as such, before
    // anything is written.
    if (!status.ok() && status.name() == kUserFile) return NotReplaced(status);
    if (!status.ok()) return status.Saying("Unable to create temp file (USER.$$$)\n\r");
    return status;
}

// The block is appended when the unit commits, after a trailing end-of-file mark of the
// log is cut off: it would hide every block appended after it.
platform::DosStatus OpenLogStream(Purge& purge) {
    const platform::DosStatus status =
        purge.unit.StageAppend(kLogFile, kLogBlockFile, true, purge.logBlock);
    if (!status.ok()) return status.Saying("Unable to open/create log file (MAINTLOG.DAT)\n\r");
    purge.logStream.emplace(*purge.logBlock,
                            std::span(SharedStreamBuffers().second, kLogBufferSize), true);
    return status;
}

void WriteLogHeader(Purge& purge) {
    const PackedDate today = purge.run.runTimestamp.date;
    // A failed log write is noticed when the stream is closed: the stream keeps the error.
    (void)purge.logStream->Printf("\nUsers deleted: %u/%2.2u/%2.2u\n", DateMonth(today),
                                  DateDay(today), DateTwoDigitYear(today));
}

void LogDeletedUser(Purge& purge, const std::uint8_t* record, const char* name) {
    const PackedDate lastCall = GetU16(record + user::kLastCallDate);
    (void)purge.logStream->Printf(
        "%s ; %u/%u/%u #%u/%u K%u/%u E%u R%u\n", name, DateMonth(lastCall), DateDay(lastCall),
        DateYearsSince1900(lastCall), GetCounterPair(record + user::kUploadCount),
        GetCounterPair(record + user::kDownloadCount),
        GetCounterPair(record + user::kUploadKilobytes),
        GetCounterPair(record + user::kDownloadKilobytes), GetCounterPair(record + user::kCounterE),
        GetCounterPair(record + user::kCounterR));
}

// Writing the new user file failed: USER.DAT stays as it was, and so does the log, which
// gets no line for users that were not deleted (the unit drops the staged block).
constexpr const char* kWriteFailure = "Error writing new user file (USER.$$$).  Disk full?\n\r";
constexpr const char* kLogWriteFailure = "Error writing log file (MAINTLOG.DAT)\n\r";

// A read error is not the end of the file: taking it for one would drop every later user.
platform::DosStatus ReadFailure(const platform::DosStatus& status) {
    return status.SayingAll(
        platform::Format("Error reading user file (USER.DAT): %s\n\r", status.Describe().c_str()));
}

void KeepUser(Purge& purge) {
    ++purge.keptCount;
    ShowCount(purge.run, purge.keptCount);
}

// The name field holds at most 24 characters and its terminator; a field without one is
// read no further than its own 25 bytes.
struct UserName {
    explicit UserName(const std::uint8_t* record) {
        std::memcpy(text, record + user::kUserName, user::kUserNameSize);
    }
    char text[user::kUserNameSize + 1] = {};
};

// Whether the record stays in USER.DAT.
bool ExamineRecord(Purge& purge, const std::uint8_t* record) {
    switch (JudgeUser(record, purge.run.runTimestamp)) {
        case UserVerdict::kEmpty:
        case UserVerdict::kInvalidName:
            return false;
        case UserVerdict::kKept:
            KeepUser(purge);
            return true;
        case UserVerdict::kExpired:
            LogDeletedUser(purge, record, UserName(record).text);
            return false;
    }
    return false;
}

// Moves the bytes from `from` to `to` of the chunk down to the end of what it keeps.
void KeepRun(std::uint8_t* chunk, std::size_t& kept, std::size_t from, std::size_t to) {
    if (from != kept) std::memmove(chunk + kept, chunk + from, to - from);
    kept += to - from;
}

// The kept records of a chunk move down over those that go, a run of neighbours at a
// time, and the chunk is written from where it was read.
platform::DosStatus ExamineUserFile(Purge& purge) {
    std::uint8_t* const chunk = SharedStreamBuffers().first;
    std::size_t got = 0;
    do {
        const platform::DosStatus status = purge.users.Read(chunk, kChunkSize, got);
        if (!status.ok()) return ReadFailure(status);
        const std::size_t whole = got - got % user::kRecordSize;
        std::size_t kept = 0;      // bytes at the front of the chunk that go to the new file
        std::size_t runStart = 0;  // where the kept records not yet moved begin
        for (std::size_t at = 0; at < whole; at += user::kRecordSize) {
            if (ExamineRecord(purge, chunk + at)) continue;
            KeepRun(chunk, kept, runStart, at);
            runStart = at + user::kRecordSize;
        }
        // A piece shorter than a record can only end the file. It is not a user, but it is
        // not ours to throw away either: it goes to the end of the new file as it is.
        KeepRun(chunk, kept, runStart, got);
        if (kept == 0) continue;
        if (const platform::DosStatus written = purge.temp->WriteAll(chunk, kept); !written.ok())
            return written.Saying(kWriteFailure);
    } while (got == kChunkSize);
    return platform::DosStatus::Ok();
}

platform::DosStatus FinishLogBlock(Purge& purge) {
    (void)purge.users.Close();
    const platform::DosStatus logWritten = purge.logStream->Flush();
    return logWritten.ok() ? logWritten : logWritten.Saying(kLogWriteFailure);
}

platform::DosStatus ReplaceUserFile(Purge& purge) {
    const platform::DosStatus status = purge.unit.Commit();
    if (status.ok()) return status;
    return CommitFailure(status, {{kTempFile, kWriteFailure}, {kLogBlockFile, kLogWriteFailure}},
                         NotReplaced(status));
}

}  // namespace

platform::DosStatus UserPurge(RunState& run) {
    Purge purge(run);
    Print(run, "Processing Users :     0");
    const platform::DosStatus status = InOrder(purge, OpenUserFiles, OpenLogStream, WriteLogHeader,
                                               ExamineUserFile, FinishLogBlock, ReplaceUserFile);
    if (!status.ok()) return status;
    run.setup.setKeptUserCount(purge.keptCount);
    Print(run, "\n\r");
    return status;
}

UserVerdict JudgeUser(const std::uint8_t* record, const Timestamp& runDate) {
    if (record[user::kUserName] == 0) return UserVerdict::kEmpty;
    if (!IsValidUserName(UserName(record).text)) return UserVerdict::kInvalidName;
    if (CompareWithRunDate(Timestamp::Read(record + user::kExpiry), runDate) > 0)
        return UserVerdict::kKept;
    return UserVerdict::kExpired;
}

bool IsValidUserName(const char* name) {
    // One table lookup per character: the purge tests every name of the file.
    static constexpr auto kAllowed = [] {
        std::array<bool, 256> allowed{};
        for (int c = 32; c <= 126; ++c) allowed[c] = true;
        for (const char c : std::string_view(";:`~[]{}\",<>|=+_?")) {
            allowed[static_cast<unsigned char>(c)] = false;
        }
        return allowed;
    }();
    for (const char* p = name; *p != '\0'; ++p) {
        if (!kAllowed[static_cast<unsigned char>(*p)]) return false;
        if (*p == ' ' && p[1] == ' ') return false;
    }
    return true;
}

}  // namespace pellmere::maint
