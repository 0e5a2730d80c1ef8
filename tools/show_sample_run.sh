#!/bin/sh
# Makes a fresh sample board, runs the maintenance passes and the door file writer on it,
# and shows the console and what changed on disk.
#   tools/show_sample_run.sh [BUILD_DIR] [BOARD_DIR]
set -eu
build=${1:-build}
board=${2:-sample-board}
bin=$(cd "$build/bin" && pwd)

rm -rf "$board"
"$bin/make_sample_board" "$board" --seed 7 --users 400
cd "$board"

# The board's data files: everything but the download directories and the memory image.
data_files() { find . -type f ! -path './files/*' ! -name '*.img' | sort; }
show_changes() {
    # Lines only in the old listing are changed or removed files, lines only in the new one
    # changed or new files.
    printf '%s\n' "$1" >../.before.$$
    printf '%s\n' "$2" >../.after.$$
    join -a1 -a2 -e '-' -o 0,1.2,2.2 ../.before.$$ ../.after.$$ 2>/dev/null |
        awk '$2 != $3 { if ($2 == "-") print "  new      " $1;
                        else if ($3 == "-") print "  removed  " $1;
                        else print "  changed  " $1 }'
    rm -f ../.before.$$ ../.after.$$
}
listing() { data_files | xargs -r ls -l | awk '{ printf "  %9s  %s\n", $5, $9 }'; }

echo "== The sample board in $board"
listing
echo "  and $(find files -type f | wc -l) files in the download directories under files/"
before=$(data_files | xargs -r cksum | awk '{ print $3, $2 "/" $1 }')

echo
echo "== swabdeck /A /U /M /F /Z   (the console is standard error)"
set +e
"$bin/swabdeck" /A /U /M /F /Z
code=$?
set -e
echo "exit code: $code"

after=$(data_files | xargs -r cksum | awk '{ print $3, $2 "/" $1 }')
echo
echo "== What changed on disk"
show_changes "$before" "$after"
echo
echo "== MAINTLOG.DAT (the users the purge deleted), first lines"
head -n 6 MAINTLOG.DAT | tr -d '\r'

if [ -x "$bin/dropgen" ] && [ -x "$bin/make_memory_image" ]; then
    echo
    echo "== dropgen: the door files for the first user, in all four formats"
    address=$("$bin/make_memory_image" board-memory.img --user-file USER.DAT --record 0 \
        --com 1 --baud 38400 --node 2 --minutes 45)
    export PELLMERE_MEMORY="$PWD/board-memory.img"
    for format in 0 1 2 3; do
        echo
        echo "-- dropgen $address $format -d"
        "$bin/dropgen" "$address" "$format" -d
    done
    for f in DOOR.SYS PCBOARD.SYS CHAIN.TXT; do
        echo
        echo "-- $f ($(wc -c <"$f" | tr -d ' ') bytes, mode $(stat -c %a "$f"))"
        if [ "$f" = PCBOARD.SYS ]; then od -A d -c "$f" | head -n 8; else tr -d '\r' <"$f"; fi
    done
fi
