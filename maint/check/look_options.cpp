// SPDX-License-Identifier: MIT
// Dispatching --check and --dry-run, refusing what does not go together, and making sure
// that with --json a failure still leaves one whole JSON document on standard output.
#include "maint/check/look_options.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "maint/board/run_lock.h"
#include "maint/board/run_state.h"
#include "maint/board/switches.h"
#include "maint/check/board_check.h"
#include "maint/check/board_files.h"
#include "maint/check/dry_run.h"
#include "maint/check/report.h"
#include "platform/file_set.h"
#include "platform/vfs_overlay.h"

namespace pellmere::maint {

namespace {

constexpr const char* kLookUsage =
    "Usage is: SWABDECK --check [--strict] [--json]\n\r"
    "      or: SWABDECK --dry-run [--json] [/A] [/F] [/M] [/U] or /X or /Z\n\r";

// Passes everything on to the console and keeps the text of the last write: a run that
// ends early writes its message last (FatalExit writes "\n\r", then the message).
class RecordingConsole final : public platform::Console {
  public:
    explicit RecordingConsole(platform::Console& inner) : inner_(inner) {}
    void Clear() override { inner_.Clear(); }
    void SetAttribute(std::uint8_t attribute) override { inner_.SetAttribute(attribute); }
    void Write(std::string_view text) override {
        if (text != "\n\r") last_.assign(text);
        inner_.Write(text);
    }
    void Finish() override { inner_.Finish(); }
    void ShowCounter(unsigned value) override { inner_.ShowCounter(value); }

    // The last message as one line of text, its lines joined by "; ".
    std::string LastMessage() const {
        std::string joined, line;
        auto take = [&] {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            if (!line.empty()) joined += (joined.empty() ? "" : "; ") + line;
            line.clear();
        };
        for (const char c : last_) {
            if (c == '\n') take();
            if (c != '\r' && c != '\n') line += c;
        }
        take();
        return joined;
    }

  private:
    platform::Console& inner_;
    std::string last_;
};

// The console of the running look, and whether its failures are JSON documents.
RecordingConsole* recording = nullptr;
bool failuresAsJson = false;

// A run that ends early ends here: the check's reading thread is stopped first, and with
// --json the failure takes the report's place.
[[noreturn]] void EndLookEarly(int code) {
    StopCheckThread();
    if (failuresAsJson) {
        const std::string message = recording != nullptr ? recording->LastMessage() : std::string();
        (void)WriteJsonFailure(stdout, message.empty() ? "swabdeck ended early" : message,
                               FailedFile());
    }
    std::exit(code);
}

int Refuse(platform::Console& console, const LookOptions& options, const char* why) {
    console.Printf("\n\r%s\n\r%s", why, kLookUsage);
    if (options.json) (void)WriteJsonFailure(stdout, why, "");
    return 1;
}

int RunCheck(const LookOptions& options, RecordingConsole& console) {
    auto run = std::make_unique<RunState>();
    run->console = &console;
    std::vector<std::uint8_t> a(kWorkBufferSize), b(kWorkBufferSize), block(kBlockBufferSize);
    run->workBufferA = a.data();
    run->workBufferB = b.data();
    run->blockBuffer = block.data();
    // A maintenance run under way would look like a board full of faults.
    platform::BoardLock lock;
    EndRunIfFailed(*run, LockBoardForReading(lock));
    CheckReportWriter writer(stdout, options.json, platform::CurrentDirectoryPath(),
                             options.strict);
    if (std::string why; !writer.Begin(why))
        FatalExitf(*run, "Unable to make a temporary file for the report: %s\n\r", why.c_str());
    console.Printf("Checking the board (nothing on it is written)\n\r\n\r");
    const CheckSummary summary = CheckBoard(*run, writer);
    const std::uint64_t damage = summary.Of(Severity::kDamage);
    const std::uint64_t notices = summary.Of(Severity::kNotice);
    if (summary.Total() == 0) {
        console.Printf("\n\rNothing found\n\r");
    } else {
        console.Printf("\n\r%llu damage, %llu notice%s found\n\r",
                       static_cast<unsigned long long>(damage),
                       static_cast<unsigned long long>(notices), notices == 1 ? "" : "s");
    }
    if (!writer.Whole()) {
        NoteFailedFile("");
        FatalExit(*run, "Unable to keep the report in a temporary file\n\r");
    }
    if (!writer.Finish(summary)) {
        console.Printf("\n\rUnable to write the report to standard output\n\r");
        return 1;
    }
    return damage > 0 || (options.strict && notices > 0) ? 2 : 0;
}

}  // namespace

int RunLookOptions(const LookOptions& options, int argc, const char* const* argv,
                   platform::Console& console, MaintenanceRun maintenanceRun) {
    RecordingConsole recorder(console);
    if (options.recover)
        return Refuse(console, options,
                      "--recover changes the board: it goes with neither --check nor "
                      "--dry-run.");
    if (options.check && options.dryRun)
        return Refuse(console, options, "--check and --dry-run do not go together.");
    if (!options.check && !options.dryRun)
        return Refuse(console, options,
                      options.strict ? "--strict goes with --check."
                                     : "--json goes with --check or --dry-run.");
    if (options.dryRun && options.strict)
        return Refuse(console, options, "--strict goes with --check.");
    recording = &recorder;
    failuresAsJson = options.json;
    SetEndRunHook(&EndLookEarly);
    int code = 0;
    if (options.check) {
        RunOptions switches;
        for (int i = 1; i < argc; ++i) ParseSwitches(argv[i], switches);
        code = switches.Any() ? Refuse(console, options,
                                       "--check takes no maintenance switch: it changes nothing.")
                              : RunCheck(options, recorder);
    } else {
        code = RunDryRun(argc, argv, options.json, recorder, maintenanceRun);
    }
    SetEndRunHook(nullptr);
    recording = nullptr;
    return code;
}

}  // namespace pellmere::maint
