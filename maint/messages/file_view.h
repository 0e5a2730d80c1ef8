// A read-only view of an area file through a few cached windows, so that following the
// board's chains block by block, or stepping through the index record by record, costs
// one system call per window and not one per block or record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/files.h"
#include "platform/status.h"

namespace pellmere::maint {

class FileView {
  public:
    static constexpr std::size_t kWindowSize = 32768;

    // `windows` windows of kWindowSize bytes, replaced least recently used first.
    FileView(platform::DosFile& file, std::size_t windows);

    // Copies up to `size` bytes from `offset`; `got` < `size` with an ok status means the
    // end of the file. A failed read is reported, never taken for the end.
    [[nodiscard]] platform::DosStatus ReadAt(std::uint64_t offset, void* out, std::size_t size,
                                             std::size_t& got);

  private:
    struct Window {
        std::uint64_t start = 0;
        std::size_t length = 0;  // bytes the file had there; < kWindowSize at its end
        std::uint64_t lastUse = 0;
        bool loaded = false;
    };

    [[nodiscard]] platform::DosStatus Load(std::uint64_t start, std::size_t& slot);

    platform::DosFile& file_;
    std::vector<std::uint8_t> bytes_;
    std::vector<Window> windows_;
    std::uint64_t useCounter_ = 0;
    std::size_t lastSlot_ = 0;
};

}  // namespace pellmere::maint
