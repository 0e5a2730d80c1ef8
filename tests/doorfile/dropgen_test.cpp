// SPDX-License-Identifier: MIT
// dropgen from outside: its command line, messages and exit codes, the files it leaves in
// the node directory, and the memory image it reads.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/version.h"
#include "door_fixture.h"
#include "doorfile/command_line.h"
#include "tests/support/board.h"
#include "tests/support/faulty_file_system.h"

namespace pellmere::door {
namespace {

using pellmere::testing::DropgenPath;
using pellmere::testing::Environment;
using pellmere::testing::FileExists;
using pellmere::testing::FileMode;
using pellmere::testing::ListDirectory;
using pellmere::testing::MemoryImagePath;
using pellmere::testing::ReadFile;
using pellmere::testing::RunProgram;
using pellmere::testing::RunResult;
using pellmere::testing::ScratchDir;
using pellmere::testing::SetFileMode;
using pellmere::testing::WriteFile;

// Runs that get as far as checking their arguments print this first, and the tests compare it
// together with the message that follows. A change to the program's wording or blank lines has to
// be made here as well.
const std::string kBanner = "\nDROPGEN  Version 1.2 - 01/17/91\n\n";
const std::string kUsage =
    "\nUsage is: DROPGEN xxxx:yyyy ## [-d]\n\n"
    "Where xxxx:yyyy is the address of the DOOR_REC, as supplied by Pellmere\n"
    "  and        ## is the number of the desired output format\n\n"
    "0 = DOOR.SYS (for programs compatible with GAP BBSes)\n"
    "1 = DOOR.SYS (for programs following the DOORWAY format)\n"
    "2 = PCBOARD.SYS (for programs compatible with PCBoard BBSes)\n"
    "3 = CHAIN.TXT (for WWIV compatible programs)\n\n"
    "and -d increases time allowed by a factor of 4 for DOORWAY\n\n";
const std::string kInvalidAddress = "\nError - invalid DOOR_REC address!\n\n";
const std::string kInvalidFormat = "\nError - invalid output format selected!\n\n";

// Copies the DOOR_REC of the image (pointers included) to one more address.
void PlaceDoorRecAt(std::string& image, FarAddress at) {
    // The far pointers inside the DOOR_REC are copied with it, so each copy leads to the same user
    // and system records.
    const std::string door = image.substr(testing::kImageDoorRec.Linear(), door_rec::kSize);
    // The image only grows, filled with zeros. An address inside it is overwritten in place, so
    // `at` must not overlap a record that the test still needs.
    if (image.size() < at.Linear() + door.size()) image.resize(at.Linear() + door.size(), '\0');
    image.replace(at.Linear(), door.size(), door);
}

// Drops a CR only when an LF follows it directly; a lone CR or one at the very end stays. The loss
// in size is therefore the number of CR LF pairs, which FilesOnDisk uses to check the line ends.
std::string Unix(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// A node directory with the caller's memory image in it.
class NodeDirectory : public ::testing::Test {
  protected:
    // Clears both variables first, because RunHere runs dropgen inside this process, where a
    // setting left over from the shell would change the results.
    void SetUp() override {
        ::unsetenv("PELLMERE_MEMORY");
        ::unsetenv("PELLMERE_NAME_CASE");
        WriteImage(caller_);
    }

    void WriteImage(const testing::Caller& caller) {
        std::string image = testing::BuildImage(caller);
        // With these two copies the image holds the DOOR_REC at three addresses. 12AB:34CD has
        // letters among its hex digits; 12AB:0056 is where the argument 12AB:56zz must lead once
        // reading stops at the first character that is not a hex digit.
        PlaceDoorRecAt(image, FarAddress{0x12AB, 0x34CD});
        PlaceDoorRecAt(image, FarAddress{0x12AB, 0x0056});
        WriteFile(image_, image);
    }

    // The setting for image_ goes in last and the last one wins, so a PELLMERE_MEMORY passed in
    // env has no effect here. Tests that need another image call RunProgram themselves.
    RunResult Run(const std::vector<std::string>& args, Environment env = {}) {
        std::vector<std::string> argv = {DropgenPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace_back("PELLMERE_MEMORY", image_);
        return RunProgram(argv, dir_.path(), env);
    }

    // Tests compare this whole list with the names they expect, so a stray temporary file fails
    // them too.
    std::vector<std::string> Files() { return ListDirectory(dir_.path()); }

    ScratchDir dir_;
    ScratchDir memoryDir_;  // the image lies outside the node directory
    // Initialized from memoryDir_, so it has to stay declared after it: members are built in order
    // of declaration.
    std::string image_ = memoryDir_.File("board.mem");
    testing::Caller caller_;
};

TEST_F(NodeDirectory, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases also fix the order of the checks. An argument of the wrong shape gives the usage
    // text even beside a bad format (A000:0000 with x); then a bad address is reported before a
    // bad format (12G4:0000 with x). A format of two characters is a matter of shape, while an
    // empty or unknown one is an invalid format.
    const Case cases[] = {
        {{}, kUsage},
        {{"1000:0020"}, kUsage},
        {{"1000:0020", "1", "-d", "extra"}, kUsage},
        {{"A000:0000", "0"}, kUsage},
        {{"0012:345", "0"}, kUsage},
        {{"1000:00200", "0"}, kUsage},
        {{"1000-0020", "0"}, kUsage},
        {{" 100:0020", "0"}, kUsage},
        {{"1000:0020", "10"}, kUsage},
        {{"1000:0020", "1", "d"}, kUsage},
        {{"1000:0020", "1", ""}, kUsage},
        {{"1000:0020", "1", "-x"}, kUsage},
        {{"-h"}, kUsage},
        {{"--bogus"}, kUsage},
        {{"--", "--help"}, kUsage},
        {{"1000:0020", "1", "--"}, kUsage},
        {{"A000:0000", "x"}, kUsage},
        {{"12G4:0000", "0"}, kInvalidAddress},
        {{"1000:zzzz", "0"}, kInvalidAddress},
        {{"12G4:0000", "x"}, kInvalidAddress},
        {{"1000:0020", "4"}, kInvalidFormat},
        {{"1000:0020", "9"}, kInvalidFormat},
        {{"1000:0020", "x"}, kInvalidFormat},
        {{"1000:0020", ""}, kInvalidFormat},
        {{"1000:0020", "-"}, kInvalidFormat},
    };
    for (const Case& k : cases) {
        std::string name;
        // The brackets make an empty argument visible in a failure message, as [].
        for (const auto& a : k.args) name += "[" + a + "]";
        RunResult r = Run(k.args);
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_EQ(r.out, kBanner + k.message) << name;
        // Refusals are printed on standard output, not on standard error, and end with exit code
        // 1.
        EXPECT_EQ(r.err, "") << name;
        EXPECT_TRUE(Files().empty()) << name;
    }
}

// --help and --version answer on standard output with 0, without the banner and without
// looking at the memory image or writing a file, wherever they stand.
TEST_F(NodeDirectory, HelpAndVersion) {
    const std::string version =
        "dropgen (Pellmere board tools) " + std::string(kToolsVersion) + "\n" +
        "Copyright (C) 2027 The Pellmere tools authors\n"
        "License: MIT <https://opensource.org/licenses/MIT>\n"
        "This is free software: you are free to change and redistribute it.\n"
        "There is NO WARRANTY, to the extent permitted by law.\n";
    struct Case {
        std::vector<std::string> args;
        // Chooses between the two checks below: the help text is tested by its first line and some
        // key words, the version text in full.
        bool help;  // else the version
    };
    const Case cases[] = {
        {{"--help"}, true},
        {{"12AB:34CD", "1", "--help"}, true},
        {{"--version"}, false},
        {{"12AB:34CD", "--version", "-d"}, false},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        if (c.help) {
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix and, unlike find, does not accept the usage line further down.
            EXPECT_EQ(r.out.rfind("Usage: dropgen xxxx:yyyy FORMAT [-d]\n", 0), 0u) << r.out;
            for (const char* item :
                 {"DOOR.SYS", "PCBOARD.SYS", "CHAIN.TXT", "-d", "--version", "PELLMERE_MEMORY",
                  "PELLMERE_NAME_CASE", "Exit status", "man dropgen"}) {
                EXPECT_NE(r.out.find(item), std::string::npos) << item;
            }
        } else {
            EXPECT_EQ(r.out, version);
        }
        EXPECT_TRUE(Files().empty());
    }
}

TEST_F(NodeDirectory, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char* file;
    };
    // Parsing is lenient in places: the offset 56zz is read as 0x56, and 0x20 is taken with its
    // prefix. In the third argument the second character decides, so /D and xd count as -d, while
    // the refused list has d, -x and the empty string.
    const Case cases[] = {
        {{"12AB:34CD", "1", "-d"}, "DOOR.SYS"},  {{"12AB:56zz", "0"}, "DOOR.SYS"},
        {{"0FFE:0040", "0"}, "DOOR.SYS"},  // the same linear address as 1000:0020
        {{"1000:0x20", "2"}, "PCBOARD.SYS"},     {{"1000:0020", "3"}, "CHAIN.TXT"},
        {{"1000:0020", "3", "/D"}, "CHAIN.TXT"}, {{"1000:0020", "3", "xd"}, "CHAIN.TXT"},
    };
    for (const Case& k : cases) {
        std::string name;
        for (const auto& a : k.args) name += "[" + a + "]";
        RunResult r = Run(k.args);
        EXPECT_EQ(r.exitCode, 0) << name;
        EXPECT_EQ(r.out, kBanner) << name;
        EXPECT_EQ(Files(), std::vector<std::string>{k.file}) << name;
        EXPECT_EQ(FileMode(dir_.File(k.file)), 0600u) << name;
        // The caller's name in the file shows that the address led to the real record, not merely
        // that some file was written.
        EXPECT_TRUE(ReadFile(dir_.File(k.file)).find("JOHN SMITH") != std::string::npos) << name;
        // The next case expects its own file alone in the directory, and several cases write the
        // same name.
        std::remove(dir_.File(k.file).c_str());
    }
}

TEST_F(NodeDirectory, FilesOnDisk) {
    // Format 0 prints the port rate, 19200, and not the 9600 that the caller also carries.
    ASSERT_EQ(Run({"1000:0020", "0"}).exitCode, 0);
    EXPECT_EQ(ReadFile(dir_.File("DOOR.SYS")), "JOHN SMITH\r\n2\r\n19200\r\n45\r\nG\r\nS\r\n");

    // Formats 0 and 1 share the name DOOR.SYS, so this run replaces the file checked just above.
    ASSERT_EQ(Run({"1000:0020", "1"}).exitCode, 0);
    const std::string longDoorSys = ReadFile(dir_.File("DOOR.SYS"));
    EXPECT_EQ(longDoorSys.substr(0, 7), "COM2:\r\n");
    EXPECT_EQ(longDoorSys.substr(longDoorSys.size() - 6), "9999\r\n");
    EXPECT_EQ(testing::LineCount(Unix(longDoorSys)), 31);
    // Together with the line count this shows that each of the 31 lines lost exactly one CR, so
    // none ended in a bare LF.
    EXPECT_EQ(longDoorSys.size(), Unix(longDoorSys).size() + 31);  // CR LF on every line

    ASSERT_EQ(Run({"1000:0020", "2"}).exitCode, 0);
    const std::string pcboard = ReadFile(dir_.File("PCBOARD.SYS"));
    ASSERT_EQ(pcboard.size(), 128u);
    EXPECT_EQ(pcboard.substr(0, 13), "-1 0-1 0  0YU");  // binary: no CR added anywhere
    EXPECT_EQ(pcboard.substr(125), "2  ");

    ASSERT_EQ(Run({"1000:0020", "3"}).exitCode, 0);
    const std::string chain = ReadFile(dir_.File("CHAIN.TXT"));
    EXPECT_EQ(chain.substr(0, 8), "999999\r\n");
    EXPECT_EQ(testing::Line(Unix(chain), 17), "C:\\BBS\\");
    EXPECT_EQ(testing::Line(Unix(chain), 23), "ANNA SYSOP");
    EXPECT_EQ(testing::LineCount(Unix(chain)), 29);
    EXPECT_EQ(chain.size(), Unix(chain).size() + 29);
}

// Dates from 2028 on keep their calendar year in the door files, whose year field wrapped.
TEST_F(NodeDirectory, DatesAfter2027KeepTheirYear) {
    caller_.UserWord(user::kLastCallDate, MakePackedDate(0, 6, 1));  // 1 June 2028
    caller_.UserWord(user::kExpiryDate, MakePackedDate(3, 1, 10));   // 10 January 2031
    // SetUp has already written an image from the unchanged caller, so the new dates reach dropgen
    // only after the image is written again.
    WriteImage(caller_);
    ASSERT_EQ(Run({"1000:0020", "1"}).exitCode, 0);
    const std::string doorSys = Unix(ReadFile(dir_.File("DOOR.SYS")));
    EXPECT_EQ(testing::Line(doorSys, 17), "06/01/28");
    EXPECT_EQ(testing::Line(doorSys, 25), "01/10/31");
    ASSERT_EQ(Run({"1000:0020", "3"}).exitCode, 0);
    EXPECT_EQ(testing::Line(Unix(ReadFile(dir_.File("CHAIN.TXT"))), 8), "06/01/28");
}

// -d multiplies the minutes by 4 in 16 bits, and the seconds are worked out from the result: 45
// gives 180 minutes and 180 * 60 = 10800 seconds.
TEST_F(NodeDirectory, MinutesValueForEveryFormat) {
    struct Case {
        const char* name;
        std::uint16_t minutesLeft;
        std::vector<std::string> args;
        // Cuts the value under test out of the file's raw bytes, so that text and binary formats
        // can share one table.
        std::function<std::string(const std::string&)> field;
        std::string expected;
    };
    // Returns a function that keeps its own copy of n, because it is stored in the table and
    // called after this lambda has returned.
    auto line = [](int n) {
        return [n](const std::string& file) { return testing::Line(Unix(file), n); };
    };
    // Works on the file as it is, without Unix: in the binary format a 0x0D 0x0A pair could be
    // data, and dropping a byte would shift the offsets.
    auto bytes = [](std::size_t at, std::size_t size) {
        return [at, size](const std::string& file) { return file.substr(at, size); };
    };
    // The 16-bit product wraps: 16384 * 4 = 65536 becomes 0, and 16385 * 4 = 65540 becomes 4. In
    // PCBOARD.SYS the remaining time is 180, the bytes B4 00, while the word at offset 52 keeps
    // the plain 45, 2D 00. Those strings are given a length because they contain a zero byte.
    const Case cases[] = {
        {"short, plain", 45, {"1000:0020", "0"}, line(4), "45"},
        {"short, -d", 45, {"1000:0020", "0", "-d"}, line(4), "180"},
        {"long, -d minutes", 45, {"1000:0020", "1", "-d"}, line(19), "180"},
        {"long, -d seconds", 45, {"1000:0020", "1", "-d"}, line(18), "10800"},
        {"long, plain", 45, {"1000:0020", "1"}, line(19), "45"},
        {"PCBOARD.SYS, -d remaining",
         45,
         {"1000:0020", "2", "-d"},
         bytes(109, 2),
         std::string("\xb4\x00", 2)},
        {"PCBOARD.SYS, -d used time from minutesLeft",
         45,
         {"1000:0020", "2", "-d"},
         bytes(52, 2),
         std::string("\x2d\x00", 2)},
        {"CHAIN.TXT, -d seconds", 45, {"1000:0020", "3", "-d"}, line(16), "10800"},
        {"CHAIN.TXT, plain seconds", 45, {"1000:0020", "3"}, line(16), "2700"},
        {"16384 times 4 keeps 16 bits", 16384, {"1000:0020", "1", "-d"}, line(19), "0"},
        {"16385 times 4 keeps 16 bits", 16385, {"1000:0020", "0", "-d"}, line(4), "4"},
    };
    for (const Case& k : cases) {
        // A new caller for each case, so that no minutes value carries over from the one before.
        testing::Caller caller;
        caller.DoorWord(door_rec::kMinutesLeft, k.minutesLeft);
        WriteImage(caller);
        RunResult r = Run(k.args);
        ASSERT_EQ(r.exitCode, 0) << k.name;
        // Has to stop the test when it fails, since the next line takes the first name in the
        // list.
        ASSERT_EQ(Files().size(), 1u) << k.name;
        EXPECT_EQ(k.field(ReadFile(dir_.File(Files()[0]))), k.expected) << k.name;
        std::remove(dir_.File(Files()[0]).c_str());
    }
}

// Replacing a file by rename needs write permission on the directory, not on the file, so the
// rename alone would not refuse a read-only DOOR.SYS. The refusal has to come from a check before
// it, and both formats that write this name must make it.
TEST_F(NodeDirectory, ReadOnlyDoorSysIsRefused) {
    WriteFile(dir_.File("DOOR.SYS"), "old\r\n");
    SetFileMode(dir_.File("DOOR.SYS"), 0444);
    for (const char* format : {"0", "1"}) {
        RunResult r = Run({"1000:0020", format});
        EXPECT_EQ(r.exitCode, 1) << format;
        EXPECT_EQ(r.out, kBanner +
                             "\nError - unable to create output file DOOR.SYS!\n"
                             "DOOR.SYS: Permission denied\n\n")
            << format;
        EXPECT_EQ(ReadFile(dir_.File("DOOR.SYS")), "old\r\n") << format;
        EXPECT_EQ(FileMode(dir_.File("DOOR.SYS")), 0444u) << format;
    }
    // Other formats are other files.
    EXPECT_EQ(Run({"1000:0020", "3"}).exitCode, 0);
}

TEST_F(NodeDirectory, ExistingFileOfAnyCaseIsEmptiedAndRestricted) {
    // Far longer than the new contents, so old bytes left behind the new text would show in the
    // comparison.
    WriteFile(dir_.File("door.sys"), std::string(5000, 'z'));
    SetFileMode(dir_.File("door.sys"), 0644);
    ASSERT_EQ(Run({"1000:0020", "0"}).exitCode, 0);
    // The existing spelling is kept and no second file DOOR.SYS appears beside it, which on a
    // case-sensitive file system would leave the door with two candidates.
    EXPECT_EQ(Files(), std::vector<std::string>{"door.sys"});
    EXPECT_EQ(ReadFile(dir_.File("door.sys")), "JOHN SMITH\r\n2\r\n19200\r\n45\r\nG\r\nS\r\n");
    EXPECT_EQ(FileMode(dir_.File("door.sys")), 0600u);
}

TEST_F(NodeDirectory, LowerCaseNamesOnRequest) {
    ASSERT_EQ(Run({"1000:0020", "3"}, {{"PELLMERE_NAME_CASE", "lower"}}).exitCode, 0);
    EXPECT_EQ(Files(), std::vector<std::string>{"chain.txt"});
}

TEST_F(NodeDirectory, MemoryImageProblems) {
    testing::Caller caller;
    std::string image = testing::BuildImage(caller);
    // Linear address just past the user record: 0x10100 + 400 = 0x10290. The system record starts
    // later, at 0x10400, so an image can be cut between the two.
    const std::size_t userEnd = testing::kImageUser.Linear() + user::kRecordSize;

    struct Case {
        const char* name;
        Environment env;  // PELLMERE_MEMORY as the case sets it (the last setting wins)
        std::string prefix;
    };
    // One byte short of the user record's end, the smallest cut that must be noticed.
    WriteFile(memoryDir_.File("short.mem"), image.substr(0, userEnd - 1));
    WriteFile(memoryDir_.File("no-doorrec.mem"),
              image.substr(0, testing::kImageDoorRec.Linear() + 59));
    // Holds the DOOR_REC and the whole user record but nothing of the system record, for the
    // CHAIN.TXT check at the end.
    WriteFile(memoryDir_.File("no-system.mem"), image.substr(0, userEnd));
    // Nobody writes to this FIFO, and a plain blocking open for reading would wait for a writer
    // without end.
    ASSERT_EQ(::mkfifo(memoryDir_.File("board.fifo").c_str(), 0600), 0);
    const Case cases[] = {
        {"empty variable",
         {{"PELLMERE_MEMORY", ""}},
         "\nError - PELLMERE_MEMORY does not name the board's memory image!\n\n"},
        {"missing image",
         {{"PELLMERE_MEMORY", memoryDir_.File("none.mem")}},
         "\nError - unable to read the memory image " + memoryDir_.File("none.mem") + ": "},
        {"a directory",
         {{"PELLMERE_MEMORY", memoryDir_.path()}},
         "\nError - unable to read the memory image " + memoryDir_.path() + ": "},
        {"a FIFO, which must not hang the run",
         {{"PELLMERE_MEMORY", memoryDir_.File("board.fifo")}},
         "\nError - unable to read the memory image " + memoryDir_.File("board.fifo") +
             ": Not a regular file!\n\n"},
        {"DOOR_REC cut short",
         {{"PELLMERE_MEMORY", memoryDir_.File("no-doorrec.mem")}},
         "\nError - the DOOR_REC lies outside the memory image "},
        {"user record cut short",
         {{"PELLMERE_MEMORY", memoryDir_.File("short.mem")}},
         "\nError - the user record lies outside the memory image "},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = {DropgenPath(), "1000:0020", "1"};
        // Not through Run, which would add the setting for the good image after the one of the
        // case.
        RunResult r = RunProgram(argv, dir_.path(), k.env);
        EXPECT_EQ(r.exitCode, 1) << k.name;
        EXPECT_EQ(r.out.substr(0, kBanner.size()), kBanner) << k.name;
        // Only the start and the end of each message are compared, because what stands between
        // them can hold a path or the system's own error text.
        EXPECT_EQ(r.out.substr(kBanner.size(), k.prefix.size()), k.prefix) << k.name;
        EXPECT_EQ(r.out.substr(r.out.size() - 3), "!\n\n") << k.name;
        EXPECT_TRUE(Files().empty()) << k.name;
    }

    // The variable not set at all.
    RunResult unset = RunProgram({DropgenPath(), "1000:0020", "0"}, dir_.path());
    // A missing variable is treated like an empty one: same message, same exit code.
    EXPECT_EQ(unset.exitCode, 1);
    EXPECT_EQ(unset.out, kBanner +
                             "\nError - PELLMERE_MEMORY does not name the board's memory "
                             "image!\n\n");

    // Only CHAIN.TXT reads the system record.
    RunResult chain = RunProgram({DropgenPath(), "1000:0020", "3"}, dir_.path(),
                                 {{"PELLMERE_MEMORY", memoryDir_.File("no-system.mem")}});
    EXPECT_EQ(chain.exitCode, 1);
    EXPECT_EQ(chain.out, kBanner + "\nError - the system record lies outside the memory image " +
                             memoryDir_.File("no-system.mem") + "!\n\n");
    EXPECT_TRUE(Files().empty());
    // The same image is enough for PCBOARD.SYS. The system record's address must therefore be
    // checked only when a format needs it, not when the image is loaded.
    EXPECT_EQ(RunProgram({DropgenPath(), "1000:0020", "2"}, dir_.path(),
                         {{"PELLMERE_MEMORY", memoryDir_.File("no-system.mem")}})
                  .exitCode,
              0);
}

// The node directory as the current directory, for runs of dropgen inside the test.
struct InDirectory {
    // Check ok before relying on the directory, since a constructor cannot return a failure.
    explicit InDirectory(const std::string& dir) {
        // The order matters: the directory is changed only when the way back is known. A path too
        // long for the buffer makes getcwd fail, and then nothing has changed.
        ok = ::getcwd(previous, sizeof previous) != nullptr && ::chdir(dir.c_str()) == 0;
    }
    // Also removes the PELLMERE_MEMORY that the tests set after building this object. Being a
    // local of the test body, it goes back to the old directory before the fixture's dir_ is
    // destroyed. Without a way back the later tests would run in the wrong place, so the process
    // stops.
    ~InDirectory() {
        ::unsetenv("PELLMERE_MEMORY");
        if (ok && ::chdir(previous) != 0) std::abort();
    }
    char previous[4096] = {};
    bool ok = false;
};

// dropgen's run inside the test, with what it printed.
RunResult RunHere(const std::vector<const char*>& args) {
    std::FILE* console = std::tmpfile();
    if (console == nullptr) return {};
    RunResult result;
    result.exitCode = RunDropgen(args, console);
    // One stream is written and then read, and C requires a repositioning between the two; it also
    // brings the reading to the start of the text.
    std::rewind(console);
    // Keeps at most 1023 bytes, enough for the banner and one message; longer output would be cut
    // and fail an exact comparison.
    char text[1024] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, console);
    std::fclose(console);
    result.out.assign(text, got);
    return result;
}

// A failure anywhere from the create to the rename is reported with its reason, leaves the
// old door file as it was and no temporary file for the door to find.
TEST_F(NodeDirectory, AFailureLeavesTheOldDoorFileAndNoTemporaryFile) {
    InDirectory inDirectory(dir_.path());
    ASSERT_TRUE(inDirectory.ok);
    ::setenv("PELLMERE_MEMORY", image_.c_str(), 1);
    using pellmere::testing::FaultyFileSystem;
    struct Case {
        const char* name;
        const char* format;
        std::function<void(FaultyFileSystem&)> fault;
        std::string message;  // after the banner
    };
    // The first line of a message names the door file the user asked for, the second the file
    // whose call failed. That is the .$$$ name for the create, the write and the flush, but
    // DOOR.SYS for the rename, whose target it is.
    const Case cases[] = {
        {"the temporary file cannot be created", "1",
         [](FaultyFileSystem& f) { f.FailOpenOf("DOOR.$$$", ENOSPC); },
         "\nError - unable to create output file DOOR.SYS!\n"
         "DOOR.$$$: No space left on device\n\n"},
        {"a full disk", "1", [](FaultyFileSystem& f) { f.FailWritesTo("DOOR.$$$", 10); },
         "\nError - unable to write output file DOOR.SYS!\n"
         "DOOR.$$$: No space left on device\n\n"},
        {"a full disk in binary mode", "2",
         [](FaultyFileSystem& f) { f.FailWritesTo("PCBOARD.$$$", 10); },
         "\nError - unable to write output file PCBOARD.SYS!\n"
         "PCBOARD.$$$: No space left on device\n\n"},
        {"the flush fails", "0", [](FaultyFileSystem& f) { f.FailSyncOf("DOOR.$$$"); },
         "\nError - unable to write output file DOOR.SYS!\n"
         "DOOR.$$$: Input/output error\n\n"},
        {"the rename fails", "0", [](FaultyFileSystem& f) { f.FailRenameTo("DOOR.SYS"); },
         "\nError - unable to write output file DOOR.SYS!\n"
         "DOOR.SYS: Permission denied\n\n"},
    };
    for (const Case& k : cases) {
        // Picks the name that the format writes, so that there is an old file to lose in each
        // case.
        const std::string old = k.format[0] == '2' ? "PCBOARD.SYS" : "DOOR.SYS";
        WriteFile(dir_.File(old), "old\r\n");
        {
            // RunHere is not handed this table; it counts for the run while it exists. The block
            // ends before the directory is inspected, so the checks below see the disk without the
            // injected failure.
            FaultyFileSystem faulty;
            k.fault(faulty);
            const RunResult r = RunHere({"1000:0020", k.format});
            EXPECT_EQ(r.exitCode, 1) << k.name;
            EXPECT_EQ(r.out, kBanner + k.message) << k.name;
        }
        EXPECT_EQ(Files(), std::vector<std::string>{old}) << k.name;
        EXPECT_EQ(ReadFile(dir_.File(old)), "old\r\n") << k.name;
        std::remove(dir_.File(old).c_str());
    }
}

// Every call that changes the disk failed in turn, once: each run that meets its fault
// ends with 1 and leaves no temporary file, and the door file is the whole old one, or the
// whole new one when only the flush of the directory after the rename failed.
TEST_F(NodeDirectory, EachFailedCallLeavesTheOldOrTheNewDoorFileWhole) {
    // Round n lets the calls before the n-th succeed and fails that one. With k changing calls in
    // a run the loop makes k + 1 rounds, and the last meets no failure and ends the loop.
    InDirectory inDirectory(dir_.path());
    ASSERT_TRUE(inDirectory.ok);
    ::setenv("PELLMERE_MEMORY", image_.c_str(), 1);
    std::vector<std::string> afterFaults;
    for (std::uint64_t n = 1;; ++n) {
        // A bound against an endless loop, well above what one run needs; it is not an expected
        // number of calls.
        ASSERT_LT(n, 50u) << "the run never ends without meeting its fault";
        // Put back in each round and before the table is built, so the writing of the old file is
        // not counted among dropgen's calls.
        WriteFile(dir_.File("DOOR.SYS"), "old\r\n");
        // A new table in each round starts its count of changing calls from the beginning.
        pellmere::testing::FaultyFileSystem faulty;
        faulty.FailChangingCallAt(n, EIO);
        const RunResult r = RunHere({"1000:0020", "1"});
        // The round without a failure is the control: it must succeed, and the file it leaves is
        // the reference for the new contents.
        if (!faulty.faultMet()) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            break;
        }
        EXPECT_EQ(r.exitCode, 1) << "call " << n;
        EXPECT_EQ(Files(), std::vector<std::string>{"DOOR.SYS"}) << "call " << n;
        afterFaults.push_back(ReadFile(dir_.File("DOOR.SYS")));
    }
    const std::string written = ReadFile(dir_.File("DOOR.SYS"));
    ASSERT_NE(written.find("JOHN SMITH"), std::string::npos);
    ASSERT_FALSE(afterFaults.empty());
    // Stops before the last entry, which is compared separately below. Entry i belongs to call i +
    // 1, since calls are counted from 1.
    for (std::size_t i = 0; i + 1 < afterFaults.size(); ++i)
        EXPECT_EQ(afterFaults[i], "old\r\n") << "call " << i + 1;
    // The last changing call is the flush of the directory.
    EXPECT_EQ(afterFaults.back(), written);
}

// The file that gets the password is created private: no moment with a wider mode, not
// even under umask 0, and no change of mode afterwards.
TEST_F(NodeDirectory, TheDoorFileIsPrivateFromItsCreation) {
    // Notes each open that is not just for reading and passes it on, so the run works as usual.
    // The opens of the memory image are left out, as they create nothing.
    class RecordingOpens : public pellmere::testing::FaultyFileSystem {
      public:
        int Open(const std::string& path, platform::RawOpen how, int& handle) override {
            if (how != platform::RawOpen::kRead) opens.push_back({path, how});
            return FaultyFileSystem::Open(path, how, handle);
        }
        // Needs its own override: a call to OpenNoFollow does not have to pass through Open, and
        // an unrecorded creation would escape the checks.
        int OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) override {
            if (how != platform::RawOpen::kRead) opens.push_back({path, how});
            return FaultyFileSystem::OpenNoFollow(path, how, handle);
        }
        int SetMode(int handle, unsigned mode) override {
            // Counted because a file made with a wide mode and narrowed later would look the same
            // at the end.
            ++modeChanges;
            return FaultyFileSystem::SetMode(handle, mode);
        }
        std::vector<std::pair<std::string, platform::RawOpen>> opens;
        int modeChanges = 0;
    };
    InDirectory inDirectory(dir_.path());
    ASSERT_TRUE(inDirectory.ok);
    ::setenv("PELLMERE_MEMORY", image_.c_str(), 1);
    // With an empty mask nothing is taken away from the mode given at creation, so 0600 must come
    // from dropgen's own call. The mask belongs to the whole process and is put back after the
    // loop.
    const mode_t mask = ::umask(0);
    for (const char* format : {"0", "2", "3"}) {
        RecordingOpens recording;
        EXPECT_EQ(RunHere({"1000:0020", format}).exitCode, 0) << format;
        // Exactly one open for writing: the temporary file. The door file's own name is reached by
        // the rename and not opened.
        ASSERT_EQ(recording.opens.size(), 1u) << format;
        EXPECT_EQ(recording.opens[0].second, platform::RawOpen::kCreateNewPrivate) << format;
        // The first .$$$ must stand at the very end of the name; if it is absent, find gives npos
        // and the comparison fails.
        EXPECT_EQ(recording.opens[0].first.find(".$$$"), recording.opens[0].first.size() - 4)
            << format;
        EXPECT_EQ(recording.modeChanges, 0) << format;
    }
    ::umask(mask);
    EXPECT_EQ(Files(), (std::vector<std::string>{"CHAIN.TXT", "DOOR.SYS", "PCBOARD.SYS"}));
    for (const std::string& file : Files()) EXPECT_EQ(FileMode(dir_.File(file)), 0600u) << file;
}

