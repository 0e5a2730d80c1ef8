// SPDX-License-Identifier: MIT
// The fuzz targets' shared harness: a board in the memory table, faults from the input.
#include "tests/fuzz/harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tests/support/fixed_clock.h"
#include "tests/support/memory_file_system.h"

namespace pellmere::fuzz {

namespace {

// Turns raw fuzz bytes into control bytes and file images, runs one pass on a board built from
// them in memory, and judges the outcome. A target usually calls RunPass twice with the same
// files, first without a fault and then with the plan from FaultPlan::FromInput, and hands both
// outcomes to CheckFaultyRun. The clock, the run timestamp and the junk in the work buffers are
// fixed, so a difference between the two runs comes from the fault. This constant stands for an
// absent file in those comparisons, which keeps it distinct from an empty one.
const std::string kMissing = "\x01(missing)";

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

FuzzInput::FuzzInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t control = size < kControlBytes ? size : kControlBytes;
    control_.assign(data, data + control);
    std::string_view rest(reinterpret_cast<const char*>(data) + control, size - control);
    for (;;) {
        // Without a further separator `cut` is npos, and substr takes all that remains. There is
        // therefore at least one part, even for an input of no bytes.
        const std::size_t cut = rest.find(kPartSeparator);
        parts_.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + kPartSeparator.size());
    }
}

const std::string& FuzzInput::Part(std::size_t i) const {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string empty;
    return i < parts_.size() ? parts_[i] : empty;
}

std::string MakeInput(const std::uint8_t (&control)[kControlBytes],
                      const std::vector<std::string>& parts) {
    // The length is given because control bytes may be zero, which would end a C string early.
    std::string input(reinterpret_cast<const char*>(control), kControlBytes);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) input += kPartSeparator;
        input += parts[i];
    }
    return input;
}

FaultPlan FaultPlan::FromInput(const FuzzInput& input) {
    FaultPlan plan;
    // Low byte first: control bytes 0x34 and 0x12 give 0x1234. The range is 0 to 65535.
    const unsigned n = input.Control(2) | static_cast<unsigned>(input.Control(3)) << 8;
    switch (input.Control(1) % 3) {
        case 0:
            break;
        case 1:
            plan.kind = Kind::kChangingCallsFrom;
            // Shifted by one so that control bytes of zero fail the very first changing call.
            plan.n = n + 1;
            // The top bit of the same byte chooses the error: 0x82 is 130, 130 % 3 is 1, and the
            // bit gives ENOSPC; 0x01 gives EIO.
            plan.error = (input.Control(1) & 0x80) != 0 ? ENOSPC : EIO;
            break;
        case 2:
            plan.kind = Kind::kReadsAfter;
            // Steps of four bytes stretch the reach of the two control bytes to 262140.
            plan.n = std::uint64_t{n} * 4;
            break;
    }
    return plan;
}

void FaultPlan::PlanOn(testing::FaultyFileSystem& fs) const {
    if (kind == Kind::kChangingCallsFrom) fs.FailChangingCallsFrom(n, error);
    if (kind == Kind::kReadsAfter) fs.FailReadsFrom("", n);
}

Outcome RunPass(const Files& files, const std::vector<std::string>& directories,
                const maint::SetupRecord& setup, const FaultPlan& fault,
                const std::function<platform::DosStatus(maint::RunState&)>& pass) {
    // Declared first, so that it outlives every file the run leaves open.
    testing::MemoryFileSystem fs;
    for (const std::string& directory : directories) fs.MakeDirectory(directory);
    for (const auto& [path, bytes] : files) fs.PutFile(path, bytes);
    testing::FaultyFileSystem faults(fs);
    fault.PlanOn(faults);

    testing::FixedClock clock({2026, 12, 22}, {10, 0, 0, 0});
    platform::CapturedConsole console;
    std::vector<std::uint8_t> workA(maint::kWorkBufferSize, 0xCC);
    std::vector<std::uint8_t> workB(maint::kWorkBufferSize, 0xCC);
    std::vector<std::uint8_t> block(maint::kBlockBufferSize, 0xCC);
    Outcome outcome;
    {
        // The run's state ends with this block, before the open handles are counted below; the
        // setup record is copied out while it still exists.
        maint::RunState run;
        run.setup = setup;
        run.console = &console;
        run.workBufferA = workA.data();
        run.workBufferB = workB.data();
        run.blockBuffer = block.data();
        // The same instant as the fixed clock: year 126 counts from 1900 and is 2026.
        run.runTimestamp = {MakePackedTime(10, 0, 0), MakePackedDate(126, 12, 22)};
        const platform::DosStatus failure = pass(run);
        outcome.code = failure.ok() ? 0 : maint::FatalExit(console, failure);
        outcome.setup = run.setup;
    }
    console.Finish();
    outcome.console = console.lines();
    outcome.faultMet = faults.faultMet();
    outcome.openHandles = fs.openHandles();
    for (const std::string& path : fs.FilePaths()) outcome.files[path] = fs.FileBytes(path);
    return outcome;
}

