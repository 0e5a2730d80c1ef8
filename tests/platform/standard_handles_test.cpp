// SPDX-License-Identifier: MIT
// A program started with some of descriptors 0-2 closed: once the closed ones are put on
// /dev/null, the next file opened gets a higher descriptor, so console text cannot reach it.
#include "platform/standard_handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace pellmere::platform {
namespace {

bool IsDevNull(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

TEST(OpenClosedStandardHandles, PutsEveryClosedOneOnDevNull) {
    const std::vector<std::vector<int>> closings = {{2}, {1}, {0, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : closings) {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = ::fork();
        if (child == 0) {
            for (int fd : closed) ::close(fd);
            if (!OpenClosedStandardHandles()) ::_exit(10);
            for (int fd : closed)
                if (!IsDevNull(fd)) ::_exit(11);
            const int next = ::open("/dev/null", O_RDONLY);
            ::_exit(next > 2 ? 0 : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "closed " << ::testing::PrintToString(closed);
    }
}

TEST(OpenClosedStandardHandles, LeavesOpenOnesAlone) {
    struct stat before, after;
    ASSERT_EQ(::fstat(2, &before), 0);
    ASSERT_TRUE(OpenClosedStandardHandles());
    ASSERT_EQ(::fstat(2, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);
}

}  // namespace
}  // namespace pellmere::platform
