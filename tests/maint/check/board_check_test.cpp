// swabdeck --check on a board its maintenance has just looked after (clean), and on copies
// of it with one planted fault each: the file and the kind the check must name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "common/user_record.h"
#include "maint/check/report.h"
#include "maint/filelist/file_index.h"
#include "maint/messages/message_files.h"
#include "maint/board/setup_record.h"
#include "tests/maint/check/look_board.h"
#include "tests/support/lock_holder.h"

namespace pellmere::maint {
namespace {

using look_test::HostName;
using look_test::ParseReport;
using look_test::Swabdeck;
using nlohmann::json;
using testing::GetU16At;
using testing::GetU32At;
using testing::PutU16At;
using testing::PutU32At;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// The maintained board, made once for all cases.
class CheckedBoard : public ::testing::Test {
  public:
    // One board for every case the process runs; it goes with the process. It is made in
    // SetUp, not in a suite set-up, so that a board that cannot be made fails the case
    // instead of having it reported as skipped.
    void SetUp() override {
        static ScratchDir made;
        if (clean_ == nullptr) {
            clean_ = &made;
            look_test::MakeMaintainedBoard(clean_->File("board"));
            ASSERT_FALSE(HasFatalFailure());
            madeWhole_ = true;
        }
        ASSERT_TRUE(madeWhole_) << "the maintained board could not be made";
        look_test::CopyBoard(clean_->File("board"), Board());
    }
    std::string Board() const { return copy_.File("board"); }
    std::string Path(const std::string& dosName) const { return HostName(Board(), dosName); }
    void Patch(const std::string& dosName, const std::function<void(std::string&)>& change) {
        std::string bytes = ReadFile(Path(dosName));
        change(bytes);
        WriteFile(Path(dosName), bytes);
    }

    // A message area the purge and the recount both take, as the board names its files.
    std::string Area(const char* extension) const {
        const std::string setup = ReadFile(clean_->File("board/SETUP.DAT"));
        for (unsigned area = 0; area < 64; ++area) {
            if ((static_cast<unsigned char>(setup[SetupRecord::kMessageAreaFlags + area]) & 0x80) ==
                0)
                continue;
            return std::string(setup.data() + SetupRecord::kMessagePath) + "MSG" +
                   std::to_string(area) + "." + extension;
        }
        ADD_FAILURE() << "the generated board has no message area with bit 7";
        return "";
    }
    unsigned AreaNumber() const {
        const std::string name = Area("IDX");
        return static_cast<unsigned>(std::stoul(name.substr(name.rfind("MSG") + 3)));
    }