// What another user plants in the node directory for a run of root: a link at the door
// file's name or at its temporary name is replaced or removed, never written through, and
// the file the link leads to stays as it was (or absent).
TEST_F(NodeDirectory, LinksAtItsNamesAreReplacedNeverFollowed) {
    struct Case {
        const char* name;
        const char* planted;  // the name in the node directory
        bool link;            // a link to the decoy outside it, else a plain leftover file
        // When false, the link points to nothing. An open that followed it and could create would
        // make the decoy, which the last check in the loop looks for.
        bool decoyExists;
        const char* doorFile;  // the door file's name afterwards
    };
    const Case cases[] = {
        {"a link to a file", "DOOR.SYS", true, true, "DOOR.SYS"},
        {"a dangling link", "DOOR.SYS", true, false, "DOOR.SYS"},
        {"a lower-case link", "door.sys", true, true, "door.sys"},
        {"a link at the temporary name", "DOOR.$$$", true, true, "DOOR.SYS"},
        {"a leftover temporary file", "DOOR.$$$", false, false, "DOOR.SYS"},
    };
    // Lies outside the node directory, so Files does not list it.
    const std::string decoy = memoryDir_.File("decoy");
    for (const Case& k : cases) {
        if (k.decoyExists) {
            WriteFile(decoy, "root's own\n");
            SetFileMode(decoy, 0644);
        }
        if (k.link) {
            ASSERT_EQ(::symlink(decoy.c_str(), dir_.File(k.planted).c_str()), 0) << k.name;
        } else {
            WriteFile(dir_.File(k.planted), "half a door file");
        }
        const RunResult r = Run({"1000:0020", "1"});
        EXPECT_EQ(r.exitCode, 0) << k.name << ": " << r.out;
        // Covers both kinds of name: a planted DOOR.$$$ must be gone, while door.sys keeps its
        // spelling.
        EXPECT_EQ(Files(), std::vector<std::string>{k.doorFile}) << k.name;
        struct stat st {};
        // lstat looks at the name itself. With stat a link left in place would pass as the regular
        // file it leads to.
        ASSERT_EQ(::lstat(dir_.File(k.doorFile).c_str(), &st), 0) << k.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << k.name;
        // The mask 07777 also covers the set-user-id, set-group-id and sticky bits, so none of
        // them may be set.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << k.name;
        // The password went into the new file; the check of the decoy below shows that it went
        // nowhere else.
        EXPECT_NE(ReadFile(dir_.File(k.doorFile)).find("OPENSESAME"), std::string::npos) << k.name;
        if (k.decoyExists) {
            EXPECT_EQ(ReadFile(decoy), "root's own\n") << k.name;
            EXPECT_EQ(FileMode(decoy), 0644u) << k.name;
        } else {
            EXPECT_FALSE(FileExists(decoy)) << k.name;
        }
        std::remove(dir_.File(k.doorFile).c_str());
        std::remove(decoy.c_str());
    }
}

