// SPDX-License-Identifier: MIT
// A read-only view of a file through cached windows, so that following the board's
// chains block by block, or stepping through the index record by record, costs one read
// per window (a few per megabyte) and not one per block or record. The windows are large
// and there are enough of them to hold a whole area of the usual size; a larger file is
// served all the same, the least recently used window making room, so the memory a view
// takes never depends on the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/status.h"

namespace pellmere::platform {

class FileView {
  public:
    static constexpr std::size_t kWindowSize = 256 * 1024;
    // For following chains: 16 MB, the data file of a full area of average messages.
    static constexpr std::size_t kChainWindows = 64;

    // At most `windows` windows of kWindowSize bytes, taken as they are first needed.
    FileView(platform::DosFile& file, std::size_t windows);
    ~FileView();
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;

    // Copies up to `size` bytes from `offset`; `got` < `size` with an ok status means the
    // end of the file. A failed read is reported, never taken for the end.
    [[nodiscard]] platform::DosStatus ReadAt(std::uint64_t offset, void* out, std::size_t size,
                                             std::size_t& got);

    // Reads made through the file so far (one per window loaded).
    std::uint64_t reads() const { return reads_; }

  private:
    struct Window {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint64_t number = 0;  // offset / kWindowSize
        std::size_t length = 0;    // bytes the file had there; < kWindowSize at its end
        std::uint64_t lastUse = 0;
    };

    [[nodiscard]] platform::DosStatus Load(std::uint64_t number, std::size_t& slot);

    platform::DosFile& file_;
    std::size_t maxWindows_;
    std::vector<Window> windows_;  // the loaded ones
    std::unordered_map<std::uint64_t, std::size_t> slotOf_;
    std::uint64_t useCounter_ = 0;
    std::size_t lastSlot_ = 0;
    std::uint64_t reads_ = 0;
};

}  // namespace pellmere::platform
