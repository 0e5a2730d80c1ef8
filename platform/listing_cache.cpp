// SPDX-License-Identifier: MIT
// The cache of directory listings behind a run's searches: look-up by DOS and host
// directory, refresh after this process's own changes, the listings taken ahead side by
// side, and the room made from the least recently used.
#include "platform/listing_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/dirsearch.h"
#include "platform/dos_names.h"
#include "platform/parallel.h"
#include "platform/vfs.h"

namespace pellmere::platform {

DosStatus DirectorySearchCache::RefreshChanged() {
    for (auto& [host, held] : byHostDirectory_) {
        if (!held.listing->OutOfDate()) continue;
        const DosStatus s = held.listing->Refresh(times_);
        held_ -= held.size;
        held.size = held.listing->size();
        held_ += held.size;
        if (!s.ok()) return s;
    }
    return DosStatus::Ok();
}

DirectorySearchCache::Held& DirectorySearchCache::Hold(const std::string& host,
                                                       std::shared_ptr<DirectoryListing> listing) {
    Held& held = byHostDirectory_.emplace(host, Held{}).first->second;
    held.size = listing->size();
    held.listing = std::move(listing);
    held_ += held.size;
    MarkUsed(held, host);
    return held;
}

void DirectorySearchCache::MarkUsed(Held& held, const std::string& host) {
    if (held.lastUse != 0) byLastUse_.erase(held.lastUse);
    held.lastUse = ++useCounter_;
    byLastUse_.emplace(held.lastUse, host);
}

DosStatus DirectorySearchCache::ListingFor(std::string_view directory, DirectoryListing*& out) {
    auto known = byDosDirectory_.find(directory);
    if (known == byDosDirectory_.end()) {
        std::shared_ptr<DirectoryListing> listing;
        std::string host;
        bool exists = false;
        if (DosStatus s = DirectoryListing::ResolveDirectory(directory, host, exists); !s.ok())
            return s;
        if (exists) {
            // Two spellings of one directory share its listing.
            auto same = byHostDirectory_.find(host);
            if (same != byHostDirectory_.end()) {
                listing = same->second.listing;
            } else {
                if (DosStatus s = TakeWithOthersAhead(directory, host, listing); !s.ok()) return s;
            }
            byHostDirectory_.find(host)->second.spellings.emplace_back(directory);
        } else {
            if (DosStatus s = DirectoryListing::Take(std::string(), directory, times_, listing);
                !s.ok())
                return s;
            ++listings_;
            host.clear();
        }
        known = byDosDirectory_.emplace(std::string(directory), Spelling{std::move(listing), host})
                    .first;
    }
    out = known->second.listing.get();
    if (const std::string& host = known->second.host; !host.empty())
        MarkUsed(byHostDirectory_.find(host)->second, host);
    return DosStatus::Ok();
}

void DirectorySearchCache::ExpectDirectories(std::vector<std::string> dosDirectories) {
    expected_ = std::move(dosDirectories);
    expectedAt_.clear();
    for (std::size_t i = 0; i < expected_.size(); ++i) expectedAt_.emplace(expected_[i], i);
}

DosStatus DirectorySearchCache::TakeWithOthersAhead(std::string_view directory,
                                                    const std::string& host,
                                                    std::shared_ptr<DirectoryListing>& out) {
    struct Wanted {
        std::string dos;
        std::string host;
        std::shared_ptr<DirectoryListing> listing;
        DosStatus status;
        std::vector<RawDirectoryEntry> raw;
    };
    std::vector<Wanted> batch;
    batch.push_back({std::string(directory), host, nullptr, DosStatus::Ok(), {}});
    const bool spread = CurrentFileSystem().ServesSeveralThreads();
    const auto at = expectedAt_.find(directory);
    if (spread && at != expectedAt_.end()) {
        auto next = expected_.begin() + static_cast<std::ptrdiff_t>(at->second);
        // A few for each thread, so that the threads share the work however the
        // directories' sizes differ, and no more than fit in the memory the cache may
        // hold, going by the largest listing so far: the first directory is listed alone,
        // so that its size is known.
        const std::size_t most =
            largestListing_ == 0
                ? 1
                : std::clamp<std::size_t>(maxEntries_ / largestListing_, 1, 4 * UsableThreads());
        for (++next; next != expected_.end() && batch.size() < most; ++next) {
            if (byDosDirectory_.find(*next) != byDosDirectory_.end()) continue;
            std::string otherHost;
            bool exists = false;
            // One that cannot be resolved, or is not there, is left to its own search.
            if (!DirectoryListing::ResolveDirectory(*next, otherHost, exists).ok() || !exists)
                continue;
            if (byHostDirectory_.find(otherHost) != byHostDirectory_.end()) continue;
            if (std::any_of(batch.begin(), batch.end(),
                            [&otherHost](const Wanted& w) { return w.host == otherHost; }))
                continue;
            batch.push_back({*next, std::move(otherHost), nullptr, DosStatus::Ok(), {}});
        }
    }
    if (batch.size() == 1) {
        batch[0].status = DirectoryListing::Take(host, directory, times_, batch[0].listing);
    } else {
        // The threads only make the file system's calls; the dates are converted here,
        // through the one converter and its table.
        // A directory far larger than the ones before it must not make the batch hold
        // many times the cache's bound: once the entries taken reach it, the directories
        // not begun yet are left to their own searches.
        std::atomic<std::size_t> taken{0};
        // Their room is taken here, from the memory this thread reuses: memory a thread
        // took for itself would stay with that thread's own heap after it ended, and the
        // next batch's threads would take more again.
        for (Wanted& w : batch) w.raw.reserve(largestListing_ + largestListing_ / 4 + 16);
        ForEachPiece(batch.size(), 1, true, [&batch, &taken, this](std::size_t i) {
            Wanted& w = batch[i];
            if (i > 0 && taken.load(std::memory_order_relaxed) >= maxEntries_) return;
            w.status = DirectoryListing::StartTaking(w.host, w.dos, w.raw, w.listing);
            taken.fetch_add(w.raw.size(), std::memory_order_relaxed);
        });
        for (Wanted& w : batch) {
            if (w.listing != nullptr) w.listing->FinishTaking(w.raw, times_);
            std::vector<RawDirectoryEntry>().swap(w.raw);
        }
    }
    if (!batch[0].status.ok()) return batch[0].status;
    // The ones taken ahead count as used before the one asked for, the farthest ahead
    // longest ago, so that room is made from those needed last.
    for (std::size_t i = batch.size(); i-- > 0;) {
        Wanted& w = batch[i];
        // Not listed (no room left) or failed: its own search lists it, and reports.
        if (w.listing == nullptr) continue;
        ++listings_;
        largestListing_ = std::max(largestListing_, w.listing->size());
        Held& held = Hold(w.host, w.listing);
        if (i > 0 && byDosDirectory_.emplace(w.dos, Spelling{w.listing, w.host}).second)
            held.spellings.push_back(std::move(w.dos));
    }
    out = std::move(batch[0].listing);
    MakeRoom(out.get());
    return DosStatus::Ok();
}

void DirectorySearchCache::MakeRoom(const DirectoryListing* keep) {
    while (held_ > maxEntries_) {
        auto oldest = byLastUse_.begin();
        if (oldest != byLastUse_.end() &&
            byHostDirectory_.find(oldest->second)->second.listing.get() == keep)
            ++oldest;
        if (oldest == byLastUse_.end()) return;
        const auto dropped = byHostDirectory_.find(oldest->second);
        Held& held = dropped->second;
        if (lastListing_ == held.listing.get()) lastListing_ = nullptr;
        for (const std::string& spelling : held.spellings) byDosDirectory_.erase(spelling);
        held_ -= held.size;
        byLastUse_.erase(oldest);
        byHostDirectory_.erase(dropped);
    }
}

DosStatus DirectorySearchCache::FindFirst(std::string_view dosPattern, FoundFile& out,
                                          bool& found) {
    found = false;
    std::string_view directory, last;
    SplitDosName(dosPattern, directory, last);
    if (last.empty()) return DosStatus::Ok();
    // Something this process wrote since the last search: list again what it changed.
    if (const std::uint64_t changes = ChangesMadeAnywhere(); changes != changesSeen_) {
        if (DosStatus s = RefreshChanged(); !s.ok()) return s;
        changesSeen_ = changes;
    }
    if (lastListing_ == nullptr || directory != lastDirectory_) {
        DirectoryListing* listing = nullptr;
        if (DosStatus s = ListingFor(directory, listing); !s.ok()) return s;
        lastDirectory_.assign(directory);
        lastListing_ = listing;
    }
    return lastListing_->Find(last, out, found);
}

}  // namespace pellmere::platform
