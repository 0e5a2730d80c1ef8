// SPDX-License-Identifier: MIT
/* The least a program that must not lose data spends on rewriting files: each file is
 * copied to a temporary name beside it, the copy flushed to disk and renamed over the
 * original, and each directory flushed once. With --stat DIR it also takes the size and
 * date of every file under DIR, as a pass that reports on listed files must.
 *
 * Usage: safe_copy [--stat DIR]... FILE...   (built and run by bench/passes.sh)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void Fail(const char* what, const char* name) {
    fprintf(stderr, "safe_copy: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

static unsigned long long statted = 0;

static int CountFile(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)path;
    (void)ftw;
    if (type == FTW_F && st->st_size >= 0) ++statted;
    return 0;
}

static void CopyByReading(int from, int to, const char* name) {
    static char buffer[1 << 20];
    for (;;) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0) Fail("read", name);
        if (got == 0) return;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(to, buffer + done, (size_t)(got - done));
            if (put < 0) Fail("write", name);
            done += put;
        }
    }
}

static void SafeCopy(const char* name) {
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.ref$", name);
    int from = open(name, O_RDONLY | O_CLOEXEC);
    if (from < 0) Fail("open", name);
    int to = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (to < 0) Fail("create", temp);
    for (;;) {
        ssize_t n = copy_file_range(from, NULL, to, NULL, 1 << 30, 0);
        if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL)) {
            CopyByReading(from, to, name);
            break;
        }
        if (n < 0) Fail("copy", name);
        if (n == 0) break;
    }
    if (fsync(to) != 0) Fail("fsync", temp);
    if (close(to) != 0 || close(from) != 0) Fail("close", name);
    if (rename(temp, name) != 0) Fail("rename", temp);
}

static void SyncDirectoryOf(const char* name) {
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", name);
    const char* dir = dirname(copy);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) Fail("flush directory", dir);
    close(fd);
}

int main(int argc, char** argv) {
    int first = 1;
    while (first + 1 < argc && strcmp(argv[first], "--stat") == 0) {
        if (nftw(argv[first + 1], CountFile, 64, FTW_PHYS) != 0) Fail("list", argv[first + 1]);
        first += 2;
    }
    for (int i = first; i < argc; ++i) SafeCopy(argv[i]);
    /* One flush per directory: the files of a pass lie in one or two directories. */
    for (int i = first; i < argc; ++i) {
        int seen = 0;
        char a[4096], b[4096];
        snprintf(a, sizeof a, "%s", argv[i]);
        for (int j = first; j < i && !seen; ++j) {
            snprintf(b, sizeof b, "%s", argv[j]);
            seen = strcmp(dirname(a), dirname(b)) == 0;
            snprintf(a, sizeof a, "%s", argv[i]);
        }
        if (!seen) SyncDirectoryOf(argv[i]);
    }
    return statted == 0 && first > 1 ? 1 : 0;
}
