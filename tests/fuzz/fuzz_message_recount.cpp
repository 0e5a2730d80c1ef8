// SPDX-License-Identifier: MIT
// The header recount on the index and data images of two areas (parts 0-1 and 2-3).
// Control byte 0: bit 0 marks area 1 as well, bit 7 leaves area 1's files out.
#include <algorithm>
#include <string>
#include <vector>

#include "maint/messages/message_files.h"
#include "maint/messages/message_passes.h"
#include "tests/fuzz/harness.h"

using namespace pellmere;
using namespace pellmere::maint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::FuzzInput input(data, size);
    const std::uint8_t options = input.Control(0);
    maint::SetupRecord setup;
    setup.bytes()[maint::SetupRecord::kMessageAreaFlags + 0] = 0x80;
    if (options & 0x01) setup.bytes()[maint::SetupRecord::kMessageAreaFlags + 1] = 0xFF;
    fuzz::Files before = {{"MSG0.IDX", input.Part(0)}, {"MSG0.DAT", input.Part(1)}};
    if (!(options & 0x80)) {
        before["MSG1.IDX"] = input.Part(2);
        before["MSG1.DAT"] = input.Part(3);
    }
    auto pass = [](maint::RunState& run) { return maint::MessageRecount(run); };
    const fuzz::Outcome clean = fuzz::RunPass(before, {}, setup, {}, pass);
    fuzz::CheckEnded(clean);

    if (clean.code == 0) {
        const unsigned areas = (options & 0x01) ? 2 : 1;
        unsigned total = 0;
        for (unsigned area = 0; area < areas; ++area) {
            const std::string n = std::to_string(area);
            const std::string index = fuzz::FileOr(before, "MSG" + n + ".IDX");
            const std::string oldData = fuzz::FileOr(before, "MSG" + n + ".DAT");
            FUZZ_CHECK(fuzz::FileOr(clean.files, "MSG" + n + ".IDX") == index, "index changed");
            // Every record is judged by its first byte, a trailing piece counting as one.
            std::uint32_t records = 0;
            std::uint16_t active = 0;
            for (std::size_t at = 0; at < index.size(); at += message_index::kRecordSize) {
                ++records;
                if (index[at] != 0) ++active;
            }
            FUZZ_CHECK(clean.setup.messageCount(area) == active, "count %u, %u active",
                       clean.setup.messageCount(area), active);
            total += active;
            const std::string after = fuzz::FileOr(clean.files, "MSG" + n + ".DAT");
            FUZZ_CHECK(after.size() == std::max<std::size_t>(oldData.size(), kDataHeaderSize),
                       "data file went from %zu to %zu bytes", oldData.size(), after.size());
            if (oldData.size() > kDataHeaderSize)
                FUZZ_CHECK(after.compare(kDataHeaderSize, std::string::npos, oldData,
                                         kDataHeaderSize) == 0,
                           "blocks changed");
            // The header: the counts above and a unit count of at least the header's own.
            const std::string head = after.substr(0, kDataHeaderSize);
            const maint::MessageDataHeader one = maint::FormatDataHeader(records, 1, active);
            FUZZ_CHECK(head.compare(0, 12, reinterpret_cast<const char*>(one.data()), 12) == 0 &&
                           head.compare(22, std::string::npos,
                                        reinterpret_cast<const char*>(one.data()) + 22,
                                        kDataHeaderSize - 22) == 0,
                       "header does not hold the counts");
        }
        FUZZ_CHECK(clean.setup.totalMessages() == static_cast<std::uint16_t>(total),
                   "total %u, areas %u", clean.setup.totalMessages(), total);
    }

    const fuzz::FaultPlan fault = fuzz::FaultPlan::FromInput(input);
    if (fault.any()) {
        const fuzz::Outcome faulty = fuzz::RunPass(before, {}, setup, fault, pass);
        // A file the recount had to create may be left empty by a failure: it holds what
        // the missing one did, nothing.
        std::vector<std::string> present;
        for (const char* name : {"MSG0.IDX", "MSG0.DAT", "MSG1.IDX", "MSG1.DAT"}) {
            if (before.count(name)) {
                present.push_back(name);
            } else if (faulty.code != 0 && faulty.files.count(name)) {
                const std::string now = fuzz::FileOr(faulty.files, name);
                FUZZ_CHECK(now.empty() || now == fuzz::FileOr(clean.files, name),
                           "%s created with other bytes than its new ones", name);
            }
        }
        fuzz::CheckFaultyRun(before, clean, faulty, present, {});
    }
    return 0;
}