// Started by root in a node directory of another user, dropgen works with that user's
// rights: the door file is the user's, and an image only root may read is refused.
TEST_F(NodeDirectory, StartedByRootItWorksAsTheDirectorysOwner) {
    // Only root can give the directory to another user and start dropgen with rights that it can
    // drop.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Just a number: chown takes ids that have no account.
    constexpr uid_t kNodeUser = 1234;
    ASSERT_EQ(::chown(dir_.path().c_str(), kNodeUser, kNodeUser), 0);
    // Once the rights are changed, uid 1234 must be able to enter the image's directory and read
    // the image, or the successful run below would fail for the wrong reason.
    ASSERT_EQ(::chmod(memoryDir_.path().c_str(), 0755), 0);
    SetFileMode(image_, 0644);

    // Without the capability to change its user id (setpriv takes it away), the change of
    // rights stays half done: refused, before anything is opened.
    const RunResult confined =
        RunProgram({"setpriv", "--bounding-set", "-setuid", "--", DropgenPath(), "1000:0020", "1"},
                   dir_.path(), {{"PELLMERE_MEMORY", image_}});
    // Exit code 127 is taken to mean that setpriv could not be started, and this part is then
    // skipped.
    if (confined.exitCode != 127) {
        EXPECT_EQ(confined.exitCode, 1) << confined.err;
        EXPECT_EQ(confined.out, kBanner +
                                    "\nError - unable to take the rights of the directory's owner "
                                    "(uid 1234)!\nsetuid(1234): Operation not permitted\n\n");
        EXPECT_TRUE(Files().empty());
    }

    ASSERT_EQ(Run({"1000:0020", "1"}).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.File("DOOR.SYS").c_str(), &st), 0);
    // The group is checked as well as the user: changing only the user id would leave the file
    // with root's group.
    EXPECT_EQ(st.st_uid, kNodeUser);
    EXPECT_EQ(st.st_gid, kNodeUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The image belongs to root, who could still read it. The refusal below therefore shows that
    // the rights change before the image is opened.
    SetFileMode(image_, 0600);
    const RunResult r = Run({"1000:0020", "3"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kBanner + "\nError - unable to read the memory image " + image_ +
                         ": Permission denied!\n\n");
    // The file of the earlier run is still there, and the refused run added no CHAIN.TXT.
    EXPECT_EQ(Files(), std::vector<std::string>{"DOOR.SYS"});
}

// The memory-image maker and dropgen together, as a door's start script uses them.
TEST(MemoryImageMaker, ImageForDropgen) {
    ScratchDir dir;
    testing::Caller caller;
    caller.SetText(user::kUserName, "MARY JONES");
    // Two records, the first all zeros and the second Mary's. Records are numbered from 0, so
    // --record 1 picks hers and --record 2, refused at the end, lies just past the file.
    std::string users(2 * user::kRecordSize, '\0');
    users.replace(
        user::kRecordSize, user::kRecordSize,
        std::string(reinterpret_cast<const char*>(caller.records.user.data()), user::kRecordSize));
    WriteFile(dir.File("USER.DAT"), users);

    RunResult made =
        RunProgram({MemoryImagePath(), "board.mem", "--user-file", "USER.DAT", "--record", "1",
                    "--com", "0", "--minutes", "30", "--seven-bit", "Y", "--sysop", "PAT",
                    "--board", "NORTH END", "--system-dir", "D:\\DOORS\\"},
                   dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Nine characters of address, xxxx:yyyy, and a line end. The address can be handed to dropgen
    // as printed.
    ASSERT_EQ(made.out.size(), 10u);
    const std::string address = made.out.substr(0, 9);

    const Environment env = {{"PELLMERE_MEMORY", dir.File("board.mem")}};
    ASSERT_EQ(RunProgram({DropgenPath(), address, "3", "-d"}, dir.path(), env).exitCode, 0);
    const std::string chain = Unix(ReadFile(dir.File("CHAIN.TXT")));
    EXPECT_EQ(testing::Line(chain, 2), "MARY JONES");
    EXPECT_EQ(testing::Line(chain, 8), "03/05/91");
    // 30 minutes times 4 for -d is 120, and 120 * 60 = 7200 seconds.
    EXPECT_EQ(testing::Line(chain, 16), "7200");
    EXPECT_EQ(testing::Line(chain, 17), "D:\\DOORS\\");
    EXPECT_EQ(testing::Line(chain, 20), "KB");
    EXPECT_EQ(testing::Line(chain, 22), "NORTH END");
    EXPECT_EQ(testing::Line(chain, 23), "PAT");
    // Follows from --seven-bit Y, as the KB above and the COM0: below follow from --com 0.
    EXPECT_EQ(testing::Line(chain, 29), "7E1");

    ASSERT_EQ(RunProgram({DropgenPath(), address, "1"}, dir.path(), env).exitCode, 0);
    const std::string doorSys = Unix(ReadFile(dir.File("DOOR.SYS")));
    EXPECT_EQ(testing::Line(doorSys, 1), "COM0:");
    EXPECT_EQ(testing::Line(doorSys, 10), "MARY JONES");
    // This run has no -d, so the 30 minutes appear as they are.
    EXPECT_EQ(testing::Line(doorSys, 19), "30");

    // A record that the file does not hold is refused.
    EXPECT_EQ(
        RunProgram({MemoryImagePath(), "other.mem", "--user-file", "USER.DAT", "--record", "2"},
                   dir.path())
            .exitCode,
        1);
}

// A USER.DAT record keeps its own name, but the fields that only door files read come
// from an ordinary caller unless --as-stored asks for the record exactly as it is: a sample
// board holds noise there.
TEST(MemoryImageMaker, CallFieldsOfARecordFromAFile) {
    ScratchDir dir;
    testing::Caller caller;
    caller.SetText(user::kUserName, "MARY JONES");
    // Noise where only the door files look: a balance far below zero, a time of 31:63.
    PutU32(caller.records.user.data() + user::kAmount248, 0xBA87D6E3u);
    // With 0 here the stored amount shows unreduced: 0xBA87D6E3 read as a signed number is
    // -1165502749.
    PutU16(caller.records.user.data() + user::kDeduction252, 0);
    // All bits set give the largest value of each field, hour 31 and minute 63, which no clock
    // shows and which is easy to recognize in the output.
    PutU16(caller.records.user.data() + user::kLastCall, 0xFFFF);
    WriteFile(
        dir.File("USER.DAT"),
        std::string(reinterpret_cast<const char*>(caller.records.user.data()), user::kRecordSize));

    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* balanceLine;  // CHAIN.TXT line 7
        std::string logonTime;    // PCBOARD.SYS offsets 56-60
    };
    const Case cases[] = {
        {"an ordinary caller's values", {}, "975", "20:15"},
        {"as stored", {"--as-stored"}, "-1165502749", "31:63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Names no record, as the file holds just one.
        std::vector<std::string> argv = {MemoryImagePath(), "board.mem", "--user-file", "USER.DAT"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        RunResult made = RunProgram(argv, dir.path());
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::string address = made.out.substr(0, 9);
        const Environment env = {{"PELLMERE_MEMORY", dir.File("board.mem")}};
        ASSERT_EQ(RunProgram({DropgenPath(), address, "3"}, dir.path(), env).exitCode, 0);
        const std::string chain = Unix(ReadFile(dir.File("CHAIN.TXT")));
        // The name comes from the file in both cases; only the call fields below differ with
        // --as-stored.
        EXPECT_EQ(testing::Line(chain, 2), "MARY JONES");
        EXPECT_EQ(testing::Line(chain, 7), c.balanceLine);
        ASSERT_EQ(RunProgram({DropgenPath(), address, "2"}, dir.path(), env).exitCode, 0);
        EXPECT_EQ(ReadFile(dir.File("PCBOARD.SYS")).substr(56, 5), c.logonTime);
    }
}

}  // namespace
}  // namespace pellmere::door
