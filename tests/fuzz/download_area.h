// SPDX-License-Identifier: MIT
// The download directories that the file-list targets look listed files up in: two areas
// under FILES\, a few files in each (names in both cases, one without an extension), and
// area 2's directory missing.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "maint/board/setup_record.h"
#include "tests/support/memory_file_system.h"

namespace pellmere::fuzz {

inline void SetDownloadPaths(maint::SetupRecord& setup) {
    const char* paths[] = {"FILES\\AREA00\\", "FILES\\AREA01\\", "FILES\\AREA02\\"};
    for (unsigned area = 0; area < 3; ++area) {
        const std::string path = paths[area];
        std::copy(path.begin(), path.end(),
                  setup.bytes() + maint::SetupRecord::kFileAreaPaths +
                      maint::SetupRecord::kFileAreaPathSize * area);
    }
    setup.bytes()[maint::SetupRecord::kFileAreaFlags + 1] = 0x20;  // area 1 is never ranked
}

struct DownloadFile {
    std::string path;
    std::size_t size;
};

inline std::vector<DownloadFile> DownloadFiles() {
    return {{"FILES/AREA00/F0000000.ZIP", 12},
            {"FILES/AREA00/f0000001.zip", 0},
            {"FILES/AREA00/F0000002.ZIP", 300},
            {"FILES/AREA00/NOEXT", 7},
            {"FILES/AREA01/F0100000.ZIP", 1},
            {"FILES/area01/ignored.txt", 2},
            {"FILES/AREA01/f0100001.zip", 4096},
            {"FILES/AREA01/LONGFILENAME.TEXT", 9},
            {"C/ABS/PATH.ZIP", 5}};
}

inline void PutDownloadFiles(testing::MemoryFileSystem& fs) {
    std::int64_t when = 700000000;  // 1992
    for (const DownloadFile& file : DownloadFiles()) {
        fs.SetTime(when += 86400 * 300);
        fs.PutFile(file.path, std::string(file.size, 'x'));
    }
}

}  // namespace pellmere::fuzz
