// SPDX-License-Identifier: MIT
// The board's memory image through the file system table, like every other file: one
// handle, a seek and a read for each record, so a run touches only the few hundred bytes
// it needs however large the image is.
#include "platform/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/vfs.h"

namespace pellmere::platform {

MemoryReader::~MemoryReader() {
    if (handle_ >= 0) (void)CurrentFileSystem().Close(handle_);
}

DosStatus MemoryReader::Open(const std::string& imagePath) {
    FileSystem& fs = CurrentFileSystem();
    if (handle_ >= 0) {
        (void)fs.Close(handle_);
        handle_ = -1;
    }
    path_ = imagePath;
    size_ = 0;
    // The table's open does not wait on a FIFO named there; what was opened is then
    // looked at, so nothing can change between the look and the open.
    int handle = -1;
    if (int error = fs.Open(imagePath, RawOpen::kRead, handle))
        return DosStatus::Failure(error, imagePath);
    RawStat st;
    int error = fs.StatHandle(handle, st);
    if (error == 0 && !st.isRegular) error = st.isDirectory ? EISDIR : kNotRegularFile;
    if (error != 0) {
        (void)fs.Close(handle);
        return DosStatus::Failure(error, imagePath);
    }
    handle_ = handle;
    size_ = st.size;
    return DosStatus::Ok();
}

DosStatus MemoryReader::OpenFromEnvironment() {
    constexpr const char* kVariable = "PELLMERE_MEMORY";
    const char* name = std::getenv(kVariable);
    if (name == nullptr || *name == '\0') return DosStatus::Failure(kRunStopped, kVariable);
    return Open(name);
}

DosStatus MemoryReader::Read(std::uint64_t linear, void* out, std::size_t size) const {
    if (handle_ < 0) return DosStatus::Failure(EBADF, path_);
    if (linear > size_ || size > size_ - linear) return DosStatus::Failure(EFAULT, path_);
    FileSystem& fs = CurrentFileSystem();
    if (int error = fs.Seek(handle_, linear)) return DosStatus::Failure(error, path_);
    auto* to = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        std::size_t got = 0;
        if (int error = fs.Read(handle_, to + done, size - done, got))
            return DosStatus::Failure(error, path_);
        // The image was shorter than its size said: it shrank under us.
        if (got == 0) return DosStatus::Failure(EFAULT, path_);
        done += got;
    }
    return DosStatus::Ok();
}

DosStatus MemoryReader::ReadText(std::uint64_t linear, std::string& out, std::size_t limit) const {
    out.clear();
    // Board texts are short; a small chunk usually holds the whole text.
    constexpr std::size_t kChunk = 256;
    char chunk[kChunk];
    while (out.size() < limit) {
        if (linear >= size_) return DosStatus::Failure(EFAULT, path_);
        std::size_t want = kChunk;
        if (want > size_ - linear) want = static_cast<std::size_t>(size_ - linear);
        if (want > limit - out.size()) want = limit - out.size();
        DosStatus s = Read(linear, chunk, want);
        if (!s.ok()) return s;
        const void* end = std::memchr(chunk, '\0', want);
        if (end != nullptr) {
            out.append(chunk, static_cast<const char*>(end) - chunk);
            return DosStatus::Ok();
        }
        out.append(chunk, want);
        linear += want;
    }
    return DosStatus::Ok();
}

}  // namespace pellmere::platform
