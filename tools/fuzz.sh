#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds one fuzz target with libFuzzer and runs it: tools/fuzz.sh TARGET SECONDS, where
# TARGET is a file tests/fuzz/fuzz_TARGET.cpp (with or without its fuzz_ prefix). The run
# starts from the target's corpus (tests/fuzz/corpus/fuzz_TARGET/); afterwards the inputs
# that reach code the corpus did not are merged into it, and every input that crashed,
# leaked, hung or broke a check is copied there as crash-*, leak-*, timeout-* or oom-* (minimised
# where libFuzzer can), so that every build replays it from then on. Exit code 1 when the
# run found something.
#   FUZZ_BUILD_DIR  build directory (default build-fuzz; configured with -DPELLMERE_FUZZ=ON)
#   FUZZ_JOBS       parallel fuzzing processes (default 1)
set -eu
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
    echo "usage: tools/fuzz.sh TARGET SECONDS" >&2
    exit 2
fi
target=fuzz_${1#fuzz_}
seconds=$2
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-1}
corpus=tests/fuzz/corpus/$target
[ -f "tests/fuzz/$target.cpp" ] || { echo "no target tests/fuzz/$target.cpp" >&2; exit 2; }

. tools/packages.sh
pellmere_install_missing
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DPELLMERE_FUZZ=ON -DPELLMERE_WERROR=ON >/dev/null
fi
cmake --build "$build" --target "$target" --parallel 4 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/new" "$work/found" "$corpus"
fuzzer=$build/bin/$target

# New inputs go to $work/new; the kept corpus is only read.
parallel=""
[ "$jobs" -le 1 ] || parallel="-jobs=$jobs -workers=$jobs"
set +e
(cd "$work" && "$OLDPWD/$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -max_len=32768 -print_final_stats=1 $parallel -artifact_prefix="$work/found/" \
    "$work/new" "$OLDPWD/$corpus") >"$work/log" 2>&1
status=$?
set -e
cat "$work"/fuzz-*.log >>"$work/log" 2>/dev/null || true
grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE|^==[0-9]+==|SUMMARY|check failed' \
    "$work/log" || true
echo "executions: $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" |
    awk '{s += $1} END {print s + 0}')"

# What broke, minimised and kept beside the seeds.
found=0
for artifact in "$work"/found/*; do
    [ -e "$artifact" ] || continue
    found=1
    kind=$(basename "$artifact" | sed 's/-[0-9a-f]*$//')  # crash, leak, timeout, oom, ...
    small=$artifact.min
    # In the scratch directory: the minimiser leaves files of its own where it runs.
    if ! (cd "$work" && "$OLDPWD/$fuzzer" -minimize_crash=1 -max_total_time=60 \
        -exact_artifact_path="$small" "$artifact") >/dev/null 2>&1 || [ ! -s "$small" ]; then
        small=$artifact
    fi
    name=$kind-$(sha1sum "$small" | cut -c1-16)
    cp "$small" "$corpus/$name"
    echo "found: $corpus/$name"
done

# Inputs that reach new code, added to the corpus.
before=$(ls "$corpus" | wc -l)
"$fuzzer" -merge=1 -max_len=32768 -timeout=20 "$corpus" "$work/new" >"$work/merge.log" 2>&1 || {
    cat "$work/merge.log" >&2
    exit 1
}
echo "corpus: $before -> $(ls "$corpus" | wc -l) inputs"
[ "$found" -eq 0 ] && [ "$status" -eq 0 ] || exit 1
