// SPDX-License-Identifier: MIT
// The dry run's guard: replaying the run's timestamp, and following what the passes read.
#include "maint/check/dry_run_guard.h"

namespace pellmere::maint::dry_run {

namespace {

// Hands back one reading, so that TakeTimestamp makes the run's stamp again.
class ReplayClock final : public platform::Clock {
  public:
    ReplayClock(platform::DosDate d, platform::DosTime t) : date_(d), time_(t) {}
    platform::DosDate Date() override { return date_; }
    platform::DosTime Time() override { return time_; }

  private:
    platform::DosDate date_;
    platform::DosTime time_;
};

}  // namespace

Timestamp RunDateOf(const RecordingClock& clock) {
    Timestamp runDate;
    platform::Clock& current = platform::CurrentClock();
    ReplayClock replay(clock.date_.value_or(platform::DosDate{}),
                       clock.time_.value_or(platform::DosTime{}));
    // The clock is shared by the whole program and `replay` lives only in this call, so the
    // current one must be back in place before returning.
    platform::SetClock(&replay);
    TakeTimestamp(runDate);
    platform::SetClock(&current);
    return runDate;
}

int DryRunFileSystem::Open(const std::string& path, platform::RawOpen how, int& handle) {
    return OpenThrough(path, how, handle, false);
}
int DryRunFileSystem::OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) {
    return OpenThrough(path, how, handle, true);
}

int DryRunFileSystem::Read(int h, void* b, std::size_t n, std::size_t& got) {
    if (int error = inner_.Read(h, b, n, got)) return error;
    auto f = followed_.find(h);
    if (f == followed_.end()) return 0;
    Followed& w = f->second;
    // Bytes read again are not handed on twice; a read past a gap loses the thread.
    if (w.position > w.consumed) w.lost = true;
    if (!w.lost && w.position + got > w.consumed) {
        // Skips what the tee already has. With 100 bytes consumed, a read of 80 from position 60
        // skips 40, hands on 40 and brings consumed to 140.
        const std::size_t skip = static_cast<std::size_t>(w.consumed - w.position);
        w.tee->Bytes(static_cast<const std::uint8_t*>(b) + skip, got - skip);
        w.consumed = w.position + got;
    }
    w.position += got;
    return 0;
}
// Moving hands nothing to the tee, and a gap is judged only at the next read, so going to the end
// and back again does no harm.
int DryRunFileSystem::Seek(int h, std::uint64_t offset) {
    if (auto f = followed_.find(h); f != followed_.end()) f->second.position = offset;
    return inner_.Seek(h, offset);
}
int DryRunFileSystem::SeekEnd(int h, std::uint64_t& offset) {
    const int error = inner_.SeekEnd(h, offset);
    if (auto f = followed_.find(h); f != followed_.end() && error == 0) f->second.position = offset;
    return error;
}
int DryRunFileSystem::Close(int h) {
    if (auto f = followed_.find(h); f != followed_.end()) {
        platform::RawStat st;
        // Copied because the erase destroys the entry, which must go so that a later file given
        // the same handle number is not taken for this one.
        const Followed w = f->second;
        followed_.erase(f);
        // The size is asked while the handle is still open. A tee that saw less than the whole
        // file stays incomplete, and the dry run then gives no figures.
        if (!w.lost && inner_.StatHandle(h, st) == 0 && w.consumed == st.size) {
            w.tee->End();
            w.tee->complete = true;
        }
    }
    return inner_.Close(h);
}

int DryRunFileSystem::OpenThrough(const std::string& path, platform::RawOpen how, int& handle,
                                  bool noFollow) {
    if (int error =
            noFollow ? inner_.OpenNoFollow(path, how, handle) : inner_.Open(path, how, handle))
        return error;
    // Only the first successful open for reading is followed, so a file that is read again is not
    // counted twice. Failed opens returned above, and opens of another kind do not use up that
    // first time.
    if (how == platform::RawOpen::kRead && opened_.insert(path).second) {
        if (Tee* tee = teeFor_(path)) followed_[handle] = Followed{tee};
    }
    return 0;
}

}  // namespace pellmere::maint::dry_run
