#!/bin/bash
# --check and --dry-run against the real run of every pass, on the large generated board.
# Each is timed on a fresh copy of the board. Run by hand:  bench/look.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/make_sample_board" "$work/board" --preset large
echo "board: $(du -sh "$work/board" | cut -f1)"

source "$(dirname "$0")/timing.sh"

# Times one command in a fresh copy of the board; prints microseconds and peak KB.
timed() {
    rm -rf "$work/run" && cp -a "$work/board" "$work/run" && sync
    local start
    start=$(now)
    (cd "$work/run" && /usr/bin/time -f "%M" -o "$work/peak" "$build/bin/swabdeck" "$@" \
        >/dev/null 2>&1) || [ $? -eq 2 ]  # the check ends with 2 when it finds problems
    echo "$(( ($(now) - start) / 1000 )) $(tail -1 "$work/peak")"
}

real=() check=() dry=() realmem=() checkmem=() drymem=()
for ((i = 0; i < runs; i++)); do
    read -r t m < <(timed /A /U /M /F /X); real+=("$t"); realmem+=("$m")
    read -r t m < <(timed --check); check+=("$t"); checkmem+=("$m")
    read -r t m < <(timed --dry-run --json /A /U /M /F /X); dry+=("$t"); drymem+=("$m")
done

r=$(printf '%s\n' "${real[@]}" | median)
c=$(printf '%s\n' "${check[@]}" | median)
d=$(printf '%s\n' "${dry[@]}" | median)
echo "real run /A /U /M /F /X:  ${r} us, peak $(printf '%s\n' "${realmem[@]}" | median) KB"
echo "--check:                  ${c} us, peak $(printf '%s\n' "${checkmem[@]}" | median) KB"
echo "--dry-run (all passes):   ${d} us, peak $(printf '%s\n' "${drymem[@]}" | median) KB"
echo "check / real: $(ratio "$c" "$r")   dry run / real: $(ratio "$d" "$r")   (median of $runs)"
