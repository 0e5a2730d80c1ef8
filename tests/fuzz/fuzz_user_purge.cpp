// SPDX-License-Identifier: MIT
// The user purge on a USER.DAT image (part 0) and an existing MAINTLOG.DAT (part 1, when
// the input has one).
#include <cstring>

#include "common/user_record.h"
#include "maint/board/timestamp.h"
#include "maint/users/user_purge.h"
#include "tests/fuzz/harness.h"

using namespace pellmere;
using namespace pellmere::maint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    fuzz::Files before = {{"USER.DAT", input.Part(0)}};
    if (input.parts() > 1) before["MAINTLOG.DAT"] = input.Part(1);
    auto pass = [](maint::RunState& run) { return maint::UserPurge(run); };
    const maint::SetupRecord blank;
    const fuzz::Outcome clean = fuzz::RunPass(before, {}, blank, {}, pass);
    fuzz::CheckEnded(clean);

    if (clean.code == 0) {
        // The new file holds whole records, each a record of the old file with a valid
        // name that has not expired, in their old order; a piece shorter than a record at
        // the end of the old file is not a user, and stays at the end as it was.
        const std::string old = input.Part(0);
        const std::string kept = fuzz::FileOr(clean.files, "USER.DAT");
        const std::size_t piece = old.size() % user::kRecordSize;
        FUZZ_CHECK(kept.size() % user::kRecordSize == piece &&
                       kept.compare(kept.size() - piece, piece, old, old.size() - piece) == 0,
                   "USER.DAT of %zu bytes from %zu", kept.size(), old.size());
        const std::size_t records = kept.size() - piece;
        FUZZ_CHECK(records / user::kRecordSize == clean.setup.keptUserCount(),
                   "keptUserCount %u for %zu records", clean.setup.keptUserCount(),
                   records / user::kRecordSize);
        std::size_t from = 0;
        const Timestamp runDate = {MakePackedTime(10, 0, 0), MakePackedDate(126, 12, 22)};
        for (std::size_t at = 0; at < records; at += user::kRecordSize) {
            const std::string record = kept.substr(at, user::kRecordSize);
            while (from + user::kRecordSize <= old.size() &&
                   old.compare(from, user::kRecordSize, record) != 0)
                from += user::kRecordSize;
            FUZZ_CHECK(from + user::kRecordSize <= old.size(), "record %zu is not an old one",
                       at / user::kRecordSize);
            from += user::kRecordSize;
            char name[user::kUserNameSize + 1] = {};
            std::memcpy(name, record.data(), user::kUserNameSize);
            FUZZ_CHECK(name[0] != 0 && maint::IsValidUserName(name), "kept an invalid name");
            const Timestamp expiry = Timestamp::Read(
                reinterpret_cast<const std::uint8_t*>(record.data()) + user::kExpiry);
            FUZZ_CHECK(maint::CompareWithRunDate(expiry, runDate) > 0, "kept an expired user");
        }
        FUZZ_CHECK(!clean.files.count("USER.$$$"), "USER.$$$ left behind");
        // The log gets one block: at least its header line, and no more lines than users.
        const std::string log = fuzz::FileOr(clean.files, "MAINTLOG.DAT");
        std::string oldLog = fuzz::FileOr(before, "MAINTLOG.DAT");
        if (oldLog.size() >= 2 && oldLog.back() == '\x1A') oldLog.pop_back();
        FUZZ_CHECK(log.compare(0, oldLog.size(), oldLog) == 0, "log lost what it held");
        FUZZ_CHECK(log.size() > oldLog.size(), "no log block");
        FUZZ_CHECK(log.size() - oldLog.size() <= 32 + (old.size() / user::kRecordSize) * 120,
                   "log block of %zu bytes for %zu records", log.size() - oldLog.size(),
                   old.size() / user::kRecordSize);
    }

    const fuzz::FaultPlan fault = fuzz::FaultPlan::FromInput(input);
    if (fault.any()) {
        const fuzz::Outcome faulty = fuzz::RunPass(before, {}, blank, fault, pass);
        fuzz::CheckFaultyRun(before, clean, faulty, {"USER.DAT"}, {"MAINTLOG.DAT"});
    }
    return 0;
}
