// The cached windows over an area file.
#include "maint/messages/file_view.h"

#include <algorithm>
#include <cstring>

namespace pellmere::maint {

// Serves reads at any offset from a few 32768-byte windows held in one buffer, slot i at i *
// kWindowSize. ReadAt splits a request at window boundaries and has Load find or fill the slot for
// each piece. A window count of 0 is raised to 1, because Load needs a slot to replace.
FileView::FileView(platform::DosFile& file, std::size_t windows)
    : file_(file),
      bytes_(kWindowSize * std::max<std::size_t>(windows, 1)),
      windows_(std::max<std::size_t>(windows, 1)) {}

platform::DosStatus FileView::Load(std::uint64_t start, std::size_t& slot) {
    const Window& recent = windows_[lastSlot_];
    // This path leaves lastUse alone: the slot got the highest counter value when it became
    // lastSlot_.
    if (recent.loaded && recent.start == start) {
        slot = lastSlot_;
        return platform::DosStatus::Ok();
    }
    std::size_t victim = 0;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        if (windows_[i].loaded && windows_[i].start == start) {
            slot = lastSlot_ = i;
            windows_[i].lastUse = ++useCounter_;
            return platform::DosStatus::Ok();
        }
        // An empty slot first, else the one used least recently.
        if (!windows_[i].loaded) {
            // Moves only off a loaded slot, so the first empty one stays the victim.
            if (windows_[victim].loaded) victim = i;
        } else if (windows_[victim].loaded && windows_[i].lastUse < windows_[victim].lastUse) {
            victim = i;
        }
    }
    Window& w = windows_[victim];
    // Cleared first, so that a failed seek or read cannot leave half-overwritten bytes passing for
    // the old window.
    w.loaded = false;
    // Windows read one after another need no seek in between.
    if (file_.Tell() != start) {
        if (auto s = file_.Seek(start); !s.ok()) return s;
    }
    std::size_t got = 0;
    if (auto s = file_.Read(&bytes_[victim * kWindowSize], kWindowSize, got); !s.ok()) return s;
    w.start = start;
    w.length = got;
    w.loaded = true;
    w.lastUse = ++useCounter_;
    slot = lastSlot_ = victim;
    return platform::DosStatus::Ok();
}

platform::DosStatus FileView::ReadAt(std::uint64_t offset, void* out, std::size_t size,
                                     std::size_t& got) {
    got = 0;
    auto* to = static_cast<std::uint8_t*>(out);
    while (got < size) {
        const std::uint64_t at = offset + got;
        // Offset 40000, size 30000: window 32768 gives 25536 bytes from 7232 on, then window 65536
        // the other 4464.
        const std::uint64_t start = at - at % kWindowSize;
        std::size_t slot = 0;
        if (auto s = Load(start, slot); !s.ok()) return s;
        const Window& w = windows_[slot];
        const std::size_t inside = static_cast<std::size_t>(at - start);
        if (inside >= w.length) break;  // the file ends before `at`
        const std::size_t n = std::min(size - got, w.length - inside);
        std::memcpy(to + got, &bytes_[slot * kWindowSize + inside], n);
        got += n;
        if (w.length < kWindowSize && inside + n == w.length) break;
    }
    return platform::DosStatus::Ok();
}

}  // namespace pellmere::maint
