#!/bin/sh
# SPDX-License-Identifier: MIT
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

# swabdeck's console: on a terminal it would clear the screen and take the board's colours,
# so it goes to a file here and is shown afterwards.
console=$(mktemp)
trap 'rm -f "$console" ../.before.$$ ../.after.$$' EXIT

# The board's data files: everything but the download directories and the door files.
data_files() { find . -type f ! -path './files/*' ! -path './nodes/*' | sort; }
show_changes() {
    # Lines only in the old listing are changed or removed files, lines only in the new one
    # changed or new files.
    printf '%s\n' "$1" >../.before.$$
    printf '%s\n' "$2" >../.after.$$
    join -a1 -a2 -e '-' -o 0,1.2,2.2 ../.before.$$ ../.after.$$ 2>/dev/null |
        awk '$2 != $3 { if ($2 == "-") print "  new      " $1;
                        else if ($3 == "-") print "  removed  " $1;
                        else print "  changed  " $1 }'
}
listing() { data_files | xargs -r ls -l | awk '{ printf "  %9s  %s\n", $5, $9 }'; }

echo "== The sample board in $board"
listing
echo "  and $(find files -type f | wc -l) files in the download directories under files/"
before=$(data_files | xargs -r cksum | awk '{ print $3, $2 "/" $1 }')

echo
echo "== swabdeck /A /U /M /F /Z"
echo "   (its console is standard error; here it went to a file, shown below)"
set +e
"$bin/swabdeck" /A /U /M /F /Z 2>"$console"
code=$?
set -e
sed 's/^/  | /' "$console"
echo "exit code: $code"

after=$(data_files | xargs -r cksum | awk '{ print $3, $2 "/" $1 }')
echo
echo "== What changed on disk"
show_changes "$before" "$after"
echo
echo "== MAINTLOG.DAT (the users the purge deleted), first lines"
echo "   Each line: name ; date of the last call (month/day/year, the year counted from"
echo "   1900) #uploads/downloads K upload KB/download KB, then two more of the user's"
echo "   counters after E and R."
head -n 6 MAINTLOG.DAT | tr -d '\r' | sed 's/^/  | /'

echo
echo "== dropgen: the door files for the first user, each format in its own node directory"
image="$PWD/board-memory.img"
address=$("$bin/make_memory_image" "$image" --user-file USER.DAT --record 0 \
    --com 1 --baud 38400 --node 2 --minutes 45)
echo "   make_memory_image wrote the board's memory for that call to board-memory.img;"
echo "   dropgen reads the door record at $address there (PELLMERE_MEMORY)."
export PELLMERE_MEMORY="$image"
for format in 0 1 2 3; do
    node="nodes/format$format"
    mkdir -p "$node"
    echo
    echo "-- cd $node && dropgen $address $format -d"
    (cd "$node" && "$bin/dropgen" "$address" "$format" -d) | sed '/^$/d; s/^/  | /'
    for f in "$node"/*; do
        echo "   $f: $(wc -c <"$f" | tr -d ' ') bytes, mode $(stat -c %a "$f")"
        if [ "${f##*/}" = PCBOARD.SYS ]; then
            # A binary record: shown as characters, with octal for the other bytes.
            od -A d -c "$f" | sed 's/^/  | /'
        else
            tr -d '\r' <"$f" | sed 's/^/  | /'
        fi
    done
done
