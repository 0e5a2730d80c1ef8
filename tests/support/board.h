// SPDX-License-Identifier: MIT
// Helpers for tests that work on a scratch board directory: files in and out, and running
// the built programs there with a fixed clock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellmere::testing {

// A fresh directory under the system's temporary directory, removed with all it holds by
// the process that made it (a forked child that ends through exit() leaves it alone).
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    int owner_;  // the process id of the maker
};

std::string ReadFile(const std::string& path);  // empty when missing
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits
void SetFileMode(const std::string& path, unsigned mode);
// Sets a file's last-write time (local time).
void SetFileTime(const std::string& path, int year, int month, int day, int hour, int minute,
                 int second);
void MakeDirectory(const std::string& path);
// Names in a directory, sorted.
std::vector<std::string> ListDirectory(const std::string& path);
// The threads this process has now, as the kernel counts them. The first call lets one
// thread come and go before it counts, so that helper threads a runtime starts with the
// first thread (a sanitizer's) are there from the start.
std::size_t ThreadsOfThisProcess();
// The same once the count has come down to `expected`, waiting up to two seconds for it: a
// thread that was joined can still be listed by the kernel for a moment after the join.
std::size_t ThreadsOfThisProcessOnceDownTo(std::size_t expected);

using Environment = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `argv` (argv[0] the program's path) in `directory` with `extra` added to the
// environment. With a non-empty `frozenTime` ("2026-12-22 10:00:00") the clock stands
// still at that local time (faketime, which must be installed); the sanitizer build fixes
// the clock only for swabdeck itself, and fails the test for any other program. The
// descriptors in `closed` (of 0, 1 and 2) are closed in the program, as a shell's "2>&-"
// would leave them. A program still running after kProgramDeadlineSeconds is killed and
// fails the test: a hang comes out as a failure long before the test's own time limit.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& directory,
                     const Environment& extra = {}, const std::string& frozenTime = "",
                     const std::vector<int>& closed = {});
inline constexpr int kProgramDeadlineSeconds = 60;

// Sets an environment variable (nullptr: removes it) for its lifetime, then puts the old
// value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

// The built programs.
std::string SwabdeckPath();
std::string SampleBoardPath();
std::string DropgenPath();
std::string MemoryImagePath();

// Little-endian helpers for building fixtures as strings of bytes.
void PutU16At(std::string& bytes, std::size_t offset, std::uint16_t value);
void PutU32At(std::string& bytes, std::size_t offset, std::uint32_t value);
std::uint16_t GetU16At(const std::string& bytes, std::size_t offset);
std::uint32_t GetU32At(const std::string& bytes, std::size_t offset);

}  // namespace pellmere::testing