std::string FileOr(const Files& files, const std::string& name, const std::string& otherwise) {
    auto it = files.find(name);
    return it == files.end() ? otherwise : it->second;
}

void CheckEnded(const Outcome& outcome) {
    FUZZ_CHECK(outcome.code == 0 || outcome.code == 1, "exit code %d", outcome.code);
    FUZZ_CHECK(outcome.openHandles == 0, "%zu files left open", outcome.openHandles);
}

void CheckFaultyRun(const Files& before, const Outcome& clean, const Outcome& faulty,
                    const std::vector<std::string>& wholeFiles,
                    const std::vector<std::string>& growingFiles) {
    CheckEnded(faulty);
    // A plan whose point was never reached changed nothing, so the exit codes must agree.
    if (!faulty.faultMet) {
        FUZZ_CHECK(faulty.code == clean.code, "same run, codes %d and %d", clean.code, faulty.code);
    }
    if (faulty.code == 0) {
        // Success after a fault: nothing that mattered may have failed.
        FUZZ_CHECK(clean.code == 0, "succeeded only with a fault");
        for (const std::string& name : wholeFiles) {
            FUZZ_CHECK(FileOr(faulty.files, name, kMissing) == FileOr(clean.files, name, kMissing),
                       "%s differs from a run without the fault, which was not reported",
                       name.c_str());
        }
        // Logs too must match byte for byte here; only a failed run may leave them different.
        for (const std::string& name : growingFiles) {
            FUZZ_CHECK(FileOr(faulty.files, name, kMissing) == FileOr(clean.files, name, kMissing),
                       "%s differs from a run without the fault, which was not reported",
                       name.c_str());
        }
        FUZZ_CHECK(
            std::equal(faulty.setup.bytes(), faulty.setup.bytes() + maint::SetupRecord::kSize,
                       clean.setup.bytes()),
            "setup record differs from a run without the fault");
        return;
    }
    for (const std::string& name : wholeFiles) {
        const std::string now = FileOr(faulty.files, name, kMissing);
        // The new file is accepted as well, since a run can fail after it has already replaced
        // this one.
        FUZZ_CHECK(
            now == FileOr(before, name, kMissing) || now == FileOr(clean.files, name, kMissing),
            "%s is neither the old file nor the new one after a failure", name.c_str());
    }
    for (const std::string& name : growingFiles) {
        std::string old = FileOr(before, name, "");
        // An end-of-file mark at the end may give way to appended text, so "abc" plus 0x1A need
        // only survive as "abc". A file that is nothing but the mark is compared with it.
        if (old.size() >= 2 && old.back() == '\x1A') old.pop_back();
        const std::string now = FileOr(faulty.files, name, old);
        FUZZ_CHECK(StartsWith(now, old), "%s lost what it held before the run", name.c_str());
    }
}

void Fail(const char* file, int line, const char* condition, const char* format, ...) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n  ", file, line, condition);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    // Abort raises a signal, which libFuzzer catches to save the input; a plain return would let
    // the run go on.
    std::abort();
}

std::size_t CleanedListBound(const std::string& old) {
    std::size_t lines = 0;
    for (char c : old) lines += c == '\n';
    // For "a\nb" this is 3 + 1 + 2 = 6, exactly the length of "a\r\nb\r\n".
    return old.size() + lines + 2;
}

std::string_view CleanedListText(const std::string& old, const std::string& now) {
    FUZZ_CHECK(now.size() <= CleanedListBound(old), "list grew from %zu to %zu bytes", old.size(),
               now.size());
    // find gives npos when there is no mark, and min turns that into the full length. The view
    // points into `now`, which must outlive it.
    return std::string_view(now).substr(0, std::min(now.find('\x1A'), now.size()));
}

}  // namespace pellmere::fuzz
