#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every pass of swabdeck (/M, /U, /A, /F, /X) on the large board against the least a
# program that must not lose data spends on the same files: each file the pass rewrites
# copied to a temporary name beside it, flushed, renamed over the old file, and its
# directory flushed (bench/safe_copy.c). For /F and /X the reference also takes the size
# and date of every download file. Passes and references alternate in one loop, each
# pass on a fresh copy of the board; medians, the ratio and the peak resident memory
# (from /usr/bin/time) are printed.
#
# Usage (by hand, not in CI):
#   bench/passes.sh [--build DIR] [--runs N] [--small-runs N] [--scale "F [F2]"]
#                   [--swabdeck BINARY] [--passes "/M /U ..."]
#   --runs        runs of /M and /X (default 5)
#   --small-runs  runs of /U, /A and /F, which vary more between runs (default 11)
#   --scale       board size as a factor of the large preset; with two factors (e.g.
#                 "1 10") both boards are measured and the growth of each pass printed
#                 (linear: at most 10.5 for ten times the board). USER.DAT holds at most
#                 65535 users, so /U does not grow beyond factor 1.
#   --passes      the passes to measure (default all five)
# Needs /usr/bin/time (apt-get install -y time) and a C compiler for the reference.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
runs=5
small_runs=11
scales=1
swabdeck=
passes="/M /U /A /F /X"
while (($#)); do
    case $1 in
        --build) build=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --small-runs) small_runs=$2; shift 2 ;;
        --scale) scales=$2; shift 2 ;;
        --swabdeck) swabdeck=$2; shift 2 ;;
        --passes) passes=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time: apt-get install -y time" >&2; exit 2; }

