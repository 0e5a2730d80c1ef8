// SPDX-License-Identifier: MIT
// make_memory_image: writes an image of the board's memory as dropgen reads it (byte i is
// linear address i), holding a DOOR_REC, the caller's user record and the system record,
// and prints the DOOR_REC's address to hand to dropgen.
//
//   make_memory_image IMAGE [options]   (make_memory_image --help lists them)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/dates.h"
#include "common/user_record.h"
#include "common/version.h"
#include "doorfile/door_record.h"
#include "platform/options.h"

namespace {

using namespace pellmere;

// Where the records lie. The DOOR_REC's segment starts with a decimal digit, as every
// address the board hands over does.
constexpr std::uint16_t kSegment = 0x0200;
// The parts lie in one segment without overlap. The segment starts at linear 0x2000, so the
// DOOR_REC is at 0x2010, the user record at 0x2100 and the system record at 0x2300. Growing a
// record means checking the gap to the next offset.
constexpr std::uint16_t kDoorRecOffset = 0x0010;
constexpr std::uint16_t kUserOffset = 0x0100;
constexpr std::uint16_t kSystemOffset = 0x0300;
constexpr std::size_t kSystemRecordSize = 1024;
// Ends the image with the last byte of the system record: 0x2000 + 0x300 + 0x400 = 0x2700, or 9984
// bytes. A record placed after the system record needs this sum changed too.
constexpr std::size_t kImageSize = kSegment * 16u + kSystemOffset + kSystemRecordSize;

// The layouts are dropgen's own (header-only; nothing of dropgen is linked in).
using namespace pellmere::door::door_rec;
using namespace pellmere::door::system_record;

// The detail is printed straight after the message, so a message that takes one has to end in a
// space.
[[noreturn]] void Fail(const char* message, const char* detail = "") {
    std::fprintf(stderr, "make_memory_image: %s%s\n", message, detail);
    std::exit(1);
}

// Needs no errno check: on overflow strtoul returns the largest unsigned long, which is above each
// max passed here. The test for an empty text is separate because there *end is the terminating
// zero and would look like a complete parse. Decimal only: "0x10" stops at the x and is refused.
unsigned Number(const char* option, const char* text, unsigned max) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value > max) Fail("bad number for ", option);
    return static_cast<unsigned>(value);
}

// The width counts the terminating zero, so a field of 25 bytes takes at most 24 characters;
// longer text ends the program instead of being cut. Clearing the whole field first also removes
// what a previous text left behind its end.
void PutText(std::uint8_t* field, std::size_t width, const std::string& text) {
    if (text.size() >= width) Fail("text too long: ", text.c_str());
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size());
}

constexpr const char kUsage[] =
    "usage: make_memory_image IMAGE [--user-file USER.DAT] [--record N] [--as-stored]\n"
    "       [--name TEXT] [--com N] [--baud N] [--port-rate N] [--node N] [--page-bell Y|N]\n"
    "       [--ansi Y|N] [--seven-bit Y|N] [--error-corrected Y|N] [--minutes N]\n"
    "       [--call-uploads N] [--call-downloads N] [--call-download-kb N] [--sysop TEXT]\n"
    "       [--board TEXT] [--system-dir TEXT]\n";

constexpr const char kHelpDetails[] =
    "Writes IMAGE, an image of the board's memory as dropgen reads it (byte i is linear\n"
    "address i), holding a DOOR_REC, the caller's user record and the system record, and\n"
    "prints the DOOR_REC's address to hand to dropgen. Without --user-file the caller is a\n"
    "built-in JOHN SMITH. A record from --user-file keeps its name, counters and dates; the\n"
    "fields that only door files read (logon time, time allowance, the words at 78, 248,\n"
    "252 and 260) get the built-in caller's values, unless --as-stored is given.\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

// The fields of a user record that only the door files read. On a real board the board
// keeps them; a sample board fills them with noise, since no maintenance pass reads them,
// and door files made from that noise show a logon time of 31:63 or a balance of
// -1165502749. These are the values of an ordinary caller.
void PutCallFields(std::uint8_t* u) {
    // Both kinds of caller pass through here: BuiltInUser() calls it last, and main() calls it on
    // a record read from a file. It must touch nothing but these fields, or a record from
    // --user-file would lose data it is meant to keep.
    PutU16(u + user::kLastCall, MakePackedTime(20, 15, 0));
    PutU16(u + user::kWord78, 30);
    PutU32(u + user::kAmount248, 1000);
    PutU16(u + user::kDeduction252, 25);
    PutU16(u + user::kFlags260, 0x0100);
    PutU16(u + user::kTimeAllowance326, 60);
}

