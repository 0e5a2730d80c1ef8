// SPDX-License-Identifier: MIT
// Scratch boards for the tests: files in and out, and the built programs run on them.
#include "tests/support/board.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef PELLMERE_FROZEN_RUNS_IN_PROCESS
#include <cstdio>

#include "tests/support/fixed_clock.h"

// swabdeck's main, built into the tests of the sanitizer build under this name.
int SwabdeckMain(int argc, char** argv);
#endif

extern char** environ;

namespace pellmere::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pellmere-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp " + pattern);
    path_ = pattern;
    owner_ = static_cast<int>(::getpid());
}

ScratchDir::~ScratchDir() {
    // A sanitizer build's swabdeck runs in a forked copy of the test, which ends through
    // exit() and so runs the test's static destructors: the board it worked on must stay.
    if (static_cast<int>(::getpid()) != owner_) return;
    // Read-only directories must not stop the clean-up. Only real directories get the
    // right: tests plant links to files outside the scratch directory (/dev/zero, a
    // decoy), and a mode change through one would reach that file.
    std::error_code ignored;
    const auto addRights = [&ignored](const std::filesystem::path& directory) {
        std::filesystem::permissions(
            directory, std::filesystem::perms::owner_all,
            std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ignored);
    };
    addRights(path_);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->symlink_status(ignored).type() == std::filesystem::file_type::directory)
            addRights(it->path());
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("write " + path);
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::size_t ThreadsOfThisProcess() {
    static const bool settled = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)settled;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::size_t ThreadsOfThisProcessOnceDownTo(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t count = ThreadsOfThisProcess();
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = ThreadsOfThisProcess();
    }
    return count;
}

unsigned FileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) Fail("stat " + path);
    return st.st_mode & 07777;
}

void SetFileMode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) Fail("chmod " + path);
}

void SetFileTime(const std::string& path, int year, int month, int day, int hour, int minute,
                 int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = when;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) Fail("utimensat " + path);
}

void MakeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) Fail("mkdir " + path);
}

std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The board lock's file: every run creates it and leaves it, by design.
        if (name != "." && name != ".." && name != "SWABDECK.LCK") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef PELLMERE_FROZEN_RUNS_IN_PROCESS
namespace {

bool inSwabdeckChild = false;

// The child ends as the program does, through exit() with its main's code, so that what
// the program cleans up at exit is cleaned up here too.
[[noreturn]] void EndHere(int code) {
    std::fflush(nullptr);
    std::exit(code);
}

// The sanitizer build does not start swabdeck under faketime: the sanitizer's allocator and
// libfaketime can deadlock at start-up. The child of the fork runs swabdeck's main itself
// (linked in under another name), with the clock standing at `frozenTime` and the run's
// environment, and ends with its exit code.
[[noreturn]] void RunSwabdeckHere(const std::vector<std::string>& argv,
                                  const std::vector<char*>& envp, const std::string& frozenTime) {
    ::clearenv();
    for (char* entry : envp) {
        if (entry != nullptr) ::putenv(entry);
    }
    ::tzset();
    platform::DosDate date;
    platform::DosTime time;
    if (std::sscanf(frozenTime.c_str(), "%u-%u-%u %u:%u:%u", &date.year, &date.month, &date.day,
                    &time.hour, &time.minute, &time.second) != 6) {
        std::fprintf(stderr, "bad frozen time %s\n", frozenTime.c_str());
        EndHere(126);
    }
    FixedClock clock(date, time);
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (std::string& a : strings) args.push_back(a.data());
    args.push_back(nullptr);
    // This copy of the test program holds the test's memory too: no leak report for it.
    inSwabdeckChild = true;
    EndHere(SwabdeckMain(static_cast<int>(strings.size()), args.data()));
}

}  // namespace

extern "C" int __lsan_is_turned_off() {
    return inSwabdeckChild ? 1 : 0;
}
#endif

