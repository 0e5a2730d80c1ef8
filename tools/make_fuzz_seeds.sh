#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the seed inputs of every fuzz target into tests/fuzz/corpus/<target>/, made from
# a small sample board: tools/make_fuzz_seeds.sh [BUILD_DIR]. An input is four control
# bytes, then the files' images separated by the line "=====" (tests/fuzz/harness.h).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
corpus=tests/fuzz/corpus
board=$(mktemp -d)
trap 'rm -rf "$board"' EXIT

"$build/bin/make_sample_board" "$board/sample" --seed 7 --users 6 --message-areas 2 \
    --messages-per-area 6 --max-text 900 --registrations 5 --file-lines 14 --file-areas 2 \
    --files-per-area 3 --date 2026-12-22 >/dev/null
b=$board/sample
address=$("$build/bin/make_memory_image" "$board/mem.img" --user-file "$b/USER.DAT" --record 1 \
    --name "JOHN SMITH" --sysop "THE SYSOP" --board "PELLMERE" --system-dir 'C:\PELL')

# seed TARGET NAME CONTROL FILE... : CONTROL is four bytes in printf's \ooo notation.
seed() {
    target=$1 name=$2 control=$3
    shift 3
    mkdir -p "$corpus/$target"
    out="$corpus/$target/seed-$name"
    printf "$control" >"$out"
    first=1
    for file in "$@"; do
        [ "$first" = 1 ] || printf '\n=====\n' >>"$out"
        first=0
        cat "$file" >>"$out"
    done
}
empty=$board/empty
: >"$empty"
text() { printf '%s' "$2" >"$board/$1"; echo "$board/$1"; }

seed fuzz_setup_record full '\0\0\0\0' "$b/SETUP.DAT"
head -c 8192 "$b/SETUP.DAT" >"$board/half"
seed fuzz_setup_record half '\0\0\0\0' "$board/half"
seed fuzz_setup_record full-power-cut '\0\001\002\0' "$b/SETUP.DAT"

seed fuzz_user_purge users '\0\0\0\0' "$b/USER.DAT"
seed fuzz_user_purge users-log '\0\0\0\0' "$b/USER.DAT" "$(text log "$(printf 'old\r\n\032')")"
seed fuzz_user_purge users-disk-full '\0\201\003\0' "$b/USER.DAT"
seed fuzz_user_purge users-bad-sector '\0\002\200\001' "$b/USER.DAT"

seed fuzz_message_purge area0 '\0\0\0\0' "$b/MSGS/MSG0.IDX" "$b/MSGS/MSG0.DAT" "$b/USER.DAT"
seed fuzz_message_purge two-areas '\003\0\0\0' "$b/MSGS/MSG0.IDX" "$b/MSGS/MSG0.DAT" \
    "$b/USER.DAT" "$b/MSGS/MSG1.IDX" "$b/MSGS/MSG1.DAT"
seed fuzz_message_purge two-areas-power-cut '\001\001\010\0' "$b/MSGS/MSG0.IDX" \
    "$b/MSGS/MSG0.DAT" "$b/USER.DAT" "$b/MSGS/MSG1.IDX" "$b/MSGS/MSG1.DAT"

seed fuzz_message_recount area0 '\0\0\0\0' "$b/MSGS/MSG0.IDX" "$b/MSGS/MSG0.DAT"
seed fuzz_message_recount two-areas '\001\0\0\0' "$b/MSGS/MSG0.IDX" "$b/MSGS/MSG0.DAT" \
    "$b/MSGS/MSG1.IDX" "$b/MSGS/MSG1.DAT"
seed fuzz_message_recount missing-area '\201\0\0\0' "$b/MSGS/MSG0.IDX" "$b/MSGS/MSG0.DAT"

seed fuzz_registration rebuild '\0\0\0\0' "$b/REGISTER.DAT"
seed fuzz_registration clean-up '\001\0\0\0' "$b/REGISTER.DAT" "$empty"
seed fuzz_registration clean-up-disk-full '\001\201\004\0' "$b/REGISTER.DAT"
seed fuzz_registration long-lines '\001\0\0\0' \
    "$(text reg "$(printf '@%0200d\r\nA%0130d\nx\r\n-gone\r\n@\032tail' 1 2)")"

seed fuzz_file_list rebuild '\0\0\0\0' "$b/BBSFILES.DAT"
seed fuzz_file_list clean-up '\001\0\0\0' "$b/BBSFILES.DAT"
seed fuzz_file_list clean-up-power-cut '\001\001\003\0' "$b/BBSFILES.DAT"

n=0
while IFS= read -r line; do
    n=$((n + 1))
    seed fuzz_file_list_line "sample-$n" '\143\0\0\0' "$(text line "$line")"
done <"$b/BBSFILES.DAT"
for line in '00 NOEXT' '01 f0100001.zip 3/15/91 17 desc' '01 T:\DIR\ABCDEFGHIJ.KLMNO' \
    '\C\ABS\PATH.ZIP 1/1/80 5' '63 ANY.ZIP 1/2/91 9' '02 GONE.ZIP' '01 ' "$(printf '\177x')"; do
    n=$((n + 1))
    seed fuzz_file_list_line "case-$n" '\001\0\0\0' "$(text line "$line")"
done

# The DOOR_REC address as the record stores a far address: offset word, segment word.
byte() { printf "\\$(printf '%03o' "$1")"; }
segment=$((0x${address%%:*})) offset=$((0x${address#*:}))
{
    byte $((offset & 255)); byte $((offset >> 8)); byte $((segment & 255)); byte $((segment >> 8))
} >"$board/addr"
for format in 0 1 2 3; do
    seed fuzz_door_writers "format-$format" "\\00$format\\0\\0\\0" "$board/mem.img" "$board/addr"
done
seed fuzz_door_writers format-1-quadruple '\005\0\0\0' "$board/mem.img" "$board/addr"
seed fuzz_door_writers format-3-disk-full '\003\201\001\0' "$board/mem.img" "$board/addr"

seed fuzz_command_lines dropgen '\0\0\0\0' "$(text a 1000:0020)" "$(text b 3)" "$(text c -d)"
seed fuzz_command_lines swabdeck '\0\0\0\0' "$(text a /A/F)" "$(text b /z)"
seed fuzz_command_lines usage '\0\0\0\0' "$(text a SETUP.DAT)" "$(text b /Q/A)"
seed fuzz_command_lines bad-address '\0\0\0\0' "$(text a 1000-0020)" "$(text b 9)"

# Recovery: the unit of the target cut off at every third changing call of its commit, its
# journal then left alone, overwritten, cut short or replaced (control byte 0).
for cut in 0 3 6 9 12 15 18 21 24 27 30 33 36; do
    for damage in 0 1 2 3; do
        seed fuzz_recovery "cut-$cut-damage-$damage" "$(printf '\\%03o\\%03o\\0\\040' $damage $cut)" \
            "$(text old-a 'old data of A')" "$(text new-a 'the new data of A, longer')" \
            "$(text appended "$(printf 'appended\r\n.')")" "$(text damage XY)"
    done
done
# The same unit's recovery cut off at its fifth changing call, then run again.
seed fuzz_recovery recovery-cut '\024\030\0\0' "$(text old-a 'old A')" "$(text new-a 'new A')" \
    "$(text appended "$(printf 'log\r\n.')")"
