// SPDX-License-Identifier: MIT
// Root's rights given up for those of the board directory's owner, each case in a forked
// child (the change cannot be undone): the ids and groups it ends with, what it can no
// longer open, and the drops that cannot be made whole.
#include "platform/privileges.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace pellmere::platform {
namespace {

using testing::ScratchDir;

// Runs `body` in a forked child standing in `directory`; what it returns (empty when all
// went well) comes back to the test.
std::string InChild(const std::string& directory, const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string problems =
            ::chdir(directory.c_str()) == 0 ? body() : "cannot enter " + directory;
        (void)!::write(pipeFds[1], problems.data(), problems.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string problems;
    char chunk[512];
    for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        problems.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems += " (the child did not end)";
    return problems;
}

std::vector<gid_t> Groups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(
        std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    std::sort(groups.begin(), groups.end());
    return groups;
}

std::string Show(const std::vector<gid_t>& groups) {
    std::string text;
    for (gid_t g : groups) text += " " + std::to_string(g);
    return "{" + text + " }";
}

// The groups the system's group database gives `name` with its own gid, sorted.
std::vector<gid_t> GroupsOf(const char* name, gid_t gid) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(name, gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// Takes `capability` away from this process while it stays root, so that the system call
// that needs it fails as it would under a confined service manager.
bool DropCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[capability / 32].effective &= ~(1u << (capability % 32));
    data[capability / 32].permitted &= ~(1u << (capability % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

class PrivilegesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        // The owner must reach the board and the decoy through the scratch directory.
        ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
        testing::MakeDirectory(board_);
        testing::WriteFile(decoy_, "root's secret");
        ASSERT_EQ(::chmod(decoy_.c_str(), 0600), 0);
    }
    void OwnBoard(uid_t user, gid_t group) { ASSERT_EQ(::chown(board_.c_str(), user, group), 0); }

    ScratchDir scratch_;
    std::string board_ = scratch_.File("board");
    std::string decoy_ = scratch_.File("decoy");
};

// An owner with no passwd entry, as on a board copied from another machine.
constexpr uid_t kStranger = 1234;
constexpr gid_t kStrangersGroup = 2345;

TEST_F(PrivilegesTest, TheOwnersRightsAreTakenForGood) {
    OwnBoard(kStranger, kStrangersGroup);
    ASSERT_EQ(::getpwuid(kStranger), nullptr) << "uid 1234 has a passwd entry here";
    const std::string decoy = decoy_;
    EXPECT_EQ(InChild(board_,
                      [&]() -> std::string {
                          OwnerRights rights;
                          const DosStatus s = TakeRightsOfBoardOwner(rights);
                          if (!s.ok()) return s.Describe();
                          std::string problems;
                          if (!rights.changed || rights.user != kStranger ||
                              rights.group != kStrangersGroup)
                              problems += "rights reported wrong;";
                          if (::getuid() != kStranger || ::geteuid() != kStranger)
                              problems += "uid not taken;";
                          if (::getgid() != kStrangersGroup || ::getegid() != kStrangersGroup)
                              problems += "gid not taken;";
                          if (Groups() != std::vector<gid_t>{kStrangersGroup})
                              problems += "groups " + Show(Groups()) + ";";
                          if (::setuid(0) == 0) problems += "setuid(0) worked;";
                          const int fd = ::open(decoy.c_str(), O_RDONLY);
                          if (fd >= 0 || errno != EACCES) problems += "the decoy opened;";
                          const int made = ::open("NEW.DAT", O_WRONLY | O_CREAT | O_EXCL, 0644);
                          struct stat st {};
                          if (made < 0 || ::fstat(made, &st) != 0 || st.st_uid != kStranger ||
                              st.st_gid != kStrangersGroup)
                              problems += "a new file is not the owner's;";
                          return problems;
                      }),
              "");
    EXPECT_EQ(testing::ReadFile(decoy_), "root's secret");
}

// With a passwd entry, the owner's own gid and the groups the group database gives it.
TEST_F(PrivilegesTest, AnOwnerWithAPasswdEntryGetsItsGroups) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t user = nobody->pw_uid;
    const gid_t group = nobody->pw_gid;
    const std::vector<gid_t> expected = GroupsOf("nobody", group);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), gid_t{0}), 0);
    OwnBoard(user, kStrangersGroup);  // the directory's group is not what counts
    EXPECT_EQ(InChild(board_,
                      [&]() -> std::string {
                          OwnerRights rights;
                          const DosStatus s = TakeRightsOfBoardOwner(rights);
                          if (!s.ok()) return s.Describe();
                          std::string problems;
                          if (::geteuid() != user || ::getegid() != group)
                              problems += "ids not taken;";
                          if (Groups() != expected)
                              problems += "groups " + Show(Groups()) + ", not " + Show(expected);
                          return problems;
                      }),
              "");
}

// Nothing changes for root in root's own directory, nor for a run that is not root's.
TEST_F(PrivilegesTest, RootsOwnBoardAndAnotherUsersRunKeepTheirRights) {
    struct Case {
        const char* name;
        uid_t runAs;  // 0: the test's root
        uid_t owner;
    };
    const Case kCases[] = {
        {"root's board", 0, 0},
        {"a run of another user", 4321, kStranger},
    };
    for (const Case& c : kCases) {
        OwnBoard(c.owner, c.owner);
        EXPECT_EQ(
            InChild(board_,
                    [&]() -> std::string {
                        if (c.runAs != 0 && (::setgid(c.runAs) != 0 || ::setuid(c.runAs) != 0))
                            return "cannot become the other user";
                        OwnerRights rights;
                        const DosStatus s = TakeRightsOfBoardOwner(rights);
                        if (!s.ok()) return s.Describe();
                        if (rights.changed) return "reported as changed";
                        if (::geteuid() != c.runAs) return "the uid changed";
                        return "";
                    }),
            "")
            << c.name;
    }
}

// A service manager that took a capability away leaves the drop half done: it is reported,
// naming the step that failed, so the program stops before it opens anything.
TEST_F(PrivilegesTest, ADropThatCannotBeMadeWholeIsAFailure) {
    struct Case {
        const char* name;
        int capability;
        const char* failingStep;
    };
    const Case kCases[] = {
        {"no CAP_SETGID", CAP_SETGID, "setgroups(2345): "},
        {"no CAP_SETUID", CAP_SETUID, "setuid(1234): "},
    };
    OwnBoard(kStranger, kStrangersGroup);
    for (const Case& c : kCases) {
        EXPECT_EQ(InChild(board_,
                          [&]() -> std::string {
                              if (!DropCapability(c.capability)) return "capset failed";
                              OwnerRights rights;
                              const DosStatus s = TakeRightsOfBoardOwner(rights);
                              if (s.ok()) return "reported as done";
                              if (s.error() != EPERM) return "error " + s.Describe();
                              if (s.Describe().rfind(c.failingStep, 0) != 0)
                                  return "said " + s.Describe();
                              if (rights.changed) return "reported as changed";
                              return "";
                          }),
                  "")
            << c.name;
    }
}

}  // namespace
}  // namespace pellmere::platform
