#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times swabdeck /F and /X on a 65535-line BBSFILES.DAT over 64 areas of 1000 files each,
# beside the cost of copying the files each pass rewrites (cp, then sync of the copies),
# and again with ten times the lines to show that the passes grow linearly.
#
# Usage: bench/file_list.sh [BUILD_DIR] [RUNS]   (run by hand; prints a table)
set -euo pipefail

build=${1:-build}
runs=${2:-5}
swabdeck=$(realpath "$build/bin/swabdeck")
maker=$(realpath "$build/bin/make_sample_board")
work=$(mktemp -d "${TMPDIR:-/tmp}/pellmere-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/timing.sh"

# Median of the arguments (nanoseconds), printed in milliseconds.
median_ms() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1e6 }'
}

# make_board DIR LINES: the file list and its download directories; the other files small.
make_board() {
    mkdir -p "$1"
    "$maker" "$1" --file-lines "$2" --file-areas 64 --files-per-area 1000 \
        --users 10 --registrations 10 --message-areas 1 --messages-per-area 10 >/dev/null
    cp "$1/BBSFILES.DAT" "$1/BBSFILES.ORIG"
}

# time_pass DIR SWITCH: median wall time of the pass, the list restored before each run.
time_pass() {
    local dir=$1 switch=$2 samples=() start
    for ((i = 0; i < runs; i++)); do
        cp "$dir/BBSFILES.ORIG" "$dir/BBSFILES.DAT"
        sync
        start=$(now)
        (cd "$dir" && "$swabdeck" "$switch" 2>/dev/null)
        samples+=($(($(now) - start)))
    done
    median_ms "${samples[@]}"
}

# time_copy DIR FILE...: median time to copy the files a pass rewrites and flush the copies.
time_copy() {
    local dir=$1 samples=() start copies
    shift
    for ((i = 0; i < runs; i++)); do
        cp "$dir/BBSFILES.ORIG" "$dir/BBSFILES.DAT"
        (cd "$dir" && "$swabdeck" /X 2>/dev/null)  # so every file to copy exists
        rm -f "$dir"/*.COPY
        sync
        copies=()
        start=$(now)
        for f in "$@"; do
            cp "$dir/$f" "$dir/$f.COPY"
            copies+=("$dir/$f.COPY")
        done
        sync "${copies[@]}"
        samples+=($(($(now) - start)))
    done
    median_ms "${samples[@]}"
}

# time_stat DIR: median time to stat every file of the download directories once, the
# least that any pass which reports the listed files' sizes and dates has to pay.
time_stat() {
    local samples=() start
    for ((i = 0; i < runs; i++)); do
        start=$(now)
        find "$1/files" -type f -printf '%s %T@\n' >/dev/null
        samples+=($(($(now) - start)))
    done
    median_ms "${samples[@]}"
}

printf 'building boards in %s ...\n' "$work"
make_board "$work/x1" 65535
make_board "$work/x10" 655350

printf '\n%-10s %-8s %10s %10s %8s %10s\n' lines switch pass_ms copy_ms ratio stat_ms
declare -A pass
for size in x1 x10; do
    dir="$work/$size"
    lines=$(wc -l <"$dir/BBSFILES.ORIG")
    f_ms=$(time_pass "$dir" /F)
    f_ref=$(time_copy "$dir" BBSFILES.DAT BBSFILES.IDX)
    x_ms=$(time_pass "$dir" /X)
    x_ref=$(time_copy "$dir" BBSFILES.IDX REGISTER.IDX)
    st=$(time_stat "$dir")
    pass[$size/F]=$f_ms
    pass[$size/X]=$x_ms
    printf '%-10s %-8s %10s %10s %8s %10s\n' "$lines" /F "$f_ms" "$f_ref" "$(ratio "$f_ms" "$f_ref")" "$st"
    printf '%-10s %-8s %10s %10s %8s %10s\n' "$lines" /X "$x_ms" "$x_ref" "$(ratio "$x_ms" "$x_ref")" "$st"
done

printf '\ngrowth for ten times the lines (linear: at most 11):\n'
for s in /F /X; do
    printf '  %s %.2f\n' "$s" "$(ratio "${pass[x10$s]}" "${pass[x1$s]}")"
done
