#!/bin/bash
# SPDX-License-Identifier: MIT
# The registration clean-up (/A) against the least a crash-safe rewrite of its files costs:
# copying REGISTER.DAT and REGISTER.IDX with cp and flushing the copies to disk. Measured
# at the given size and at ten times that size, to show that the pass grows linearly.
# Run by hand:  bench/registration.sh [BUILD_DIR] [RECORDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
records=${2:-65535}
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/timing.sh"

# Prints "reference_us pass_us peak_kb" for a board of $1 records.
measure() {
    local n=$1
    rm -rf "$work/board"
    "$build/bin/make_sample_board" "$work/board" --registrations "$n" --users 200 \
        --message-areas 0 --file-lines 0 --file-areas 0 >/dev/null
    echo "REGISTER.DAT: $(stat -c %s "$work/board/REGISTER.DAT") bytes ($n records)" >>"$work/sizes"
    local reference=() pass=() peak=()
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/run" && cp -r "$work/board" "$work/run" && sync

        local start=$(now)
        cp "$work/run/REGISTER.DAT" "$work/run/REGISTER.CPY"
        cp "$work/run/REGISTER.IDX" "$work/run/REGISTER.ICP"
        sync "$work/run/REGISTER.CPY" "$work/run/REGISTER.ICP"
        reference+=($(( ($(now) - start) / 1000 )))
        rm "$work/run/REGISTER.CPY" "$work/run/REGISTER.ICP"

        start=$(now)
        (cd "$work/run" && /usr/bin/time -f "%M" -o "$work/peak" "$build/bin/swabdeck" /A 2>/dev/null)
        pass+=($(( ($(now) - start) / 1000 )))
        peak+=($(cat "$work/peak"))
    done
    echo "$(printf '%s\n' "${reference[@]}" | median)" \
         "$(printf '%s\n' "${pass[@]}" | median)" \
         "$(printf '%s\n' "${peak[@]}" | median)"
}

read -r ref1 run1 mem1 < <(measure "$records")
read -r ref10 run10 mem10 < <(measure $((records * 10)))

cat "$work/sizes"
echo "records    reference (cp + sync)   swabdeck /A   ratio   peak memory"
awk -v n="$records" -v r="$ref1" -v p="$run1" -v m="$mem1" \
    'BEGIN { printf "%-10d %18d us %10d us %7.2f %10d KB\n", n, r, p, p / r, m }'
awk -v n="$((records * 10))" -v r="$ref10" -v p="$run10" -v m="$mem10" \
    'BEGIN { printf "%-10d %18d us %10d us %7.2f %10d KB\n", n, r, p, p / r, m }'
awk -v a="$run1" -v b="$run10" 'BEGIN { printf "ten times the records: %.2f times the time\n", b / a }'