  protected:
    static ScratchDir* clean_;
    static bool madeWhole_;
    ScratchDir copy_;
};
ScratchDir* CheckedBoard::clean_ = nullptr;
bool CheckedBoard::madeWhole_ = false;

TEST_F(CheckedBoard, AFreshlyMaintainedBoardChecksCleanAndStaysAsItWas) {
    const look_test::Snapshot before = look_test::TakeSnapshot(Board());
    ScratchDir tmp;
    const testing::RunResult text = Swabdeck(Board(), {"--check"}, {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find("No problems found"), std::string::npos) << text.err;

    const testing::RunResult run = Swabdeck(Board(), {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const json report = ParseReport(run.out);
    EXPECT_EQ(report["problems"], json::array()) << run.out;
    EXPECT_EQ(report["pending_journal"], false);
    EXPECT_TRUE(report["board"].is_string());

    EXPECT_EQ(look_test::TakeSnapshot(Board()), before);
    EXPECT_EQ(testing::ListDirectory(tmp.path()), std::vector<std::string>{});
}

struct PlantedFault {
    const char* name;
    std::function<void(CheckedBoard&)> plant;
    std::function<std::string(const CheckedBoard&)> file;  // the board's name for it
    const char* kind;
};

void PrintTo(const PlantedFault& fault, std::ostream* out) {
    *out << fault.name;
}

class PlantedFaults : public CheckedBoard, public ::testing::WithParamInterface<PlantedFault> {};

std::string Fixed(const char* name) {
    return name;
}

// The first block of message m's chain (1-based) in a data file the purge wrote.
std::uint32_t ChainStart(const std::string& index, unsigned m) {
    return GetU32At(index, message_index::kRecordSize * (m - 1) + message_index::kTextPointer);
}

const PlantedFault kFaults[] = {
    {"SetupOfOddSize",
     [](CheckedBoard& b) { b.Patch("SETUP.DAT", [](std::string& s) { s.resize(10000); }); },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "size"},
    {"MessagePathThatIsNoDirectory",
     [](CheckedBoard& b) {
         b.Patch("SETUP.DAT", [](std::string& s) {
             s.replace(SetupRecord::kMessagePath, 8, std::string("NOWHERE\\", 8));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "path"},
    {"DownloadPathThatIsAFile",
     [](CheckedBoard& b) {
         b.Patch("SETUP.DAT", [](std::string& s) {
             s.replace(SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * 1, 12,
                       std::string("USER.DAT\\\0\0\0", 12));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "path"},
    {"UserCountOffByOne",
     [](CheckedBoard& b) {
         b.Patch("SETUP.DAT", [](std::string& s) {
             PutU16At(s, SetupRecord::kKeptUserCount,
                      static_cast<std::uint16_t>(GetU16At(s, SetupRecord::kKeptUserCount) + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "counter"},
    {"MessageCountOffByOne",
     [](CheckedBoard& b) {
         const unsigned area = b.AreaNumber();
         b.Patch("SETUP.DAT", [area](std::string& s) {
             const std::size_t at = SetupRecord::kMessageCounts + 2 * area;
             PutU16At(s, at, static_cast<std::uint16_t>(GetU16At(s, at) + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "counter"},
    {"FileTotalOffByOne",
     [](CheckedBoard& b) {
         b.Patch("SETUP.DAT", [](std::string& s) {
             PutU16At(s, SetupRecord::kTotalFiles,
                      static_cast<std::uint16_t>(GetU16At(s, SetupRecord::kTotalFiles) + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("SETUP.DAT"); }, "counter"},
    {"UserFileWithATrailingPiece",
     [](CheckedBoard& b) { b.Patch("USER.DAT", [](std::string& s) { s += "piece"; }); },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "size"},
    {"EmptyUserSlot",
     [](CheckedBoard& b) { b.Patch("USER.DAT", [](std::string& s) { s[400] = '\0'; }); },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "empty-slot"},
    {"UserNameWithAnUnderscore",
     [](CheckedBoard& b) { b.Patch("USER.DAT", [](std::string& s) { s[1] = '_'; }); },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "invalid-name"},
    {"LastReadPastTheAreasEnd",
     [](CheckedBoard& b) {
         const unsigned area = b.AreaNumber();
         const std::size_t messages = ReadFile(b.Path(b.Area("IDX"))).size() / 128;
         b.Patch("USER.DAT", [&](std::string& s) {
             PutU16At(s, user::LastReadOffset(area), static_cast<std::uint16_t>(messages + 1));
         });
     },
     [](const CheckedBoard&) { return Fixed("USER.DAT"); }, "last-read"},
    {"IndexWithATrailingPiece",
     [](CheckedBoard& b) { b.Patch(b.Area("IDX"), [](std::string& s) { s += "piece"; }); },
     [](const CheckedBoard& b) { return b.Area("IDX"); }, "size"},
    {"DataHeaderThatMiscounts",
     [](CheckedBoard& b) { b.Patch(b.Area("DAT"), [](std::string& s) { s[27] ^= 1; }); },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "header"},
    {"ChainStartingPastTheEnd",
     [](CheckedBoard& b) {
         b.Patch(b.Area("IDX"),
                 [](std::string& s) { PutU32At(s, message_index::kTextPointer, 0x00FFFFFF); });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-past-end"},
    {"ChainBlockWithABadMarker",
     [](CheckedBoard& b) {
         const std::uint32_t block = ChainStart(ReadFile(b.Path(b.Area("IDX"))), 2);
         b.Patch(b.Area("DAT"), [block](std::string& s) { s[128 * block] = 0x7E; });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-bad-block"},
    {"ChainThatLoops",
     [](CheckedBoard& b) {
         const std::uint32_t block = ChainStart(ReadFile(b.Path(b.Area("IDX"))), 2);
         b.Patch(b.Area("DAT"), [block](std::string& s) {
             PutU32At(s, 128 * block + message_block::kLink, block);
         });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-loop"},
    {"TwoMessagesSharingAChain",
     [](CheckedBoard& b) {
         b.Patch(b.Area("IDX"), [](std::string& s) {
             PutU32At(s, 128 + message_index::kTextPointer, ChainStart(s, 1));
         });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "chain-shared"},
    {"ReferencePastTheLastMessage",
     [](CheckedBoard& b) {
         b.Patch(b.Area("IDX"),
                 [](std::string& s) { PutU16At(s, message_index::kRecordReference, 60000); });
     },
     [](const CheckedBoard& b) { return b.Area("IDX"); }, "reference"},
    {"BlockNoChainReaches",
     [](CheckedBoard& b) {
         b.Patch(b.Area("DAT"), [](std::string& s) {
             s += std::string("\xFF\x01\0\0\0\0", 6) + std::string(122, 'x');
         });
     },
     [](const CheckedBoard& b) { return b.Area("DAT"); }, "unreached"},
    {"RegistrationIndexEntryOff",
     [](CheckedBoard& b) {
         b.Patch("REGISTER.IDX", [](std::string& s) { PutU32At(s, 4, GetU32At(s, 4) + 1); });
     },
     [](const CheckedBoard&) { return Fixed("REGISTER.IDX"); }, "index"},
    {"FileIndexEntryOff",
     [](CheckedBoard& b) {
         b.Patch("BBSFILES.IDX", [](std::string& s) {
             s[kFileIndexHeaderSize + kFileIndexEntrySize * 3 + kEntryDate] ^= 1;
         });
     },
     [](const CheckedBoard&) { return Fixed("BBSFILES.IDX"); }, "index"},
    {"ListedFileGoneFromDisk",
     [](CheckedBoard& b) {
         const std::string setup = ReadFile(b.Path("SETUP.DAT"));
         const std::string index = ReadFile(b.Path("BBSFILES.IDX"));
         for (std::size_t at = kFileIndexHeaderSize; at < index.size(); at += kFileIndexEntrySize) {
             const std::string entry = index.substr(at, kFileIndexEntrySize);
             if (entry[kEntryFlags] != 0 || entry[kEntryName] == '\0') continue;
             const auto area = static_cast<unsigned char>(entry[kEntryArea]);
             const std::string path(setup.data() + SetupRecord::kFileAreaPaths +
                                    SetupRecord::kFileAreaPathSize * area);
             ASSERT_EQ(std::remove(b.Path(path + std::string(&entry[kEntryName])).c_str()), 0);
             return;
         }
         FAIL() << "no listed file found on disk";
     },
     [](const CheckedBoard&) { return Fixed("BBSFILES.DAT"); }, "missing-file"},
    {"PendingJournal",
     [](CheckedBoard& b) { WriteFile(b.Board() + "/SWABDECK.JNL", "interrupted"); },
     [](const CheckedBoard&) { return Fixed("SWABDECK.JNL"); }, "journal"},
    {"StaleTemporaryUserFile", [](CheckedBoard& b) { WriteFile(b.Board() + "/USER.$$$", ""); },
     [](const CheckedBoard&) { return Fixed("USER.$$$"); }, "temporary"},
    {"StaleTemporaryMessageFile",
     [](CheckedBoard& b) {
         const std::string data = b.Area("DAT");
         WriteFile(b.Path(data.substr(0, data.size() - 3)) + "D$$", "");
     },
     [](const CheckedBoard& b) {
         const std::string data = b.Area("DAT");
         return data.substr(0, data.size() - 3) + "D$$";
     },
     "temporary"},
};

TEST_P(PlantedFaults, AreFoundAndNamedWithoutTouchingTheBoard) {
    const PlantedFault& fault = GetParam();
    fault.plant(*this);
    ASSERT_FALSE(HasFatalFailure());
    const look_test::Snapshot before = look_test::TakeSnapshot(Board());

    const testing::RunResult run = Swabdeck(Board(), {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const json report = ParseReport(run.out);
    const std::string file = fault.file(*this);
    bool found = false;
    for (const json& p : report["problems"]) {
        EXPECT_TRUE(IsProblemKind(p["kind"].get<std::string>())) << p;
        EXPECT_FALSE(p["where"].get<std::string>().empty()) << p;
        EXPECT_FALSE(p["detail"].get<std::string>().empty()) << p;
        if (p["file"] == file && p["kind"] == fault.kind) found = true;
    }
    EXPECT_TRUE(found) << "expected " << file << " " << fault.kind << " in " << run.out;
    EXPECT_EQ(report["pending_journal"], std::string(fault.kind) == "journal");
    EXPECT_EQ(look_test::TakeSnapshot(Board()), before);
}

INSTANTIATE_TEST_SUITE_P(OneEach, PlantedFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckedBoard, TextReportNamesFileWhereKindAndDetailInUtf8) {
    Patch("USER.DAT", [](std::string& s) { s.replace(0, 4, "REN\x82"); });
    const testing::RunResult run = Swabdeck(Board(), {"--check"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.out.find("USER.DAT: record 0: invalid-name: \"REN\xC3\xA9"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("1 problem found"), std::string::npos) << run.err;
}

TEST_F(CheckedBoard, ReadErrorEndsTheCheckWithCodeOne) {
    ASSERT_EQ(std::remove(Path("USER.DAT").c_str()), 0);
    testing::MakeDirectory(Board() + "/USER.DAT");
    const testing::RunResult run = Swabdeck(Board(), {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("USER.DAT"), std::string::npos) << run.err;
}

TEST_F(CheckedBoard, RefusesABoardThatAnotherRunHolds) {
    testing::LockHolder held(Board() + "/SWABDECK.LCK");
    ASSERT_TRUE(held.held());
    const testing::RunResult run = Swabdeck(Board(), {"--check", "--json"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Another SWABDECK run is working on this board (process " +
                           std::to_string(held.pid()) + ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
}

// Scripts that read the JSON report go by the manual's list of kinds.
TEST(CheckKinds, TheManualListsEveryKindTheCheckReports) {
    const std::string manual = ReadFile(MANUAL_PAGE_PATH);
    ASSERT_FALSE(manual.empty());
    for (const ProblemKind& kind : kProblemKinds) {
        std::string roff = ".B ";
        for (const char* c = kind.name; *c != '\0'; ++c)
            roff += *c == '-' ? "\\-" : std::string(1, *c);
        EXPECT_NE(manual.find(roff + "\n"), std::string::npos) << kind.name;
    }
}

TEST(CheckCommandLine, RefusesMaintenanceSwitchesTheDryRunAndRecovery) {
    ScratchDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", "/U"},
                                                 {"--check", "/a/m"},
                                                 {"--check", "--dry-run"},
                                                 {"--check", "--recover"},
                                                 {"--dry-run", "--recover", "/M"},
                                                 {"--json"}}) {
        const testing::RunResult run = Swabdeck(dir.path(), args);
        EXPECT_EQ(run.exitCode, 1) << args.back();
        EXPECT_NE(run.err.find("Usage is: SWABDECK --check"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(testing::ListDirectory(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellmere::maint
