#!/bin/bash
# SPDX-License-Identifier: MIT
# The user purge against the least a crash-safe rewrite of USER.DAT costs: copying the file
# with cp and flushing the copy to disk. Run by hand:  bench/user_purge.sh [BUILD_DIR] [USERS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
users=${2:-65535}
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/make_sample_board" "$work/board" --users "$users" --message-areas 0 \
    --registrations 0 --file-lines 0 --file-areas 0
echo "USER.DAT: $(stat -c %s "$work/board/USER.DAT") bytes ($users records)"

source "$(dirname "$0")/timing.sh"

reference=() purge=() peak=()
for ((i = 0; i < runs; i++)); do
    rm -rf "$work/run" && cp -r "$work/board" "$work/run" && sync

    start=$(now)
    cp "$work/run/USER.DAT" "$work/run/USER.CPY" && sync "$work/run/USER.CPY"
    reference+=($(( ($(now) - start) / 1000 )))
    rm "$work/run/USER.CPY"

    start=$(now)
    (cd "$work/run" && /usr/bin/time -f "%M" -o "$work/peak" "$build/bin/swabdeck" /U 2>/dev/null)
    purge+=($(( ($(now) - start) / 1000 )))
    peak+=($(cat "$work/peak"))
done

ref=$(printf '%s\n' "${reference[@]}" | median)
run=$(printf '%s\n' "${purge[@]}" | median)
mem=$(printf '%s\n' "${peak[@]}" | median)
echo "reference (cp + sync of the copy): ${ref} us (median of $runs)"
echo "swabdeck /U:                       ${run} us (median of $runs), peak memory ${mem} KB"
echo "ratio: $(ratio "$run" "$ref")"
