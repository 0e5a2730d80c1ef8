// SPDX-License-Identifier: MIT
// The dry run's guard: the clock that records the run's timestamp, the file system over the
// overlay that hands the inputs to their tees, and the choice of side a read goes to.
// Only the dry run's own files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "maint/board/timestamp.h"
#include "maint/check/tees.h"
#include "platform/clock.h"
#include "platform/vfs.h"
#include "platform/vfs_overlay.h"
#include "platform/vfs_proxy.h"

namespace pellmere::maint::dry_run {

// Passes the clock through and keeps its first reading: the run's timestamp.
class RecordingClock final : public platform::Clock {
  public:
    explicit RecordingClock(platform::Clock& inner) : inner_(inner) {}
    platform::DosDate Date() override {
        const platform::DosDate d = inner_.Date();
        if (!date_) date_ = d;
        return d;
    }
    platform::DosTime Time() override {
        const platform::DosTime t = inner_.Time();
        if (!time_) time_ = t;
        return t;
    }
    std::optional<platform::DosDate> date_;
    std::optional<platform::DosTime> time_;

  private:
    platform::Clock& inner_;
};

// The run's date, made as the run made it from the clock's first reading.
Timestamp RunDateOf(const RecordingClock& clock);

// The overlay as the run's file system, handing the bytes of the inputs the figures need to
// their tees as the passes read them, so that each input is read once, by its pass.
class DryRunFileSystem final : public platform::FileSystemProxy {
  public:
    // Gives the tee for a file the run opens for reading for the first time, or nullptr.
    using TeeFor = std::function<Tee*(const std::string& path)>;

    DryRunFileSystem(platform::FileSystem& inner, TeeFor teeFor)
        : FileSystemProxy(inner), inner_(inner), teeFor_(std::move(teeFor)) {}

    int Open(const std::string& path, platform::RawOpen how, int& handle) override;
    // The passes open a judged name without following a link at its end: so does the run
    // this one stands for.
    int OpenNoFollow(const std::string& path, platform::RawOpen how, int& handle) override;

    int Read(int h, void* b, std::size_t n, std::size_t& got) override;
    int Seek(int h, std::uint64_t offset) override;
    int SeekEnd(int h, std::uint64_t& offset) override;
    int Close(int h) override;

  private:
    int OpenThrough(const std::string& path, platform::RawOpen how, int& handle, bool noFollow);

    struct Followed {
        Tee* tee = nullptr;
        std::uint64_t position = 0;  // of the handle
        std::uint64_t consumed = 0;  // bytes handed to the tee
        bool lost = false;
    };

    platform::FileSystem& inner_;
    TeeFor teeFor_;
    std::set<std::string> opened_;
    std::map<int, Followed> followed_;
};

// Which side a read goes to: the board as it is, or the overlay holding the run's result.
class Sides {
  public:
    explicit Sides(platform::ScopedOverlay& scoped) : scoped_(scoped) {}
    void Board() { platform::SetFileSystem(&scoped_.base()); }
    void Overlay() { platform::SetFileSystem(&scoped_.overlay()); }

  private:
    platform::ScopedOverlay& scoped_;
};

}  // namespace pellmere::maint::dry_run