// A caller to use when no USER.DAT is given.
void BuiltInUser(std::uint8_t* u, const std::string& name) {
    // Relies on main() having zeroed the image: fields not set here or in PutCallFields() stay
    // zero.
    PutText(u + user::kUserName, user::kUserNameSize, name);
    PutText(u + user::kCallingFrom, user::kCallingFromSize, "SPRINGFIELD, IL");
    PutText(u + user::kPassword, user::kPasswordSize, "SECRET");
    u[user::kPageLength] = 24;
    u[user::kScreenWidth] = 80;
    u[user::kNoviceFlag] = 0;
    // The year is counted from 1900, so 126 is 2026; the expiry date below falls about six months
    // after this last call.
    PutU16(u + user::kLastCallDate, MakePackedDate(126, 12, 21));
    PutU16(u + user::kTimesOn, 42);
    PutU16(u + user::kUploadKilobytes, 1200);
    PutU16(u + user::kDownloadKilobytes, 5400);
    PutU16(u + user::kUploadCount, 12);
    PutU16(u + user::kDownloadCount, 85);
    PutU16(u + user::kExpiryDate, MakePackedDate(127, 6, 30));
    PutCallFields(u);
}

// Records count from 0, so record 3 starts at byte 3 * kRecordSize. Seeking past the end of a file
// usually succeeds, so it is the short read that catches a number beyond the last record. The
// bytes go straight into the image and replace the whole user record.
void ReadUser(const char* path, unsigned record, std::uint8_t* u) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) Fail("cannot open ", path);
    if (std::fseek(f, static_cast<long>(record) * static_cast<long>(user::kRecordSize), SEEK_SET) !=
            0 ||
        std::fread(u, 1, user::kRecordSize, f) != user::kRecordSize) {
        Fail("no such record in ", path);
    }
    std::fclose(f);
}

// Stores the character itself, not a truth value, because the DOOR_REC holds its flags as letters.
std::uint8_t Flag(const char* option, const char* text) {
    if (std::strlen(text) != 1) Fail("a flag is one character (Y or N): ", option);
    return static_cast<std::uint8_t>(text[0]);
}

// main() treats a code other than kHelp as the version request, so a third entry in kInfoOptions
// needs a branch of its own there.
enum Request : int { kHelp = 0x100, kVersion };
constexpr platform::LongOption kInfoOptions[] = {{"help", kHelp}, {"version", kVersion}};

}  // namespace