namespace {

// libfaketime where Debian's faketime package puts it; empty when it is not there.
std::string FaketimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/faketime/libfaketime.so.1"}) {
        if (::access(path, R_OK) == 0) return path;
    }
    return "";
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& directory,
                     const Environment& extra, const std::string& frozenTime,
                     const std::vector<int>& closed) {
#ifdef PELLMERE_FROZEN_RUNS_IN_PROCESS
    // libfaketime preloaded into a sanitizer-built program (or into a shell that starts
    // one) can deadlock it at start-up; only swabdeck can run with its clock fixed here.
    if (!frozenTime.empty() && (argv.empty() || argv[0] != SwabdeckPath())) {
        ADD_FAILURE() << "a frozen clock for " << (argv.empty() ? "" : argv[0])
                      << ": the sanitizer build fixes the clock only for swabdeck itself";
        return RunResult{125, "", "not started: a frozen clock for another program"};
    }
#endif
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    auto setVariable = [&env](const std::string& name, const std::string& value) {
        for (auto& [n, v] : env) {
            if (n == name) {
                v = value;
                return;
            }
        }
        env.emplace_back(name, value);
    };
    if (!frozenTime.empty()) {
        // The test itself may run under faketime (to try the suite on another day): the
        // fixed clock of this run replaces that one instead of nesting inside it.
        std::erase_if(env, [](const auto& variable) {
            return variable.first == "LD_PRELOAD" || variable.first.rfind("FAKETIME", 0) == 0;
        });
        // An absolute time without "@" stands still; NO_FAKE_STAT keeps file times real.
        // The library is preloaded straight away where it can be found: the faketime
        // wrapper names a semaphore after its process id, and one left behind by an
        // earlier process of the same id makes it refuse to start.
        const std::string library = FaketimeLibrary();
        if (library.empty()) {
            args = {"faketime", "-f", frozenTime};
        } else {
            setVariable("LD_PRELOAD", library);
            setVariable("FAKETIME", frozenTime);
        }
        setVariable("NO_FAKE_STAT", "1");
    }
    args.insert(args.end(), argv.begin(), argv.end());
    for (const auto& [name, value] : extra) setVariable(name, value);

    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) Fail("pipe");

    const pid_t child = ::fork();
    if (child < 0) Fail("fork");
    if (child == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        for (const int fd : closed) ::close(fd);
#ifdef PELLMERE_FROZEN_RUNS_IN_PROCESS
        if (!frozenTime.empty() && argv[0] == SwabdeckPath())
            RunSwabdeckHere(argv, envp, frozenTime);
#endif
        ::execvpe(argp[0], argp.data(), envp.data());
        // Say why, so that a failed start is not mistaken for the program's own failure.
        const char* why = std::strerror(errno);
        (void)!::write(2, "cannot start the program: ", 26);
        (void)!::write(2, why, std::strlen(why));
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    RunResult result;
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kProgramDeadlineSeconds);
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The program hangs: end it, and with it this wait, so the test fails now.
            ::kill(child, SIGKILL);
            killed = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) Fail("waitpid");
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed) {
        ADD_FAILURE() << (argv.empty() ? "" : argv[0]) << " did not end within "
                      << kProgramDeadlineSeconds << " s and was killed";
    }
    return result;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        hadValue_ = true;
        oldValue_ = old;
    }
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (hadValue_) {
        ::setenv(name_.c_str(), oldValue_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::string SwabdeckPath() {
    return SWABDECK_PATH;
}
std::string SampleBoardPath() {
    return SAMPLE_BOARD_PATH;
}

std::string DropgenPath() {
#ifdef DROPGEN_PATH
    return DROPGEN_PATH;
#else
    return "dropgen-not-built";
#endif
}

std::string MemoryImagePath() {
#ifdef MEMORY_IMAGE_PATH
    return MEMORY_IMAGE_PATH;
#else
    return "make_memory_image-not-built";
#endif
}

void PutU16At(std::string& bytes, std::size_t offset, std::uint16_t value) {
    if (bytes.size() < offset + 2) bytes.resize(offset + 2, '\0');
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>(value >> 8);
}

void PutU32At(std::string& bytes, std::size_t offset, std::uint32_t value) {
    PutU16At(bytes, offset, static_cast<std::uint16_t>(value));
    PutU16At(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint16_t GetU16At(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(offset)) |
                                      static_cast<unsigned char>(bytes.at(offset + 1)) << 8);
}

std::uint32_t GetU32At(const std::string& bytes, std::size_t offset) {
    return GetU16At(bytes, offset) | static_cast<std::uint32_t>(GetU16At(bytes, offset + 2)) << 16;
}

}  // namespace pellmere::testing
