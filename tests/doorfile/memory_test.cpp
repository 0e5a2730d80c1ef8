// SPDX-License-Identifier: MIT
// Reading the board's records out of a memory image: bounds, terminators, and which
// record a short image fails on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door_fixture.h"
#include "doorfile/door_record.h"
#include "platform/memory.h"
#include "platform/status.h"
#include "tests/support/board.h"

namespace pellmere::door {
namespace {

using pellmere::testing::ScratchDir;
using pellmere::testing::WriteFile;
using platform::DosStatus;
using platform::FarAddress;
using platform::MemoryReader;

TEST(MemoryReader, ReadsBytesInsideTheImageOnly) {
    ScratchDir dir;
    WriteFile(dir.File("mem.img"), "0123456789ABCDEFGHIJ");  // 20 bytes
    MemoryReader memory;
    ASSERT_TRUE(memory.Open(dir.File("mem.img")).ok());
    EXPECT_EQ(memory.size(), 20u);

    struct Case {
        const char* name;
        FarAddress at;
        std::size_t size;
        int error;  // 0: read; EFAULT: not all inside the image
        const char* bytes;
    };
    const Case cases[] = {
        {"segment and offset add up", {0x0001, 0x0002}, 2, 0, "IJ"},
        {"up to the last byte", {0x0000, 0x0010}, 4, 0, "GHIJ"},
        {"one byte past the end", {0x0000, 0x0011}, 4, EFAULT, ""},
        {"starting at the end", {0x0000, 0x0014}, 1, EFAULT, ""},
        {"far beyond", {0xFFFF, 0xFFFF}, 1, EFAULT, ""},
    };
    for (const Case& k : cases) {
        char out[8] = {};
        const DosStatus s = memory.Read(k.at, out, k.size);
        EXPECT_EQ(s.error(), k.error) << k.name;
        if (s.ok()) {
            EXPECT_EQ(std::string(out, k.size), k.bytes) << k.name;
        } else {
            EXPECT_EQ(s.name(), dir.File("mem.img")) << k.name;
        }
    }
}

TEST(MemoryReader, TextsEndAtTheirTerminator) {
    ScratchDir dir;
    std::string image(600, 'x');
    image.replace(10, 6, std::string("HELLO\0", 6));
    image[599] = 'y';  // the last byte: no terminator follows it
    WriteFile(dir.File("mem.img"), image);
    MemoryReader memory;
    ASSERT_TRUE(memory.Open(dir.File("mem.img")).ok());

    std::string text;
    ASSERT_TRUE(memory.ReadText(FarAddress{0, 10}, text).ok());
    EXPECT_EQ(text, "HELLO");
    ASSERT_TRUE(memory.ReadText(FarAddress{0, 15}, text).ok());
    EXPECT_EQ(text, "");
    // A text longer than one read chunk.
    ASSERT_TRUE(memory.ReadText(FarAddress{0, 16}, text, 400).ok());
    EXPECT_EQ(text, std::string(400, 'x'));
    // A limit stops the read before the end of the image is reached.
    ASSERT_TRUE(memory.ReadText(FarAddress{0, 590}, text, 9).ok());
    EXPECT_EQ(text, "xxxxxxxxx");
    // Without a terminator before the image ends, the text is not inside the image.
    EXPECT_EQ(memory.ReadText(FarAddress{0, 16}, text).error(), EFAULT);
    EXPECT_TRUE(memory.ReadText(FarAddress{0, 590}, text, 10).ok());
    EXPECT_EQ(memory.ReadText(FarAddress{0, 590}, text, 11).error(), EFAULT);
    EXPECT_EQ(memory.ReadText(FarAddress{0, 600}, text).error(), EFAULT);
}

TEST(MemoryReader, ImageThatCannotBeRead) {
    ScratchDir dir;
    MemoryReader memory;
    const DosStatus missing = memory.Open(dir.File("none.img"));
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_EQ(missing.name(), dir.File("none.img"));
    const DosStatus directory = memory.Open(dir.path());
    EXPECT_EQ(directory.error(), EISDIR);
    EXPECT_EQ(directory.name(), dir.path());
    // A FIFO with no writer would block a plain open for ever.
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
    const DosStatus fifo = memory.Open(dir.File("pipe"));
    EXPECT_EQ(fifo.error(), platform::kNotRegularFile);
    EXPECT_EQ(fifo.name(), dir.File("pipe"));

    for (const char* unnamed : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(unnamed == nullptr ? "unset" : "empty");
        const pellmere::testing::ScopedEnv variable("PELLMERE_MEMORY", unnamed);
        const DosStatus s = memory.OpenFromEnvironment();
        EXPECT_EQ(s.error(), platform::kRunStopped);
        EXPECT_EQ(s.name(), "PELLMERE_MEMORY");
    }
}

// dropgen's line for an image that cannot be read has never been longer than 511 bytes:
// a very long image path is cut there, as it always was.
TEST(MemoryReader, DropgensLineForAnUnreadableImageKeepsItsLength) {
    ScratchDir dir;
    const std::string path =
        dir.File(std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c'));
    const pellmere::testing::ScopedEnv variable("PELLMERE_MEMORY", path.c_str());
    MemoryReader memory;
    const DosStatus s = OpenBoardMemory(memory);
    EXPECT_EQ(s.error(), ENOENT);
    const std::string whole =
        "\nError - unable to read the memory image " + path + ": No such file or directory!\n";
    EXPECT_EQ(s.message(), whole.substr(0, 511));
}

// --- Gathering a format's records -------------------------------------------------------

class GatherTest : public ::testing::Test {
  protected:
    DosStatus Gather(const std::string& image, DoorFormat format, DoorRecords& out) {
        WriteFile(dir_.File("mem.img"), image);
        if (!memory_.Open(dir_.File("mem.img")).ok()) ADD_FAILURE() << "image not opened";
        return GatherDoorRecords(memory_, testing::kImageDoorRec, format, out);
    }

    ScratchDir dir_;
    MemoryReader memory_;
};

TEST_F(GatherTest, ReadsWhatEachFormatPrints) {
    testing::Caller caller;
    const std::string image = testing::BuildImage(caller);
    for (DoorFormat format : {DoorFormat::kShortDoorSys, DoorFormat::kLongDoorSys,
                              DoorFormat::kPcboardSys, DoorFormat::kChainTxt}) {
        DoorRecords r;
        ASSERT_TRUE(Gather(image, format, r).ok());
        EXPECT_EQ(r.DoorWord(door_rec::kBaudRate), 9600);
        EXPECT_EQ(r.UserWord(user::kTimeAllowance326), 90);
        EXPECT_EQ(r.userName, "JOHN SMITH");
        EXPECT_EQ(r.callingFrom, format == DoorFormat::kLongDoorSys ? "DENVER, CO" : "");
        const bool password =
            format == DoorFormat::kLongDoorSys || format == DoorFormat::kPcboardSys;
        EXPECT_EQ(r.password, password ? "OPENSESAME" : "");
        const bool chain = format == DoorFormat::kChainTxt;
        EXPECT_EQ(r.sysopName, chain ? "ANNA SYSOP" : "");
        EXPECT_EQ(r.boardName, chain ? "THE PELLMERE" : "");
        EXPECT_EQ(r.systemDirectory, chain ? "C:\\BBS\\" : "");
    }
}

TEST_F(GatherTest, AnUnterminatedFieldRunsOnAsTheBoardsTextDid) {
    testing::Caller caller;
    // A password of 11 letters fills its field and the page length byte follows it.
    std::memcpy(caller.records.user.data() + user::kPassword, "ABCDEFGHIJK", 11);
    caller.records.user[user::kPageLength] = 'L';
    caller.records.user[user::kScreenWidth] = 'M';
    caller.records.user[user::kNoviceFlag] = 0;
    const std::string image = testing::BuildImage(caller);
    DoorRecords r;
    ASSERT_TRUE(Gather(image, DoorFormat::kLongDoorSys, r).ok());
    EXPECT_EQ(r.password, "ABCDEFGHIJKLM");
    ASSERT_TRUE(Gather(image, DoorFormat::kPcboardSys, r).ok());
    EXPECT_EQ(r.password, "ABCDEFGHIJKL");  // PCBOARD.SYS never looks past 12
}

TEST_F(GatherTest, ShortImagesNameTheRecordThatIsOutside) {
    testing::Caller caller;
    const std::string image = testing::BuildImage(caller);
    const std::size_t doorEnd = testing::kImageDoorRec.Linear() + door_rec::kSize;
    const std::size_t userEnd = testing::kImageUser.Linear() + user::kRecordSize;
    const std::size_t directoryEnd = image.size();

    struct Case {
        const char* name;
        std::size_t imageSize;
        DoorFormat format;
        const char* outside;  // the record dropgen names, or nullptr when all is inside
    };
    const Case cases[] = {
        {"DOOR_REC one byte short", doorEnd - 1, DoorFormat::kShortDoorSys, "the DOOR_REC"},
        {"user record one byte short", userEnd - 1, DoorFormat::kLongDoorSys, "the user record"},
        {"system record not needed for DOOR.SYS", userEnd, DoorFormat::kLongDoorSys, nullptr},
        {"system record not needed for PCBOARD.SYS", userEnd, DoorFormat::kPcboardSys, nullptr},
        {"system texts missing for CHAIN.TXT", userEnd, DoorFormat::kChainTxt, "the system record"},
        {"system directory's terminator missing", directoryEnd - 1, DoorFormat::kChainTxt,
         "the system record"},
        {"whole image", directoryEnd, DoorFormat::kChainTxt, nullptr},
    };
    for (const Case& k : cases) {
        DoorRecords r;
        const DosStatus g = Gather(image.substr(0, k.imageSize), k.format, r);
        EXPECT_EQ(g.ok(), k.outside == nullptr) << k.name;
        if (k.outside != nullptr) {
            EXPECT_EQ(g.error(), EFAULT) << k.name;
            EXPECT_EQ(g.message(), "\nError - " + std::string(k.outside) +
                                       " lies outside the memory image " + dir_.File("mem.img") +
                                       "!\n")
                << k.name;
        }
    }
}

TEST_F(GatherTest, UserRecordPointerOutsideTheImage) {
    testing::Caller caller;
    std::string image = testing::BuildImage(caller);
    // DOOR_REC's user pointer at F000:0000, far past the image.
    const std::size_t pointer = testing::kImageDoorRec.Linear() + door_rec::kUserRecord;
    image[pointer] = 0;
    image[pointer + 1] = 0;
    image[pointer + 2] = 0x00;
    image[pointer + 3] = static_cast<char>(0xF0);
    DoorRecords r;
    const DosStatus g = Gather(image, DoorFormat::kShortDoorSys, r);
    EXPECT_EQ(g.error(), EFAULT);
    EXPECT_EQ(g.message(), "\nError - the user record lies outside the memory image " +
                               dir_.File("mem.img") + "!\n");
}

}  // namespace
}  // namespace pellmere::door
