// SPDX-License-Identifier: MIT
// --check and --dry-run run in this process when a read fails under them or the run they
// look through fails: the failure comes back to the look, which tells it once on the
// console and, with --json, leaves one whole document on standard output that names it.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "maint/check/look_options.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/status.h"
#include "tests/maint/check/look_board.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::maint {
namespace {

using nlohmann::json;
using platform::DosStatus;
using testing::ScratchDir;

// Keeps every byte the look writes to the console.
class ConsoleBytes final : public platform::Console {
  public:
    void Clear() override {}
    void SetAttribute(std::uint8_t) override {}
    void Write(std::string_view text) override { bytes.append(text); }
    void Finish() override {}
    std::string bytes;
};

// Everything `run` writes to standard output.
std::string StandardOutputOf(const std::function<void()>& run) {
    std::fflush(stdout);
    std::FILE* kept = std::tmpfile();
    EXPECT_NE(kept, nullptr);
    if (kept == nullptr) return "";
    const int saved = ::dup(1);
    ::dup2(::fileno(kept), 1);
    run();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string text;
    std::rewind(kept);
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, kept)) > 0;)
        text.append(block, got);
    std::fclose(kept);
    return text;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// What a failed look must leave: exit code 1, the failure told once as the last thing on
// the console, and with --json exactly one document {"error": {"message", "file"}}.
struct Told {
    const char* shown;    // the console text after "\n\r"
    const char* message;  // the document's message
    const char* file;     // nullptr: "file" is null
};

void ExpectToldOnce(int code, const ConsoleBytes& console, const std::string& out, bool asJson,
                    const Told& told) {
    EXPECT_EQ(code, 1);
    const std::string shown = std::string("\n\r") + told.shown;
    EXPECT_EQ(Occurrences(console.bytes, told.shown), 1u) << console.bytes;
    EXPECT_TRUE(console.bytes.size() >= shown.size() &&
                console.bytes.compare(console.bytes.size() - shown.size(), shown.size(), shown) ==
                    0)
        << console.bytes;
    if (!asJson) {
        EXPECT_EQ(out, "");
        return;
    }
    const json document = look_test::ParseReport(out);
    ASSERT_TRUE(document.is_object()) << out;
    ASSERT_EQ(document.size(), 1u) << out;
    const json& error = document["error"];
    ASSERT_EQ(error.size(), 2u) << out;
    EXPECT_EQ(error["message"], told.message) << out;
    if (told.file == nullptr) {
        EXPECT_TRUE(error["file"].is_null()) << out;
    } else {
        EXPECT_EQ(error["file"], told.file) << out;
    }
}

// A maintained board, made once, copied for each case and made the current directory.
class LookInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        static ScratchDir made;
        static bool tried = false, whole = false;
        if (!tried) {
            tried = true;
            look_test::MakeMaintainedBoard(made.File("board"));
            ASSERT_FALSE(HasFatalFailure());
            whole = true;
        }
        ASSERT_TRUE(whole) << "the maintained board could not be made";
        look_test::CopyBoard(made.File("board"), copy_.File("board"));
        char* here = ::getcwd(nullptr, 0);
        ASSERT_NE(here, nullptr);
        previous_ = here;
        std::free(here);
        ASSERT_EQ(::chdir(copy_.File("board").c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(::chdir(previous_.c_str()), 0); }

    // Runs swabdeck's look with `args` (argv[0] first) and keeps its console and output.
    int Look(const LookOptions& options, std::vector<const char*> args, MaintenanceRun run) {
        args.insert(args.begin(), "swabdeck");
        int code = -1;
        out_ = StandardOutputOf([&] {
            code =
                RunLookOptions(options, static_cast<int>(args.size()), args.data(), console_, run);
        });
        return code;
    }

    ScratchDir copy_;
    std::string previous_;
    ConsoleBytes console_;
    std::string out_;
};

// --- The check -------------------------------------------------------------------------------

// A read of one board file fails with EIO: on the main thread (the setup, the indexes) or on
// the thread that reads the message areas and the users beside it.
struct CheckReadFault {
    const char* name;
    const char* file;            // the last component the fault takes
    std::uint64_t bytesAllowed;  // read before the fault
    Told told;
    int openError = 0;  // not 0: the open fails with it instead
};

void PrintTo(const CheckReadFault& fault, std::ostream* out) {
    *out << fault.name;
}

class CheckReadFaults : public LookInProcess,
                        public ::testing::WithParamInterface<CheckReadFault> {};

const CheckReadFault kCheckReadFaults[] = {
    {"TheSetupFile",
     "SETUP.DAT",
     0,
     {"Error reading SETUP.DAT: Input/output error\n\r",
      "Error reading SETUP.DAT: Input/output error", "SETUP.DAT"}},
    // Read while the rebuild's entries come, which the rebuild goes on making.
    {"TheRegistrationIndexWhileTheRebuildRuns",
     "REGISTER.IDX",
     0,
     {"Error reading REGISTER.IDX: Input/output error\n\r",
      "Error reading REGISTER.IDX: Input/output error", "REGISTER.IDX"}},
    {"TheRegistrationsTheRebuildReads",
     "REGISTER.DAT",
     0,
     {"Error reading REGISTER.DAT: Input/output error\n\r",
      "Error reading REGISTER.DAT: Input/output error", "REGISTER.DAT"}},
    {"TheFileIndexHeader",
     "BBSFILES.IDX",
     0,
     {"Error reading BBSFILES.IDX: Input/output error\n\r",
      "Error reading BBSFILES.IDX: Input/output error", "BBSFILES.IDX"}},
    {"TheFileIndexEntriesWhileTheRebuildRuns",
     "BBSFILES.IDX",
     1024,
     {"Error reading BBSFILES.IDX: Input/output error\n\r",
      "Error reading BBSFILES.IDX: Input/output error", "BBSFILES.IDX"}},
    {"TheUsersOnTheReadingThread",
     "USER.DAT",
     0,
     {"Error reading USER.DAT: Input/output error\n\r",
      "Error reading USER.DAT: Input/output error", "USER.DAT"}},
    // An open that fails is told as a failure to read the file, on either thread.
    {"ARegistrationIndexThatWillNotOpen",
     "REGISTER.IDX",
     0,
     {"Unable to read REGISTER.IDX: Permission denied\n\r",
      "Unable to read REGISTER.IDX: Permission denied", "REGISTER.IDX"},
     EACCES},
    {"AUserFileThatWillNotOpenOnTheReadingThread",
     "USER.DAT",
     0,
     {"Error reading USER.DAT: Permission denied\n\r", "Error reading USER.DAT: Permission denied",
      "USER.DAT"},
     EACCES},
    {"AMessageDataFileOnTheReadingThread",
     "MSG0.DAT",
     4096,
     {"Error reading MSGS\\MSG0.DAT: Input/output error\n\r",
      "Error reading MSGS\\MSG0.DAT: Input/output error", "MSGS\\MSG0.DAT"}},
};

