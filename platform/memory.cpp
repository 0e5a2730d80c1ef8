// The board's memory image over POSIX: one descriptor, pread for each record, so a run
// touches only the few hundred bytes it needs however large the image is.
#include "platform/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/status.h"

namespace pellmere::platform {

MemoryReader::~MemoryReader() {
    if (handle_ >= 0) ::close(handle_);
}

MemoryStatus MemoryReader::Open(const std::string& imagePath) {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
    path_ = imagePath;
    size_ = 0;
    int fd;
    // O_NONBLOCK: a FIFO named there must not hang dropgen in open() before fstat shows it
    // is no image; for a regular file the flag changes nothing.
    do {
        fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {MemoryFault::kUnreadable, errno};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return {MemoryFault::kUnreadable, error};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {MemoryFault::kUnreadable, S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile};
    }
    handle_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

MemoryStatus MemoryReader::OpenFromEnvironment() {
    const char* name = std::getenv("PELLMERE_MEMORY");
    if (name == nullptr || *name == '\0') return {MemoryFault::kNotNamed, 0};
    return Open(name);
}

MemoryStatus MemoryReader::Read(std::uint64_t linear, void* out, std::size_t size) const {
    if (handle_ < 0) return {MemoryFault::kUnreadable, EBADF};
    if (linear > size_ || size > size_ - linear) return {MemoryFault::kOutside, 0};
    auto* to = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(handle_, to + done, size - done, static_cast<off_t>(linear + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return {MemoryFault::kUnreadable, errno};
        }
        // The image was shorter than fstat said: it shrank under us.
        if (got == 0) return {MemoryFault::kOutside, 0};
        done += static_cast<std::size_t>(got);
    }
    return {};
}

MemoryStatus MemoryReader::ReadText(std::uint64_t linear, std::string& out,
                                    std::size_t limit) const {
    out.clear();
    // Board texts are short; a small chunk usually holds the whole text.
    constexpr std::size_t kChunk = 256;
    char chunk[kChunk];
    while (out.size() < limit) {
        if (linear >= size_) return {MemoryFault::kOutside, 0};
        std::size_t want = kChunk;
        if (want > size_ - linear) want = static_cast<std::size_t>(size_ - linear);
        if (want > limit - out.size()) want = limit - out.size();
        MemoryStatus s = Read(linear, chunk, want);
        if (!s.ok()) return s;
        const void* end = std::memchr(chunk, '\0', want);
        if (end != nullptr) {
            out.append(chunk, static_cast<const char*>(end) - chunk);
            return {};
        }
        out.append(chunk, want);
        linear += want;
    }
    return {};
}

}  // namespace pellmere::platform
