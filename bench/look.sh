#!/bin/bash
# SPDX-License-Identifier: MIT
# --check and --dry-run side by side with reading the board once, on the large generated
# board with a warm cache. Run by hand:  bench/look.sh [BUILD_DIR] [RUNS]
# The yardsticks: cat of every file under the board directory (the data files and the
# download files the file list names), and cat of the data files alone. None of them
# writes on the board, so all run on one copy; each command runs once to warm the cache
# for it, then RUNS times in a row (reading 60,000 download files changes what the cache
# holds for the next command, so the commands are not interleaved).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/make_sample_board" "$work/board" --preset large >/dev/null
# The board as a night's maintenance leaves it: what --check then reads is a clean board.
(cd "$work/board" && "$build/bin/swabdeck" /A /U /M /F /X >/dev/null 2>&1)
sync
echo "board: $(du -sh "$work/board" | cut -f1), $(find "$work/board" -type f | wc -l) files;" \
    "processors: $(nproc)"

source "$(dirname "$0")/timing.sh"

# Times one command in the board; prints microseconds and peak KB. The check ends with 2
# when it finds damage, which is no failure of the benchmark.
timed() {
    local start code=0
    sync  # the dry run's scratch writes of the run before must not slow this one down
    start=$(now)
    (cd "$work/board" && /usr/bin/time -f "%M" -o "$work/peak" "$@" >/dev/null 2>&1) || code=$?
    [ "$code" -eq 0 ] || [ "$code" -eq 2 ] || { echo "failed ($code): $*" >&2; exit 1; }
    echo "$(( ($(now) - start) / 1000 )) $(tail -1 "$work/peak")"
}

everything=(sh -c 'find . -type f -print0 | xargs -0 cat >/dev/null')
data=(sh -c 'cat SETUP.DAT USER.DAT REGISTER.* BBSFILES.* MSGS/* >/dev/null')

# Runs a command once unmeasured, then RUNS times; sets the arrays named by $1 and $2.
series() {
    local -n times=$1 peaks=$2
    shift 2
    timed "$@" >/dev/null
    times=() peaks=()
    for ((i = 0; i < runs; i++)); do
        read -r t m < <(timed "$@"); times+=("$t"); peaks+=("$m")
    done
}
series all allmem "${everything[@]}"
series dat datmem "${data[@]}"
series check checkmem "$build/bin/swabdeck" --check --json
series dry drymem "$build/bin/swabdeck" --dry-run --json /A /U /M /F /X

a=$(printf '%s\n' "${all[@]}" | median)
d=$(printf '%s\n' "${dat[@]}" | median)
c=$(printf '%s\n' "${check[@]}" | median)
r=$(printf '%s\n' "${dry[@]}" | median)
echo "cat, every file of the board:  ${a} us"
echo "cat, the data files alone:     ${d} us"
echo "--check --json:                ${c} us, peak $(printf '%s\n' "${checkmem[@]}" | median) KB"
echo "--dry-run --json /A/U/M/F/X:   ${r} us, peak $(printf '%s\n' "${drymem[@]}" | median) KB"
echo "against every file: check $(ratio "$c" "$a"), dry run $(ratio "$r" "$a");" \
    "against the data files: check $(ratio "$c" "$d"), dry run $(ratio "$r" "$d")" \
    "(medians of $runs)"
