// SPDX-License-Identifier: MIT
// What every fuzz target shares: the layout of an input (a few control bytes, then the
// files' images), a board held in memory, a pass run in-process with its fatal end caught,
// and the checks that must hold whatever the input.
//
// An input is
//   control bytes (kControlBytes; missing ones read as 0), then
//   part 0, kPartSeparator, part 1, kPartSeparator, ...
// Control byte 0 is the target's own (a mode, a format); bytes 1 to 3 choose a fault of
// the file system (FaultPlan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "maint/board/run_state.h"
#include "platform/console.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::fuzz {

inline constexpr std::size_t kControlBytes = 4;
inline constexpr std::string_view kPartSeparator = "\n=====\n";

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size);
    std::uint8_t Control(std::size_t i) const { return i < control_.size() ? control_[i] : 0; }
    // Part `i`, empty when the input has fewer parts.
    const std::string& Part(std::size_t i) const;
    std::size_t parts() const { return parts_.size(); }

  private:
    std::vector<std::uint8_t> control_;
    std::vector<std::string> parts_;
};

// Builds an input from its pieces (for the seed maker and the tests of a target).
std::string MakeInput(const std::uint8_t (&control)[kControlBytes],
                      const std::vector<std::string>& parts);

// The fault a run meets: none, every changing call failing from the n-th on (a full disk
// or a power cut), or reads failing after n bytes (a bad sector).
struct FaultPlan {
    enum class Kind { kNone, kChangingCallsFrom, kReadsAfter } kind = Kind::kNone;
    std::uint64_t n = 0;
    int error = 0;

    // From control bytes 1 to 3.
    static FaultPlan FromInput(const FuzzInput& input);
    // Plans it on the faulty table the run goes through.
    void PlanOn(testing::FaultyFileSystem& fs) const;
    bool any() const { return kind != Kind::kNone; }
};

// Files by host path, as the memory file system holds them.
using Files = std::map<std::string, std::string>;

struct Outcome {
    int code = 0;           // 0: the pass returned; otherwise the code it ended the run with
    bool faultMet = false;  // the planned fault happened
    Files files;            // every file afterwards
    maint::SetupRecord setup;
    std::string console;
    std::size_t openHandles = 0;
};

// Runs `pass` on a board in memory that holds `files` (and the directories `directories`),
// with `setup` as the run's setup record, the clock standing at 22 December 2026 10:00,
// work memory full of junk, and `fault` planned.
Outcome RunPass(const Files& files, const std::vector<std::string>& directories,
                const maint::SetupRecord& setup, const FaultPlan& fault,
                const std::function<platform::DosStatus(maint::RunState&)>& pass);

// Checks that hold for every pass: a run ends with 0 or 1, and every file is closed.
// A run with a fault planned is compared with the same run without it (`clean`): if it
// succeeded, it must have done exactly what the clean run did (a fault met but not
// reported would show as a difference); if it failed, each of `wholeFiles` is the whole
// old file or the whole new one, and each of `growingFiles` (logs) starts with what it
// held before the run.
void CheckFaultyRun(const Files& before, const Outcome& clean, const Outcome& faulty,
                    const std::vector<std::string>& wholeFiles,
                    const std::vector<std::string>& growingFiles);
void CheckEnded(const Outcome& outcome);

// Ends the process with a message when `condition` is false, so libFuzzer (or the replay
// driver) reports the input.
#define FUZZ_CHECK(condition, ...)                                                             \
    do {                                                                                       \
        if (!(condition)) ::pellmere::fuzz::Fail(__FILE__, __LINE__, #condition, __VA_ARGS__); \
    } while (false)

[[noreturn]] void Fail(const char* file, int line, const char* condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

std::string FileOr(const Files& files, const std::string& name, const std::string& otherwise = "");

// The most a text list a clean-up rewrote can hold: lines of the old one, each now ending in
// CR LF, so the old list with a CR added to every line (and a closing CR LF).
std::size_t CleanedListBound(const std::string& old);
// The text of a list a clean-up rewrote from `old`: `now` up to an end-of-file mark (what
// lies behind one is not the pass's text). Fails the input when `now` is over the bound.
std::string_view CleanedListText(const std::string& old, const std::string& now);

}  // namespace pellmere::fuzz
