// SPDX-License-Identifier: MIT
// The tees of the dry run: records and text pieces out of bytes that come in any pieces.
#include "maint/check/tees.h"

#include <algorithm>

namespace pellmere::maint {

void RecordTee::Bytes(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        if (held_.empty() && n >= size_) {
            each_(bytes);
            bytes += size_;
            n -= size_;
            continue;
        }
        const std::size_t take = std::min(n, size_ - held_.size());
        held_.insert(held_.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
        if (held_.size() == size_) {
            each_(held_.data());
            held_.clear();
        }
    }
}

void PieceTee::Bytes(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n && !stopped_; ++i) {
        const char c = static_cast<char>(bytes[i]);
        // The Ctrl-Z stays unread, and nothing after it is text.
        if (c == 0x1A) {
            stopped_ = true;
            break;
        }
        ++offset_;
        if (c == '\r') continue;
        piece_ += c;
        if (c == '\n' || piece_.size() == longest_) Emit();
    }
}

void PieceTee::End() {
    if (!piece_.empty()) Emit();
}

void PieceTee::Emit() {
    each_(piece_, start_);
    piece_.clear();
    start_ = offset_;
}

}  // namespace pellmere::maint
