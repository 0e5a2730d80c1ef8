// SPDX-License-Identifier: MIT
// The sample board's file list: BBSFILES.DAT with comment, file, ignored and deleted
// lines over the file areas, the download directories with the listed files in them
// (dated and sized on purpose, some missing, some in another case, some named by a path),
// and the areas' download paths and flags in the setup image.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/bytes.h"
#include "platform/dos_names.h"
#include "tools/sample_board.h"

namespace pellmere::tools {

namespace {

constexpr std::size_t kFileAreaPaths = 0x131F;
constexpr std::size_t kFileAreaPathSize = 65;
constexpr std::size_t kFileAreaFlags = 0x235F;
constexpr std::uint8_t kUnranked = 0x20;

constexpr const char* kWords[] = {"utility", "game",  "archive", "text",   "ansi",  "door",
                                  "editor",  "modem", "music",   "viewer", "shell", "disk"};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "make_sample_board: %s\n", what.c_str());
    std::exit(1);
}

// The DOS download path as the setup record holds it, and the directory on disk, spelt in
// another case for every other area so that the board's own spelling has to be matched.
std::string DosAreaPath(unsigned area) {
    char text[32];
    std::snprintf(text, sizeof text, "FILES\\AREA%02u\\", area);
    return text;
}

std::string HostAreaDirectory(unsigned area) {
    char text[32];
    std::snprintf(text, sizeof text, area % 2 == 0 ? "files/area%02u" : "files/AREA%02u", area);
    return text;
}

std::string StoredName(unsigned area, unsigned file) {
    char text[16];
    std::snprintf(text, sizeof text, "F%02u%05u.ZIP", area, file % 100000);
    return text;
}

std::string Lower(std::string text) {
    platform::MakeLower(text);
    return text;
}

// Whether a listed file is kept off the disk, and whether it lies there in lower case;
// both follow from its number so that the lines and the directory agree.
bool IsMissing(unsigned file) {
    return file % 20 == 7;
}
bool IsLowerCase(unsigned file) {
    return file % 6 == 1;
}

std::filesystem::file_time_type LocalTime(int year, int month, int day, int hour, int minute,
                                          int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&t);
    return std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(seconds));
}

void PutDownloadFile(const std::string& path, SampleRandom& random) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) Fail("cannot create " + path);
    }
    std::error_code error;
    // Sparse: the size is what the index records, the bytes do not matter.
    std::filesystem::resize_file(path, random.Below(600000), error);
    if (!error) {
        std::filesystem::last_write_time(
            path,
            LocalTime(1986 + static_cast<int>(random.Below(41)), 1 + random.Below(12),
                      1 + random.Below(28), random.Below(24), random.Below(60), random.Below(60)),
            error);
    }
    if (error) Fail("cannot size or date " + path + ": " + error.message());
}

void SetDownloadPaths(SampleBoard& board, unsigned areas) {
    for (unsigned area = 0; area < areas; ++area) {
        const std::string path = DosAreaPath(area);
        std::uint8_t* field = &board.setup[kFileAreaPaths + kFileAreaPathSize * area];
        std::fill(field, field + kFileAreaPathSize, 0);
        std::copy(path.begin(), path.end(), field);
        board.setup[kFileAreaFlags + area] = area % 7 == 3 ? kUnranked : 0;
    }
}

void PutDownloadDirectories(SampleBoard& board, unsigned areas) {
    for (unsigned area = 0; area < areas; ++area) {
        const std::string directory = board.Path(HostAreaDirectory(area));
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error) Fail("cannot create " + directory + ": " + error.message());
        for (unsigned file = 0; file < board.options.filesPerArea; ++file) {
            if (IsMissing(file)) continue;
            const std::string name = StoredName(area, file);
            PutDownloadFile(directory + "/" + (IsLowerCase(file) ? Lower(name) : name),
                            board.random);
        }
    }
}

std::string Description(SampleRandom& random) {
    std::string text;
    for (unsigned i = 0, n = 2 + random.Below(6); i < n; ++i) {
        if (!text.empty()) text.push_back(' ');
        text += kWords[random.Below(sizeof kWords / sizeof kWords[0])];
    }
    return text;
}

// One file line: name (sometimes as a path, sometimes a long name that no DOS disk
// holds), listed date (sometimes the 1/1/80 no-date), count, description.
std::string FileLine(SampleBoard& board, unsigned area, unsigned file) {
    SampleRandom& random = board.random;
    char head[8];
    std::snprintf(head, sizeof head, "%02u ", area);
    std::string name;
    const std::uint32_t roll = random.Below(100);
    if (board.options.filesPerArea == 0 || roll < 1) {
        name = "longfilename" + std::to_string(file) + ".text";
    } else if (roll < 4) {
        name = DosAreaPath(area) + StoredName(area, file);
    } else {
        name = StoredName(area, file);
        if (roll < 10) name = Lower(name);
    }
    char fields[64];
    if (random.Chance(5)) {
        std::snprintf(fields, sizeof fields, " 1/01/80 %5u ", random.Below(1000));
    } else {
        std::snprintf(fields, sizeof fields, " %u/%02u/%02u %5u ", 1 + random.Below(12),
                      1 + random.Below(28), 85 + random.Below(15),
                      random.Chance(2) ? 10000 + random.Below(90000) : random.Below(1000));
    }
    return head + name + fields + Description(random);
}

void AddLine(std::string& text, const std::string& line) {
    text += line;
    text += "\r\n";
}

}  // namespace

void WriteFileList(SampleBoard& board) {
    const SampleOptions& o = board.options;
    const unsigned areas = o.fileAreas > 64 ? 64 : o.fileAreas;
    SetDownloadPaths(board, areas);
    PutDownloadDirectories(board, areas);

    std::string text;
    text.reserve(static_cast<std::size_t>(o.fileLines) * 64);
    unsigned lineInArea = 0;
    unsigned previousArea = 99;
    for (unsigned line = 0; line < o.fileLines; ++line) {
        if (areas == 0) {
            AddLine(text, "No file areas on this board");
            continue;
        }
        const unsigned area =
            static_cast<unsigned>(static_cast<std::uint64_t>(line) * areas / o.fileLines);
        char head[8];
        std::snprintf(head, sizeof head, "%02u", area);
        if (area != previousArea) {
            previousArea = area;
            lineInArea = 0;
            AddLine(text, std::string(head) + "  ===== File area " + head + " =====");
            continue;
        }
        const std::uint32_t roll = board.random.Below(100);
        const unsigned file = o.filesPerArea == 0 ? lineInArea : lineInArea % o.filesPerArea;
        if (roll < 3) {
            AddLine(text, std::string(head) + "  ----- " + Description(board.random));
        } else if (roll < 6) {
            AddLine(text, "                           " + Description(board.random));
        } else if (roll < 9) {
            AddLine(text, "\x7F" + FileLine(board, area, file).substr(1));
            ++lineInArea;
        } else {
            AddLine(text, FileLine(board, area, file));
            ++lineInArea;
        }
    }
    WriteWholeFile(board.Path("BBSFILES.DAT"), text.data(), text.size());
}

}  // namespace pellmere::tools
