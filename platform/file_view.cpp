// SPDX-License-Identifier: MIT
// The cached windows over an area file.
#include "platform/file_view.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pellmere::platform {

namespace {

// Window memory kept between views: one view is made per area, and taking fresh pages
// from the system for every area would cost a page fault per 4 KB read. Each thread keeps
// its own (areas may be counted on several), never more than its views of one area used
// at once, and it goes when the thread ends.
std::vector<std::unique_ptr<std::uint8_t[]>>& SpareWindows() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> spare;
    return spare;
}

std::unique_ptr<std::uint8_t[]> TakeWindowMemory() {
    auto& spare = SpareWindows();
    if (spare.empty())
        return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[FileView::kWindowSize]);
    std::unique_ptr<std::uint8_t[]> bytes = std::move(spare.back());
    spare.pop_back();
    return bytes;
}

}  // namespace

FileView::FileView(platform::DosFile& file, std::size_t windows)
    : file_(file), maxWindows_(std::max<std::size_t>(windows, 1)) {
    windows_.reserve(maxWindows_);
}

FileView::~FileView() {
    for (Window& w : windows_) SpareWindows().push_back(std::move(w.bytes));
}

platform::DosStatus FileView::Load(std::uint64_t number, std::size_t& slot) {
    if (lastSlot_ < windows_.size() && windows_[lastSlot_].number == number) {
        slot = lastSlot_;
        return platform::DosStatus::Ok();
    }
    if (auto known = slotOf_.find(number); known != slotOf_.end()) {
        slot = lastSlot_ = known->second;
        windows_[slot].lastUse = ++useCounter_;
        return platform::DosStatus::Ok();
    }
    std::size_t victim = windows_.size();
    if (windows_.size() < maxWindows_) {
        windows_.push_back(Window{TakeWindowMemory()});
    } else {
        victim = 0;
        for (std::size_t i = 1; i < windows_.size(); ++i)
            if (windows_[i].lastUse < windows_[victim].lastUse) victim = i;
        slotOf_.erase(windows_[victim].number);
    }
    Window& w = windows_[victim];
    // The slot holds nothing until the read succeeds.
    w.number = ~std::uint64_t{0};
    w.length = 0;
    lastSlot_ = windows_.size();
    const std::uint64_t start = number * kWindowSize;
    // Windows read one after another need no seek in between.
    if (file_.Tell() != start) {
        if (auto s = file_.Seek(start); !s.ok()) return s;
    }
    std::size_t got = 0;
    ++reads_;
    if (auto s = file_.Read(w.bytes.get(), kWindowSize, got); !s.ok()) return s;
    w.number = number;
    w.length = got;
    w.lastUse = ++useCounter_;
    slotOf_[number] = victim;
    slot = lastSlot_ = victim;
    return platform::DosStatus::Ok();
}

platform::DosStatus FileView::ReadAt(std::uint64_t offset, void* out, std::size_t size,
                                     std::size_t& got) {
    got = 0;
    auto* to = static_cast<std::uint8_t*>(out);
    while (got < size) {
        const std::uint64_t at = offset + got;
        std::size_t slot = 0;
        if (auto s = Load(at / kWindowSize, slot); !s.ok()) return s;
        const Window& w = windows_[slot];
        const std::size_t inside = static_cast<std::size_t>(at % kWindowSize);
        if (inside >= w.length) break;  // the file ends before `at`
        const std::size_t n = std::min(size - got, w.length - inside);
        std::memcpy(to + got, w.bytes.get() + inside, n);
        got += n;
        if (w.length < kWindowSize) break;  // the file ends in this window
    }
    return platform::DosStatus::Ok();
}

}  // namespace pellmere::platform
