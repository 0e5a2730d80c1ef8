// SPDX-License-Identifier: MIT
// The boards the check and dry-run tests share, and the runs of swabdeck on them.
#include "tests/maint/check/look_board.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "maint/board/setup_record.h"
#include "maint/filelist/file_index.h"

namespace pellmere::maint::look_test {

namespace fs = std::filesystem;

void GenerateBoard(const std::string& directory, const std::vector<std::string>& options) {
    // The program runs in "/", so `directory` has to be an absolute path; the options follow it on
    // the command line.
    std::vector<std::string> argv = {testing::SampleBoardPath(), directory};
    argv.insert(argv.end(), options.begin(), options.end());
    const testing::RunResult made = testing::RunProgram(argv, "/");
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

std::string HostName(const std::string& directory, const std::string& dosName) {
    // Walks the name component by component, matching each in any case as the board does.
    std::string host = directory;
    std::size_t from = 0;
    // For MSGS\MSG3.DAT the first pass takes "MSGS" (from 0, to 4), the second "MSG3.DAT" (from 5,
    // to 13); `from` is then 14, past the size of 13, and the loop ends.
    while (from <= dosName.size()) {
        std::size_t to = dosName.find('\\', from);
        if (to == std::string::npos) to = dosName.size();
        const std::string part = dosName.substr(from, to - from);
        from = to + 1;
        // A leading or doubled backslash gives an empty part, which adds nothing to the path.
        if (part.empty()) continue;
        // The name as given stands when no entry matches or the directory cannot be read, so a
        // file that does not exist yet still gets a path to be written to.
        std::string found = part;
        std::error_code error;
        for (const fs::directory_entry& e : fs::directory_iterator(host, error)) {
            const std::string name = e.path().filename().string();
            if (name.size() == part.size() &&
                strncasecmp(name.c_str(), part.c_str(), name.size()) == 0)
                found = name;
        }
        host += "/" + found;
    }
    return host;
}

void MakeMaintainedBoard(const std::string& directory) {
    GenerateBoard(directory);
    // A first index shows which listed files the generator kept off the disk.
    const testing::RunResult indexed = Swabdeck(directory, {"/X"});
    ASSERT_EQ(indexed.exitCode, 0) << indexed.err;
    const std::string setup = testing::ReadFile(directory + "/SETUP.DAT");
    const std::string index = testing::ReadFile(directory + "/BBSFILES.IDX");
    const std::string list = testing::ReadFile(directory + "/BBSFILES.DAT");
    // An incomplete entry at the end of the index is left out.
    for (std::size_t at = kFileIndexHeaderSize; at + kFileIndexEntrySize <= index.size();
         at += kFileIndexEntrySize) {
        const std::string entry = index.substr(at, kFileIndexEntrySize);
        if ((entry[kEntryFlags] & kFileMissing) == 0) continue;
        std::string dosName;
        if ((entry[kEntryFlags] & kPathGiven) != 0) {
            // The name comes from the list line itself, after its first three characters. With the
            // line at 40 and the next space at 52, it is the 9 characters from 43.
            const std::size_t line = testing::GetU32At(entry, kEntryLineOffset);
            const std::size_t end = list.find_first_of(" ;\r\n", line + 3);
            dosName = list.substr(line + 3, end - line - 3);
        } else {
            // Unsigned, so that an area above 127 does not turn into a negative offset into the
            // setup.
            const auto area = static_cast<unsigned char>(entry[kEntryArea]);
            const char* path =
                setup.data() + SetupRecord::kFileAreaPaths + SetupRecord::kFileAreaPathSize * area;
            // The length stops at the first NUL, which keeps padding out of the name. No separator
            // is put between path and name.
            dosName = std::string(path) + entry.substr(kEntryName, std::strlen(&entry[kEntryName]));
        }
        testing::WriteFile(HostName(directory, dosName), "now on disk");
    }
    // The first index was made before the files above existed, so /X has to run again.
    const testing::RunResult maintained = Swabdeck(directory, {"/A", "/U", "/M", "/F", "/X"});
    ASSERT_EQ(maintained.exitCode, 0) << maintained.err;
}

void CopyBoard(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    // The dates are set only after the whole copy, because creating files in a directory changes
    // that directory's own date.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = fs::path(to) / fs::relative(e.path(), from);
        fs::last_write_time(target, fs::last_write_time(e.path()));
    }
}

Snapshot TakeSnapshot(const std::string& directory) {
    return testing::TakeSnapshot(directory, {.withTimes = true});
}

testing::RunResult Swabdeck(const std::string& directory, const std::vector<std::string>& args,
                            const testing::Environment& extra) {
    std::vector<std::string> argv = {testing::SwabdeckPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // A fixed zone keeps kRunTime from meaning another local time on another host.
    testing::Environment environment = {{"TZ", "UTC"}};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return testing::RunProgram(argv, directory, environment, kRunTime);
}

nlohmann::json ParseReport(const std::string& text) {
    // With exceptions off, bad text gives a discarded value, which the caller still receives after
    // the failure is noted.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << text;
    return document;
}

}  // namespace pellmere::maint::look_test