TEST_P(CheckReadFaults, EndTheCheckWithTheFileNamedOnceAndOneDocument) {
    const CheckReadFault& fault = GetParam();
    for (const bool asJson : {true, false}) {
        SCOPED_TRACE(asJson ? "--json" : "text");
        console_ = ConsoleBytes();
        testing::FaultyFileSystem faulty;
        if (fault.openError != 0) {
            faulty.FailOpenOf(fault.file, fault.openError);
        } else {
            faulty.FailReadsFrom(fault.file, fault.bytesAllowed);
        }
        LookOptions options;
        options.check = true;
        options.json = asJson;
        const int code = Look(options, {"--check"}, nullptr);
        EXPECT_TRUE(faulty.faultMet());
        ExpectToldOnce(code, console_, out_, asJson, fault.told);
        // The check ends where the failure came: no summary line follows it.
        EXPECT_EQ(console_.bytes.find("found\n\r"), std::string::npos) << console_.bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(OneFileEach, CheckReadFaults, ::testing::ValuesIn(kCheckReadFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The dry run -----------------------------------------------------------------------------

// Stands in for the maintenance run: takes the clock as a run takes its timestamp, shows a
// caption, and ends as `failure` says.
template <const DosStatus& (*failure)()>
DosStatus FakeRun(int, const char* const*, bool, platform::Console& console) {
    (void)platform::CurrentClock().Date();
    (void)platform::CurrentClock().Time();
    console.Write("Processing Users :     0");
    return failure();
}

const DosStatus& UserFileDenied() {
    static const DosStatus s =
        DosStatus::Failure(EACCES, "USER.DAT").Saying("Unable to open file (USER.DAT)\n\r");
    return s;
}
const DosStatus& BoardHeld() {
    static const DosStatus s =
        DosStatus::Stop("Another SWABDECK run is working on this board; nothing was changed\n\r");
    return s;
}
const DosStatus& RunEnds() {
    static const DosStatus s = DosStatus::Ok();
    return s;
}

struct DryRunFailure {
    const char* name;
    MaintenanceRun run;
    const char* faultyFile;  // reads of it fail once the run is over; nullptr: none
    Told told;
};

void PrintTo(const DryRunFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class DryRunFailures : public LookInProcess, public ::testing::WithParamInterface<DryRunFailure> {};

const DryRunFailure kDryRunFailures[] = {
    {"ARunThatFailsOnAFile",
     &FakeRun<UserFileDenied>,
     nullptr,
     {"Unable to open file (USER.DAT)\n\rUSER.DAT: Permission denied\n\r",
      "Unable to open file (USER.DAT); USER.DAT: Permission denied", "USER.DAT"}},
    {"ARunThatMayNotStart",
     &FakeRun<BoardHeld>,
     nullptr,
     {"Another SWABDECK run is working on this board; nothing was changed\n\r",
      "Another SWABDECK run is working on this board; nothing was changed", nullptr}},
    // The run went well, but the figures cannot be read off after it.
    {"TheSetupFileUnreadableForTheFigures",
     &FakeRun<RunEnds>,
     "SETUP.DAT",
     {"Error reading SETUP.DAT: Input/output error\n\r",
      "Error reading SETUP.DAT: Input/output error", "SETUP.DAT"}},
};

TEST_P(DryRunFailures, AreToldOnceWithOneDocumentAndLeaveNoScratchFiles) {
    const DryRunFailure& failure = GetParam();
    ScratchDir tmp;
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> previousTmp =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    ASSERT_EQ(::setenv("TMPDIR", tmp.path().c_str(), 1), 0);
    for (const bool asJson : {true, false}) {
        SCOPED_TRACE(asJson ? "--json" : "text");
        console_ = ConsoleBytes();
        std::optional<testing::FaultyFileSystem> faulty;
        if (failure.faultyFile != nullptr) faulty.emplace().FailReadsFrom(failure.faultyFile);
        LookOptions options;
        options.dryRun = true;
        options.json = asJson;
        const int code = Look(options, {"--dry-run", "/U"}, failure.run);
        if (faulty) {
            EXPECT_TRUE(faulty->faultMet());
        }
        ExpectToldOnce(code, console_, out_, asJson, failure.told);
        EXPECT_EQ(testing::ListDirectory(tmp.path()), std::vector<std::string>{});
    }
    if (previousTmp) {
        ::setenv("TMPDIR", previousTmp->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

INSTANTIATE_TEST_SUITE_P(EachWay, DryRunFailures, ::testing::ValuesIn(kDryRunFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmere::maint
