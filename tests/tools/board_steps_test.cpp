// SPDX-License-Identifier: MIT
// The steps the systemd units run for one board (contrib/pellmere-board), with the
// variables of the board's configuration file in the environment: the board's stop and
// start commands around swabdeck, and the refusals that keep the board's files safe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace pellmere {
namespace {

using testing::Environment;
using testing::FileExists;
using testing::RunProgram;
using testing::ScratchDir;
using testing::WriteFile;

// The board a case starts from.
enum class Board { kNone, kGood, kNoSetupFile, kUnreadableJournal };

struct Case {
    const char* name;
    Board board;
    std::vector<std::string> steps;  // run one after another, as the unit would
    Environment environment;         // PELLMERE_HOME is added for every board but kNone
    int exitCode;                    // of the last step
    std::string inError;             // a piece of the last step's standard error
    bool stopped, started;           // whether BOARD_STOP and BOARD_START left their mark
};

TEST(BoardSteps, RunTheBoardsCommandsAroundSwabdeckAndStopOnFailure) {
    // The marks are written into the board's home, where the steps run their commands from.
    const Environment hooks = {{"BOARD_STOP", "echo stopped >stop.mark"},
                               {"BOARD_START", "echo started >start.mark"}};
    auto with = [&](Environment more) {
        more.insert(more.begin(), hooks.begin(), hooks.end());
        return more;
    };
    const Case cases[] = {
        {"a night's run",
         Board::kGood,
         {"stop-board", "maintain", "start-board"},
         with({{"SWABDECK_SWITCHES", "/U /Z"}}),
         0,
         "",
         true,
         true},
        {"no commands set",
         Board::kGood,
         {"stop-board", "maintain", "start-board"},
         {{"SWABDECK_SWITCHES", "/U"}},
         0,
         "",
         false,
         false},
        {"a stop that fails",
         Board::kGood,
         {"stop-board"},
         {{"BOARD_STOP", "echo stopped >stop.mark; exit 3"}},
         1,
         "BOARD_STOP failed (echo stopped >stop.mark; exit 3): the maintenance does not run",
         true,
         false},
        {"swabdeck fails after the stop",
         Board::kNoSetupFile,
         {"stop-board", "maintain"},
         with({}),
         1,
         "Unable to open SETUP.DAT",
         true,
         false},
        {"the start after a failed run",
         Board::kNoSetupFile,
         {"maintain", "start-board"},
         with({}),
         0,
         "",
         false,
         true},
        {"a recovery that fails keeps the board down",
         Board::kUnreadableJournal,
         {"start-board"},
         with({}),
         1,
         "recovery failed: the board is not started",
         false,
         false},
        {"the recovery unit's step", Board::kGood, {"recover"}, {}, 0, "", false, false},
        {"no home named",
         Board::kNone,
         {"maintain"},
         {},
         1,
         "PELLMERE_HOME is not set (in /etc/pellmere/NAME.conf)",
         false,
         false},
        {"a home that is not there",
         Board::kNone,
         {"recover"},
         {{"PELLMERE_HOME", "/nonexistent/board"}},
         1,
         "cannot enter the board's home directory /nonexistent/board",
         false,
         false},
        {"long enough after boot",
         Board::kNone,
         {"check-uptime"},
         {{"PELLMERE_MIN_UPTIME", "0"}},
         0,
         "",
         false,
         false},
        {"too soon after boot",
         Board::kNone,
         {"check-uptime"},
         {{"PELLMERE_MIN_UPTIME", "999999999"}},
         1,
         "",
         false,
         false},
        {"an uptime setting that is no number keeps the guard",
         Board::kNone,
         {"check-uptime"},
         {{"PELLMERE_MIN_UPTIME", "10m"}},
         255,
         "PELLMERE_MIN_UPTIME is not a number of seconds",
         false,
         false},
        {"an unknown step", Board::kNone, {"purge"}, {}, 2, "usage: pellmere-board", false, false},
    };
    const std::string swabdeck = testing::SwabdeckPath();
    const std::string bin = swabdeck.substr(0, swabdeck.rfind('/'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Environment environment = c.environment;
        environment.push_back({"PATH", bin + ":/usr/bin:/bin"});
        if (c.board != Board::kNone) {
            if (c.board != Board::kNoSetupFile)
                WriteFile(dir.File("SETUP.DAT"), std::string(16384, '\0'));
            WriteFile(dir.File("USER.DAT"), "");
            // A journal that cannot be read: recovery cannot tell what the run left.
            if (c.board == Board::kUnreadableJournal)
                std::filesystem::create_directory(dir.File("SWABDECK.JNL"));
            environment.push_back({"PELLMERE_HOME", dir.path()});
        }
        testing::RunResult result;
        for (const std::string& step : c.steps) {
            // Started from elsewhere, as systemd starts them: the steps find the home.
            result = RunProgram({BOARD_STEPS_PATH, step}, "/", environment);
        }
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.inError), std::string::npos) << result.err;
        EXPECT_EQ(FileExists(dir.File("stop.mark")), c.stopped);
        EXPECT_EQ(FileExists(dir.File("start.mark")), c.started);
        if (c.board == Board::kUnreadableJournal) {  // left for the sysop to look at
            EXPECT_TRUE(std::filesystem::is_directory(dir.File("SWABDECK.JNL")));
        }
    }
}

}  // namespace
}  // namespace pellmere
