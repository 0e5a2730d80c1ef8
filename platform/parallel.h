// SPDX-License-Identifier: MIT
// Independent pieces of one step spread over the processor's cores. The calling thread
// takes part, and the call returns only when every piece is done and every thread it
// started has ended: a step run this way begins and ends where a plain loop would, and
// nothing goes on in the background before or after it.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>

#include "platform/status.h"

namespace pellmere::platform {

// Runs `piece(i)` once for every i in [0, count). With `spread` set, up to UsableThreads()
// threads (the caller's among them) take the pieces from a shared counter, at least
// `minimumPerThread` pieces' worth of work for each thread started; the pieces may run in
// any order and at the same time, so each must touch only what is its own. Without
// `spread`, and whenever no further thread can be started, the calling thread runs the
// pieces itself in rising order. A ForEachPiece called from within a piece that runs
// beside others keeps to the thread it was called on.
//
// A piece tells its failure by its status, never by throwing. Once one has failed, no
// thread takes up more pieces: those it took already (a few at a time) it still runs, up
// to one of them that fails, and the rest are never begun. The result is the failure of
// the lowest-numbered piece that failed, and every piece below that one has run: the
// failure a plain loop that stops at the first one gives, however the pieces were spread.
DosStatus ForEachPiece(std::size_t count, std::size_t minimumPerThread, bool spread,
                       const std::function<DosStatus(std::size_t)>& piece);

// The same for pieces that cannot fail, or that keep their own outcome for the caller to
// take in its order afterwards.
template <typename Piece>
requires std::is_void_v<std::invoke_result_t<Piece&, std::size_t>>
void ForEachPiece(std::size_t count, std::size_t minimumPerThread, bool spread, Piece&& piece) {
    // Every piece succeeds, so the whole does.
    (void)ForEachPiece(count, minimumPerThread, spread, [&piece](std::size_t i) {
        piece(i);
        return DosStatus::Ok();
    });
}

// The threads ForEachPiece may use at most: the processors this process may run on,
// never more than 8 (beyond that the steps it serves gain nothing here), nor more than
// PELLMERE_THREADS when that holds a number from 1 on. At 1 no helper thread of any kind
// is started: the file system's early flushes are left to the flush before each rename.
unsigned UsableThreads();

}  // namespace pellmere::platform
