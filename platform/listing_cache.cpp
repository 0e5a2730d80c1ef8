// The cache of directory listings behind a run's searches: look-up by DOS and host
// directory, refresh after this process's own changes, the listings taken ahead side by
// side, and the room made from the least recently used.
#include "platform/listing_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/dirsearch.h"
#include "platform/dos_names.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/vfs.h"

namespace pellmere::platform {

DosStatus DirectorySearchCache::RefreshChanged() {
    for (auto& [host, listing] : byHostDirectory_)
        if (listing->OutOfDate())
            if (DosStatus s = listing->Refresh(times_); !s.ok()) return s;
    return DosStatus::Ok();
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
                listing = same->second;
            } else {
                if (DosStatus s = TakeWithOthersAhead(directory, host, listing); !s.ok()) return s;
            }
        } else {
            if (DosStatus s = DirectoryListing::Take(std::string(), directory, times_, listing);
                !s.ok())
                return s;
            ++listings_;
        }
        known = byDosDirectory_.emplace(std::string(directory), std::move(listing)).first;
    }
    out = known->second.get();
    out->MarkUsed(++useCounter_);
    return DosStatus::Ok();
}

void DirectorySearchCache::ExpectDirectories(std::vector<std::string> dosDirectories) {
    expected_ = std::move(dosDirectories);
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
    auto next = std::find(expected_.begin(), expected_.end(), directory);
    if (spread && next != expected_.end()) {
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
        w.listing->MarkUsed(++useCounter_);
        byHostDirectory_.emplace(w.host, w.listing);
        if (i > 0) byDosDirectory_.emplace(std::move(w.dos), w.listing);
    }
    out = std::move(batch[0].listing);
    MakeRoom(out.get());
    return DosStatus::Ok();
}

void DirectorySearchCache::MakeRoom(const DirectoryListing* keep) {
    for (;;) {
        std::size_t held = 0;
        auto oldest = byHostDirectory_.end();
        for (auto it = byHostDirectory_.begin(); it != byHostDirectory_.end(); ++it) {
            held += it->second->size();
            if (it->second.get() != keep && (oldest == byHostDirectory_.end() ||
                                             it->second->lastUse() < oldest->second->lastUse()))
                oldest = it;
        }
        if (held <= maxEntries_ || oldest == byHostDirectory_.end()) return;
        const DirectoryListing* dropped = oldest->second.get();
        if (lastListing_ == dropped) lastListing_ = nullptr;
        std::erase_if(byDosDirectory_,
                      [dropped](const auto& spelling) { return spelling.second.get() == dropped; });
        byHostDirectory_.erase(oldest);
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
