// SPDX-License-Identifier: MIT
// The board's memory as dropgen sees it: the board writes its memory out as an image
// file, byte i holding linear address i (segment * 16 + offset). The reader fetches only
// the bytes asked for, checks every read against the image's end, and never writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace pellmere::platform {

// A real-mode address; in the board's records it is stored as the offset word, then
// the segment word.
struct FarAddress {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;

    std::uint32_t Linear() const { return (static_cast<std::uint32_t>(segment) << 4) + offset; }
};

// Every failure of the reader is a DosStatus that names the image by its host path:
//   - the image cannot be opened or read: the system's error (kNotRegularFile for a FIFO
//     or a device, EISDIR for a directory);
//   - bytes asked for do not all lie inside the image: EFAULT, the error a system call
//     gives for an address outside the caller's memory;
//   - PELLMERE_MEMORY names no image (OpenFromEnvironment): kRunStopped, with the
//     variable's name, as no system call was made.

class MemoryReader {
  public:
    MemoryReader() = default;
    MemoryReader(const MemoryReader&) = delete;
    MemoryReader& operator=(const MemoryReader&) = delete;
    ~MemoryReader();

    // Opens the image at the host path `imagePath`, taken as it is (not a DOS name).
    DosStatus Open(const std::string& imagePath);
    // Opens the image named by PELLMERE_MEMORY; unset or empty, it names none.
    DosStatus OpenFromEnvironment();

    // Copies `size` bytes starting at `at`; fails unless all of them lie inside the image.
    DosStatus Read(FarAddress at, void* out, std::size_t size) const {
        return Read(std::uint64_t{at.Linear()}, out, size);
    }
    DosStatus Read(std::uint64_t linear, void* out, std::size_t size) const;

    // Reads the NUL-terminated text at `at`, terminator not included. It stops early after
    // `limit` bytes, for readers that never look further; the image must hold every byte
    // read up to the terminator (or the limit).
    DosStatus ReadText(FarAddress at, std::string& out, std::size_t limit = SIZE_MAX) const {
        return ReadText(std::uint64_t{at.Linear()}, out, limit);
    }
    DosStatus ReadText(std::uint64_t linear, std::string& out, std::size_t limit = SIZE_MAX) const;

    std::uint64_t size() const { return size_; }

  private:
    int handle_ = -1;
    std::uint64_t size_ = 0;
    std::string path_;
};

}  // namespace pellmere::platform
