#!/bin/bash
# SPDX-License-Identifier: MIT
# A whole nightly run, swabdeck /A /U /M /F /X, on the large board, each run on a fresh copy
# of the board; with a second build directory, the same for that build, and the ratio.
# Run by hand:  bench/whole_run.sh BUILD_DIR [OTHER_BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
other=${2:-}
[[ -n "$other" ]] && other=$(cd "$other" && pwd)
runs=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/timing.sh"

"$build/bin/make_sample_board" "$work/board" --preset large >/dev/null
echo "board: $(du -sb "$work/board" | cut -f1) bytes"

# Median wall time in ms of the whole run with the swabdeck of build $1.
time_build() {
    local samples=() start
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/run" && cp -a "$work/board" "$work/run" && sync
        start=$(now)
        (cd "$work/run" && TZ=UTC "$1/bin/swabdeck" /A /U /M /F /X 2>/dev/null)
        samples+=($((($(now) - start) / 1000000)))
    done
    printf '%s\n' "${samples[@]}" | median
}

mine=$(time_build "$build")
echo "$build: ${mine} ms (median of $runs)"
if [[ -n "$other" ]]; then
    theirs=$(time_build "$other")
    echo "$other: ${theirs} ms (median of $runs)"
    echo "ratio: $(ratio "$mine" "$theirs")"
fi
