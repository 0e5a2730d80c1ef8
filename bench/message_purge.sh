#!/bin/bash
# SPDX-License-Identifier: MIT
# swabdeck /M on the large board (64 areas of 5120 messages, 65535 users) against the
# least a crash-safe rewrite of the message files costs: copying them with cp and
# flushing the copies to disk. Each run works on a fresh copy of the board.
# Run by hand:  bench/message_purge.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
runs=${2:-3}
if [[ ! -x "$build/bin/swabdeck" || ! -x "$build/bin/make_sample_board" ]]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target swabdeck make_sample_board >/dev/null
fi
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/make_sample_board" "$work/board" --preset large
files=$(ls "$work/board/MSGS" | wc -l)
bytes=$(du -sb "$work/board/MSGS" | cut -f1)
echo "message files: $files, $bytes bytes; USER.DAT $(stat -c %s "$work/board/USER.DAT") bytes"

source "$(dirname "$0")/timing.sh"

reference=() purge=() peak=()
for ((i = 0; i < runs; i++)); do
    rm -rf "$work/run" "$work/copy" && cp -r "$work/board" "$work/run" && mkdir "$work/copy" && sync

    start=$(now)
    cp "$work/run/MSGS/"* "$work/copy/" && sync "$work/copy/"*
    reference+=($(( ($(now) - start) / 1000000 )))
    rm -rf "$work/copy"
    sync

    start=$(now)
    (cd "$work/run" && /usr/bin/time -f "%M" -o "$work/peak" "$build/bin/swabdeck" /M 2>/dev/null)
    purge+=($(( ($(now) - start) / 1000000 )))
    peak+=($(cat "$work/peak"))
    echo "run $((i + 1)): reference ${reference[-1]} ms, swabdeck /M ${purge[-1]} ms, peak ${peak[-1]} KB"
done

ref=$(printf '%s\n' "${reference[@]}" | median)
run=$(printf '%s\n' "${purge[@]}" | median)
mem=$(printf '%s\n' "${peak[@]}" | median)
echo "reference (cp + sync of the copies): ${ref} ms (median of $runs)"
echo "swabdeck /M:                         ${run} ms (median of $runs), peak memory ${mem} KB"
echo "ratio: $(ratio "$run" "$ref")"