if [[ ! -x "$build/bin/swabdeck" || ! -x "$build/bin/make_sample_board" ]]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target swabdeck make_sample_board >/dev/null
fi
build=$(cd "$build" && pwd)
swabdeck=$(realpath "${swabdeck:-$build/bin/swabdeck}")
maker=$build/bin/make_sample_board
work=$(mktemp -d "${TMPDIR:-/tmp}/pellmere-passes.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/safe_copy" "$here/bench/safe_copy.c"

source "$here/bench/timing.sh"

# make_board DIR FACTOR: the large preset, every count multiplied by FACTOR.
make_board() {
    local f=$2
    scaled() { awk -v n="$1" -v f="$f" -v cap="${2:-0}" \
        'BEGIN { v = int(n * f + 0.5); if (v < 1) v = 1; if (cap && v > cap) v = cap; print v }'; }
    "$maker" "$1" --users "$(scaled 65535 65535)" --message-areas 64 \
        --messages-per-area "$(scaled 5120)" --max-text 10240 \
        --registrations "$(scaled 65535)" --file-lines "$(scaled 65535)" --file-areas 64 \
        --files-per-area "$(scaled 1000)" >/dev/null
}

# What each pass rewrites (the reference copies these), relative to the board.
rewritten() {
    case $1 in
        /M) echo USER.DAT SETUP.DAT; (cd "$run" && ls -d MSGS/*) ;;
        /U) echo USER.DAT SETUP.DAT ;;
        /A) echo REGISTER.DAT REGISTER.IDX SETUP.DAT ;;
        /F) echo BBSFILES.DAT BBSFILES.IDX SETUP.DAT ;;
        /X) echo REGISTER.IDX BBSFILES.IDX SETUP.DAT ;;
    esac
}

# Puts back the board's files that a pass may change (the download files never change).
restore() {
    local switch=$1
    find "$run" -maxdepth 1 -type f -delete
    cp -p "$board"/*.* "$run/"
    if [[ $switch == /M || $switch == /X ]]; then
        rm -rf "$run/MSGS" && cp -rp "$board/MSGS" "$run/MSGS"
    fi
    sync
}

# timed OUT_VAR PEAK_VAR COMMAND...: wall time in milliseconds and peak memory in KB.
timed() {
    local -n ms_out=$1 kb_out=$2
    shift 2
    local start end
    start=$(now)
    (cd "$run" && /usr/bin/time -f %M -o "$work/peak" "$@" 2>/dev/null)
    end=$(now)
    ms_out=$(awk -v d=$((end - start)) 'BEGIN { printf "%.1f", d / 1e6 }')
    kb_out=$(cat "$work/peak")
}

declare -A result
measure_scale() {
    local factor=$1
    board=$work/board-$factor
    run=$work/run-$factor
    printf 'building the board at %s x the large preset ...\n' "$factor"
    make_board "$board" "$factor"
    mkdir -p "$run"
    cp -rp "$board/." "$run/"
    (cd "$run" && "$swabdeck" /X 2>/dev/null)  # every index the references copy exists
    rm -rf "$board" && cp -rp "$run" "$board"
    printf '  messages %s, USER.DAT %s bytes, BBSFILES.DAT %s lines, download files %s\n' \
        "$(du -sh "$board/MSGS" | cut -f1)" "$(stat -c %s "$board/USER.DAT")" \
        "$(wc -l <"$board/BBSFILES.DAT")" "$(find "$board/files" -type f | wc -l)"

    local -A pass_ms ref_ms peak
    local rounds=$((runs > small_runs ? runs : small_runs)) i sw ms kb files
    for ((i = 1; i <= rounds; i++)); do
        for sw in $passes; do
            if [[ $sw == /M || $sw == /X ]] && ((i > runs)); then continue; fi
            restore "$sw"
            timed ms kb "$swabdeck" "$sw"
            pass_ms[$sw]+="$ms "
            peak[$sw]+="$kb "
            # The reference, too, copies the files as the fresh board has them, not as
            # the pass left them (a purge leaves a smaller USER.DAT).
            restore "$sw"
            files=$(rewritten "$sw")
            local stat=()
            [[ $sw == /F || $sw == /X ]] && stat=(--stat files)
            # shellcheck disable=SC2086
            timed ms kb "$work/safe_copy" "${stat[@]}" $files
            ref_ms[$sw]+="$ms "
        done
        printf '  round %d done\n' "$i"
    done

    printf '\nscale %s, %s cores\n' "$factor" "$(nproc)"
    printf '%-4s %5s %12s %14s %7s %12s\n' pass runs pass_ms reference_ms ratio peak_KB
    for sw in $passes; do
        local p r m n
        p=$(printf '%s\n' ${pass_ms[$sw]} | median)
        r=$(printf '%s\n' ${ref_ms[$sw]} | median)
        m=$(printf '%s\n' ${peak[$sw]} | sort -n | tail -1)
        n=$(printf '%s\n' ${pass_ms[$sw]} | wc -l)
        result[$factor$sw]=$p
        printf '%-4s %5s %12s %14s %7s %12s\n' "$sw" "$n" "$p" "$r" "$(ratio "$p" "$r")" "$m"
    done
    printf '(reference: safe copy of what the pass rewrites, SETUP.DAT included;\n'
    printf ' /F and /X: plus a stat of every download file)\n\n'
    rm -rf "$board" "$run"
}

for factor in $scales; do measure_scale "$factor"; done

read -r -a factors <<<"$scales"
if ((${#factors[@]} == 2)); then
    grow=$(awk -v a="${factors[0]}" -v b="${factors[1]}" 'BEGIN { printf "%g", b / a }')
    printf 'growth from scale %s to %s (%s x the board; linear: at most %s):\n' \
        "${factors[0]}" "${factors[1]}" "$grow" "$(awk -v g="$grow" 'BEGIN { printf "%g", g * 1.05 }')"
    for sw in $passes; do
        printf '  %s %s\n' "$sw" "$(ratio "${result[${factors[1]}$sw]}" "${result[${factors[0]}$sw]}")"
    done
fi