int main(int argc, char** argv) {
    // Runs before the check of argc so that --help works without an image path. The body always
    // returns, so only the first code found is acted on.
    for (const int code : platform::LongOptionsIn(argc, argv, kInfoOptions)) {
        if (code == kHelp) {
            std::fputs(kUsage, stdout);
            std::fputs(kHelpDetails, stdout);
        } else {
            PrintVersion(stdout, "make_memory_image");
        }
        // Output to stdout is buffered; flushing here turns a failed write, for example to a full
        // disk, into exit status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The image path has to come first; an option in its place gets the usage text instead of
    // becoming a file name.
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const char* imagePath = argv[1];
    std::vector<std::uint8_t> image(kImageSize, 0);
    // These three pointers stay valid only while the vector keeps its storage, so the image must
    // not be resized after this point.
    std::uint8_t* doorRec = image.data() + kSegment * 16u + kDoorRecOffset;
    std::uint8_t* u = image.data() + kSegment * 16u + kUserOffset;
    std::uint8_t* system = image.data() + kSegment * 16u + kSystemOffset;

    // A caller on COM1 at 14400 with 45 minutes left, unless the command line says otherwise.
    PutU16(doorRec + kComPort, 1);
    // The defaults go directly into the record and the options below overwrite them in place, so
    // the last use of a repeated option wins. Fields without a default here, such as the call's
    // upload and download counts, start at zero.
    PutU16(doorRec + kBaudRate, 14400);
    PutU16(doorRec + kPortRate, 38400);
    doorRec[kNodeNumber] = 1;
    doorRec[kPageBell] = 'N';
    doorRec[kAnsiGraphics] = 'Y';
    doorRec[kSevenBit] = 'N';
    doorRec[kErrorCorrected] = 'Y';
    PutU16(doorRec + kMinutesLeft, 45);
    std::string sysop = "SYSOP", board = "PELLMERE BBS", systemDir = "C:\\PELLMERE\\";
    const char* userFile = nullptr;
    unsigned record = 0;
    std::string name = "JOHN SMITH";
    bool asStored = false;

    for (int i = 2; i < argc; ++i) {
        const char* option = argv[i];
        // Tested before the value is fetched because it is the one option in this loop that takes
        // none.
        if (!std::strcmp(option, "--as-stored")) {
            asStored = true;
            continue;
        }
        if (i + 1 >= argc) Fail("missing value for ", option);
        // Steps over the value, so the next round starts at the next option. The value is taken as
        // it stands, even when it begins with a dash.
        const char* value = argv[++i];
        if (!std::strcmp(option, "--user-file"))
            userFile = value;
        else if (!std::strcmp(option, "--record"))
            record = Number(option, value, 0xFFFFFF);
        else if (!std::strcmp(option, "--name"))
            name = value;
        else if (!std::strcmp(option, "--com"))
            PutU16(doorRec + kComPort, Number(option, value, 65535));
        else if (!std::strcmp(option, "--baud"))
            PutU16(doorRec + kBaudRate, Number(option, value, 65535));
        else if (!std::strcmp(option, "--port-rate"))
            PutU16(doorRec + kPortRate, Number(option, value, 65535));
        else if (!std::strcmp(option, "--node"))
            doorRec[kNodeNumber] = Number(option, value, 255);
        else if (!std::strcmp(option, "--page-bell"))
            doorRec[kPageBell] = Flag(option, value);
        else if (!std::strcmp(option, "--ansi"))
            doorRec[kAnsiGraphics] = Flag(option, value);
        else if (!std::strcmp(option, "--seven-bit"))
            doorRec[kSevenBit] = Flag(option, value);
        else if (!std::strcmp(option, "--error-corrected"))
            doorRec[kErrorCorrected] = Flag(option, value);
        else if (!std::strcmp(option, "--minutes"))
            PutU16(doorRec + kMinutesLeft, Number(option, value, 65535));
        else if (!std::strcmp(option, "--call-uploads"))
            PutU16(doorRec + kCallUploads, Number(option, value, 65535));
        else if (!std::strcmp(option, "--call-downloads"))
            PutU16(doorRec + kCallDownloads, Number(option, value, 65535));
        else if (!std::strcmp(option, "--call-download-kb"))
            PutU16(doorRec + kCallDownloadKilobytes, Number(option, value, 65535));
        else if (!std::strcmp(option, "--sysop"))
            sysop = value;
        else if (!std::strcmp(option, "--board"))
            board = value;
        else if (!std::strcmp(option, "--system-dir"))
            systemDir = value;
        else
            Fail("unknown option ", option);
    }

    // Done after the loop so that --user-file, --record and --as-stored may come in any order.
    // With a user file, --name has no effect.
    if (userFile != nullptr) {
        ReadUser(userFile, record, u);
        // Has to follow ReadUser(), which would overwrite these fields again.
        if (!asStored) PutCallFields(u);
    } else {
        BuiltInUser(u, name);
    }
    // Each width is the distance to the next field, which holds only while the three fields lie in
    // this order; the last one may run to the end of the record.
    PutText(system + kSysopName, kBoardName - kSysopName, sysop);
    PutText(system + kBoardName, kSystemDirectory - kBoardName, board);
    PutText(system + kSystemDirectory, kSystemRecordSize - kSystemDirectory, systemDir);

    // The far addresses must name the same places as u and system above: 0200:0100 is linear
    // 0x2100 and 0200:0300 is linear 0x2300.
    door::PutFarAddress(doorRec + kUserRecord, {kSegment, kUserOffset});
    door::PutFarAddress(doorRec + kSystemRecord, {kSegment, kSystemOffset});

    // Opened only once the image is complete, so a bad option or an unreadable user file leaves an
    // existing image untouched.
    std::FILE* out = std::fopen(imagePath, "wb");
    if (out == nullptr) Fail("cannot create ", imagePath);
    bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    // fclose() stands first in the test so that it runs even after a short write; it also reports
    // errors that show up only when buffered bytes are flushed.
    if (std::fclose(out) != 0 || !written) Fail("cannot write ", imagePath);
    // Prints 0200:0010, and only after the image is on disk, so a script can take any output as a
    // usable address.
    std::printf("%04X:%04X\n", unsigned{kSegment}, unsigned{kDoorRecOffset});
    return 0;
}
