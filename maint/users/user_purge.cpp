#include "maint/users/user_purge.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/user_record.h"
#include "maint/run/timestamp.h"

namespace pellmere::maint {

namespace {

constexpr const char* kUserFile = "USER.DAT";
constexpr const char* kTempFile = "USER.$$$";
constexpr const char* kLogFile = "MAINTLOG.DAT";
constexpr std::size_t kChunkSize = 32000;  // 80 records; a chunk never splits a record
constexpr std::uint8_t kEndOfFileMark = 26;

static_assert(kChunkSize % user::kRecordSize == 0);
static_assert(kChunkSize <= kWorkBufferSize);

// What one purge holds while it runs.
struct Purge {
    explicit Purge(RunState& r) : run(r) {}

    RunState& run;
    platform::DosFile users;
    platform::DosFile temp;
    platform::DosFile log;
    std::optional<platform::StreamWriter> logStream;
    std::uint16_t keptCount = 0;
    std::size_t collected = 0;  // bytes of kept records waiting in WorkBuffer B
};

void OpenUserFiles(Purge& purge) {
    if (!platform::DosFile::Open(kUserFile, platform::OpenMode::kRead, purge.users).ok()) {
        FatalExit(purge.run, "Unable to open file (USER.DAT)\n\r");
    }
    if (!platform::DosFile::Open(kTempFile, platform::OpenMode::kCreateOrEmpty, purge.temp).ok()) {
        FatalExit(purge.run, "Unable to create temp file (USER.$$$)\n\r");
    }
}

// An end-of-file mark at the end of the log would hide every block appended after it.
void DropTrailingEndOfFileMark(Purge& purge) {
    platform::DosFile log;
    bool ok = platform::DosFile::Open(kLogFile, platform::OpenMode::kReadWriteCreate, log).ok();
    std::uint64_t size = 0;
    if (ok) ok = log.Size(size).ok();
    if (ok && size >= 2) {
        std::uint8_t last = 0;
        std::size_t got = 0;
        ok = log.Seek(size - 1).ok() && log.Read(&last, 1, got).ok() && got == 1;
        if (ok && last == kEndOfFileMark) ok = log.Truncate(size - 1).ok();
    }
    if (ok) ok = log.Close().ok();
    if (!ok) FatalExit(purge.run, "Unable to open/create log file (MAINTLOG.DAT)\n\r");
}

void OpenLogStream(Purge& purge) {
    if (!platform::DosFile::Open(kLogFile, platform::OpenMode::kAppend, purge.log).ok()) {
        FatalExit(purge.run, "Unable to open/create log file (MAINTLOG.DAT)\n\r");
    }
    purge.logStream.emplace(purge.log, std::span(purge.run.blockBuffer, kBlockBufferSize), true);
    purge.run.appendStream = &*purge.logStream;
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

// Writing the new user file failed: USER.DAT stays as it was.
[[noreturn]] void AbortOnWriteError(Purge& purge) {
    (void)purge.temp.Close();
    (void)platform::DeleteIfPresent(kTempFile);
    (void)purge.logStream->Write("\nABORTED: Error writing USER.$$$.\n");
    FatalExit(purge.run, "Error writing new user file (USER.$$$).  Disk full?\n\r");
}

// A read error is not the end of the file: taking it for one would drop every later user.
[[noreturn]] void AbortOnReadError(Purge& purge, const platform::DosStatus& status) {
    (void)purge.temp.Close();
    (void)platform::DeleteIfPresent(kTempFile);
    (void)purge.logStream->Write("\nABORTED: Error reading USER.DAT.\n");
    FatalExitf(purge.run, "Error reading user file (USER.DAT): %s\n\r", status.Describe().c_str());
}

void WriteCollected(Purge& purge) {
    if (purge.collected == 0) return;
    if (!purge.temp.WriteAll(purge.run.workBufferB, purge.collected).ok()) AbortOnWriteError(purge);
    purge.collected = 0;
}

void KeepUser(Purge& purge, const std::uint8_t* record) {
    ++purge.keptCount;
    Print(purge.run, "\b\b\b\b\b%5u", purge.keptCount);
    std::memcpy(purge.run.workBufferB + purge.collected, record, user::kRecordSize);
    purge.collected += user::kRecordSize;
    if (purge.collected == kChunkSize) WriteCollected(purge);
}

// The name field holds at most 24 characters and its terminator; a field without one is
// read no further than its own 25 bytes.
struct UserName {
    explicit UserName(const std::uint8_t* record) {
        std::memcpy(text, record + user::kUserName, user::kUserNameSize);
    }
    char text[user::kUserNameSize + 1] = {};
};

void ExamineRecord(Purge& purge, const std::uint8_t* record) {
    switch (JudgeUser(record, purge.run.runTimestamp)) {
        case UserVerdict::kEmpty:
        case UserVerdict::kInvalidName:
            return;
        case UserVerdict::kKept:
            KeepUser(purge, record);
            return;
        case UserVerdict::kExpired:
            LogDeletedUser(purge, record, UserName(record).text);
            return;
    }
}

void ExamineUserFile(Purge& purge) {
    std::uint8_t* chunk = purge.run.workBufferA;
    std::size_t got = 0;
    do {
        const platform::DosStatus status = purge.users.Read(chunk, kChunkSize, got);
        if (!status.ok()) AbortOnReadError(purge, status);
        const std::size_t whole = got - got % user::kRecordSize;
        for (std::size_t at = 0; at < whole; at += user::kRecordSize)
            ExamineRecord(purge, chunk + at);
        if (whole < got) {
            // A piece shorter than a record can only end the file. It is not a user, but it
            // is not ours to throw away either: it goes to the end of the new file as it is.
            WriteCollected(purge);
            if (!purge.temp.WriteAll(chunk + whole, got - whole).ok()) AbortOnWriteError(purge);
        }
    } while (got == kChunkSize);
    WriteCollected(purge);
}

void CloseFiles(Purge& purge) {
    (void)purge.users.Close();
    if (!purge.temp.Close().ok()) AbortOnWriteError(purge);
    const bool logWritten = purge.logStream->Flush().ok();
    purge.run.appendStream = nullptr;
    const bool logClosed = purge.log.Close().ok();
    if (!logWritten || !logClosed) {
        // Users must not disappear without their log lines: USER.DAT stays as it was.
        (void)platform::DeleteIfPresent(kTempFile);
        FatalExit(purge.run, "Error writing log file (MAINTLOG.DAT)\n\r");
    }
}

void ReplaceUserFile(Purge& purge) {
    const platform::DosStatus status = platform::ReplaceFile(kTempFile, kUserFile);
    if (!status.ok()) {
        (void)platform::DeleteIfPresent(kTempFile);
        FatalExitf(purge.run, "Unable to replace USER.DAT by USER.$$$: %s\n\r",
                   status.Describe().c_str());
    }
}

}  // namespace

void UserPurge(RunState& run) {
    Purge purge(run);
    Print(run, "Processing Users :     0");
    OpenUserFiles(purge);
    DropTrailingEndOfFileMark(purge);
    OpenLogStream(purge);
    WriteLogHeader(purge);
    ExamineUserFile(purge);
    CloseFiles(purge);
    ReplaceUserFile(purge);
    run.setup.setKeptUserCount(purge.keptCount);
    Print(run, "\n\r");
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
    if (std::strstr(name, "  ") != nullptr) return false;
    for (const char* p = name; *p != '\0'; ++p) {
        if (!kAllowed[static_cast<unsigned char>(*p)]) return false;
    }
    return true;
}

}  // namespace pellmere::maint
