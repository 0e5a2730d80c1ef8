#!/bin/bash
# SPDX-License-Identifier: MIT
# Fault sweep over the built swabdeck: every system call of a pass is made to fail (EIO,
# ENOSPC on the calls that write, create, flush or rename) or the process is killed right
# after it, on a fresh copy of a small sample board; then `swabdeck --recover` runs (when the
# build has it) and the board is checked:
#   - every file is byte for byte the old one or the new one (new: a clean run's result on
#     a fresh copy); a pass of several units (/M, /X, /Z) may leave some of its files new
#     and the others old, but never a file of a later pass new while an earlier one is old;
#   - no MSGn.IDX/MSGn.DAT pair torn: both old or both new;
#   - under /M, USER.DAT is the file before /M with the last-read words of exactly the
#     areas whose pair is new;
#   - SETUP.DAT new only when everything is new (it is written at the end of the run);
#   - no temporary file (*.$$$ *.I$$ *.D$$ *.A$$ SWABDECK.J$$) and no journal (SWABDECK.JNL);
#   - exit 0 only when every file is new, and --recover itself ends with 0.
# Run by hand, not in CI (it takes minutes and needs strace and faketime):
#   tools/fault_sweep.sh [-b BUILD_DIR] [-j JOBS] [-n MAX_RUNS] [-w WORK_DIR] [-k] [PASSES...]
#     -b  build directory with bin/swabdeck and bin/make_sample_board (default: build;
#         both are built there when missing)
#     -j  runs at a time (default 4)
#     -n  at most this many runs per pass and fault kind; beyond it an even sample of the
#         calls is taken, and the summary says so (default 0: every call)
#     -w  work directory (default: a new one under /tmp); the board copies of failed runs
#         are kept there (at most 20 per pass), and results.tsv lists every run
#     -k  keep the work directory also when nothing failed
#   PASSES: switch sets, one argument each, e.g. '/A' '/A /U /M /F' (default: each pass
#   alone and two combinations).
# Columns of the summary: ok, fail, pend (a journal left and no recovery in the build), skip
# (the fault kept libfaketime from loading, so the clock ran), miss (the n-th call never came
# in the faulted run of a pass that spreads work over threads: strace counts each thread's
# calls on its own, and which thread makes a call changes from run to run).
# Exit status: 0 no failure, 1 failures found, 2 the sweep itself could not run.
#
# "Call n" is the n-th call of one system call (strace counts each system call on its own,
# so inject=all:when=n would fault the n-th call of every kind at once); every call of the
# clean run is taken once per fault kind. Without --recover in the build (an older one, before the
# recovery driver), nothing recovers: a run that leaves a journal is counted as "pending"
# and not checked further, and files left by a killed run are not counted as failures.
# The clock is frozen with libfaketime so that the old, the new and each faulted run agree.
set -euo pipefail

build=build
jobs=4
max_runs=0
work=
keep=0
while getopts b:j:n:w:k opt; do
    case $opt in
        b) build=$OPTARG ;;
        j) jobs=$OPTARG ;;
        n) max_runs=$OPTARG ;;
        w) work=$OPTARG ;;
        k) keep=1 ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -gt 0 ]; then
    passes=("$@")
else
    passes=("/A" "/U" "/M" "/F" "/X" "/Z" "/A /U /M /F" "/A /U /M /F /Z")
fi

cd "$(dirname "$0")/.."
command -v strace >/dev/null || { echo "fault_sweep: strace is needed" >&2; exit 2; }
faketime_lib=$(find /usr/lib /usr/local/lib -name 'libfaketime.so.1' 2>/dev/null | head -n 1)
[ -n "$faketime_lib" ] || { echo "fault_sweep: libfaketime is needed (faketime)" >&2; exit 2; }
if [ ! -x "$build/bin/swabdeck" ] || [ ! -x "$build/bin/make_sample_board" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-Werror
    ninja -j4 -C "$build" swabdeck make_sample_board
fi
bin=$(cd "$build/bin" && pwd)
swabdeck=$bin/swabdeck
[ -n "$work" ] || work=$(mktemp -d /tmp/fault_sweep.XXXXXX)
mkdir -p "$work"
work=$(cd "$work" && pwd)
checker=$work/check.py
# The system's python starts in a tenth of the time of a version manager's shim.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

# Every run of swabdeck sees the same frozen clock, and file dates as they are.
export FT_LIB=$faketime_lib
frozen_env=(LD_PRELOAD="$FT_LIB" FAKETIME="2026-12-22 08:00:00" NO_FAKE_STAT=1)
strace_env=(-E "LD_PRELOAD=$FT_LIB" -E "FAKETIME=2026-12-22 08:00:00" -E NO_FAKE_STAT=1)

# Recovery: the build has it when `swabdeck --recover` with nothing pending ends with 0.
mkdir -p "$work/empty"
if (cd "$work/empty" && "$swabdeck" --recover >/dev/null 2>&1); then
    recover=1
    echo "Recovery: each run is followed by swabdeck --recover"
else
    recover=0
    echo "Recovery: this swabdeck has no --recover; no run is recovered (see the top of $0)"
fi

# The board: small, so that every call can be tried.
board=$work/board
rm -rf "$board"
"$bin/make_sample_board" "$board" --seed 7 --users 40 --message-areas 2 \
    --messages-per-area 12 --max-text 2500 --registrations 24 --file-lines 24 \
    --file-areas 2 --files-per-area 5 >/dev/null
# An index older than its data, so that /Z rebuilds REGISTER.IDX too (BBSFILES.IDX is
# missing, and the message areas are newer than the board's stamp).
touch -d '2026-12-01 12:00' "$board/REGISTER.IDX"

cat >"$checker" <<'PYTHON'
import os, re, sys

TEMP = re.compile(r'(\.\$\$\$|\.I\$\$|\.D\$\$|\.A\$\$)$|^SWABDECK\.(J\$\$|JNL)$', re.I)
MSG = re.compile(r'(^|/)MSG(\d+)\.(IDX|DAT)$', re.I)

def files(d):
    out = {}
    for root, _, names in os.walk(d):
        for n in names:
            p = os.path.join(root, n)
            # The board lock's file: every run, --recover too, creates it once and leaves it.
            if root == d and n == 'SWABDECK.LCK':
                continue
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, 'rb') as f:
                    out[os.path.relpath(p, d)] = f.read()
    return out

def describe(a, old, new):
    if a is None: return 'missing' if old is not None or new is not None else 'absent'
    what = '%d bytes (old %s, new %s)' % (len(a), 'absent' if old is None else len(old),
                                          'absent' if new is None else len(new))
    if a == new: return 'the new file, beside files of its unit or of an earlier pass still old'
    if a == old: return 'the old file, beside files of its unit or of a later pass already new'
    if not a: return what + ', empty'
    for name, ref in (('new', new), ('old', old)):
        if ref is not None and len(a) < len(ref) and ref.startswith(a):
            return what + ', a truncated ' + name
        if ref is not None and len(a) > len(ref) and a.startswith(ref):
            return what + ', the ' + name + ' with bytes after it'
    if a and a.count(0) == len(a): return what + ', all zero'
    return what + ', differs from both'

def user_composite(a, base, after, areas):
    """USER.DAT of a /M cut short: base with the last-read words of `areas` from after."""
    if a is None or base is None or after is None or len(base) != len(after) or len(a) != len(base):
        return False
    exp = bytearray(base)
    for r in range(0, len(base) - len(base) % 400, 400):
        for area in areas:
            o = r + 110 + 2 * area
            exp[o:o + 2] = after[o:o + 2]
    return bytes(exp) == a

def main():
    # check.py JOB_DIR KIND RC RECOVERED(0/1) STAGES STATE_DIR_0 ... STATE_DIR_P
    job, kind, rc, recovered = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == '1'
    stages = sys.argv[5].split(',')  # the pass letters of each stage, e.g. A,U,M,F,XZ
    states = [files(d) for d in sys.argv[6:]]
    got = files(job)
    P = len(states) - 1
    new = states[P]
    problems = []
    temps = sorted(p for p in got if TEMP.search(os.path.basename(p)))
    journal = any(os.path.basename(p).upper() == 'SWABDECK.JNL' for p in got)
    for p in temps: del got[p]
    if not recovered and journal:
        print('pending\t-\tjournal left, no recovery in this build')
        return
    if temps and (recovered or kind != 'KILL'):
        problems.append('left behind: ' + ' '.join(temps))
    paths = set(got) | set().union(*[set(s) for s in states])
    best = None
    for k in range(P + 1):
        s, t = states[k], states[k + 1] if k < P else None
        nextstage = stages[k] if k < P else ''
        multi = any(c in nextstage for c in 'MXZ')
        bad, advanced = [], set()
        for p in sorted(paths):
            a = got.get(p)
            if a == s.get(p): continue
            base = os.path.basename(p).upper()
            if t is not None and multi and base != 'SETUP.DAT' and a == t.get(p):
                advanced.add(p)
                continue
            if t is not None and 'M' in nextstage and base == 'USER.DAT':
                continue  # checked below, once the new areas are known
            bad.append(p)
        if t is not None and 'M' in nextstage:
            pairs = {}
            for p in paths:
                m = MSG.search(p)
                if m and got.get(p) is not None and s.get(p) != t.get(p):
                    pairs.setdefault((os.path.dirname(p), int(m.group(2))), set()).add(p in advanced)
            for (d, n), v in sorted(pairs.items()):
                if len(v) > 1: bad.append('MSG%d pair torn (one file old, one new)' % n)
            areas = {n for (d, n), v in pairs.items() if v == {True}}
            for p in paths:
                if os.path.basename(p).upper() == 'USER.DAT':
                    a = got.get(p)
                    if a != s.get(p) and a != t.get(p) and not user_composite(a, s.get(p), t.get(p), areas):
                        bad.append(p + ' (last-read words not those of the new areas %s)' % sorted(areas))
        if not bad:
            best = (k, [])
            break
        if best is None or len(bad) < len(best[1]):
            best = (k, bad)
    k, bad = best
    for p in bad:
        if p in paths:
            problems.append('%s: %s' % (p, describe(got.get(p), states[0].get(p), new.get(p))))
        else:
            problems.append(p)
    everything_new = not bad and not temps and got == new
    if rc == 0 and not everything_new:
        problems.append('exit 0 but not every file is new')
    if problems:
        print('FAIL\t%s\t%s' % ('new' if everything_new else 'stage %d' % k, '; '.join(problems)))
    else:
        state = 'new' if everything_new else ('old' if k == 0 else 'after stage %d' % k)
        print('ok\t%s\t%s' % (state, 'files left by the kill (no recovery)' if temps else ''))

main()
PYTHON

# The stages of a switch set: the passes in the order the run takes them (/X and /Z are one),
# then S, the setup record saved at the end of the run.
stages_of() {
    local s=$1 out=() c
    for c in A U M F; do [[ $s == *"/$c"* ]] && out+=("$c"); done
    local xz=
    [[ $s == */X* ]] && xz+=X
    [[ $s == */Z* ]] && xz+=Z
    [ -n "$xz" ] && out+=("$xz")
    out+=(S)
    local IFS=,
    echo "${out[*]}"
}

# The system calls that can fail with ENOSPC: they write, create, flush or rename.
write_like='^(write|writev|pwrite64|pwritev|pwritev2|fsync|fdatasync|sync_file_range|ftruncate|truncate|fallocate|open|openat|openat2|creat|rename|renameat|renameat2|link|linkat|mkdir|mkdirat|close|fchmod|fchown|copy_file_range|sendfile)$'

# One faulted run; prints a result line. Called through xargs, one line of arguments each.
# shellcheck disable=SC2317
run_one() {
    local dir=$1 switches=$2 kind=$3 call=$4 n=$5 pos=$6 states=$7 stages=$8
    local frozen_env=(LD_PRELOAD="$FT_LIB" FAKETIME="2026-12-22 08:00:00" NO_FAKE_STAT=1)
    local strace_env=(-E "LD_PRELOAD=$FT_LIB" -E "FAKETIME=2026-12-22 08:00:00"
        -E NO_FAKE_STAT=1)
    local job
    job=$(mktemp -d "$dir/run.XXXXXX")
    cp -a "$board/." "$job/"
    local inject
    case $kind in
        EIO) inject="inject=$call:error=EIO:when=$n" ;;
        ENOSPC) inject="inject=$call:error=ENOSPC:when=$n" ;;
        KILL) inject="inject=$call:signal=SIGKILL:when=$n" ;;
    esac
    local rc=0 rrc=-
    # The braces take the shell's "Killed" note for a run that was killed.
    # shellcheck disable=SC2086 # the switches are words of their own
    # strace injects only into calls it traces: the faulted call is traced with execve (whose
    # line gives the pid).
    { (cd "$job" && exec strace -f -qq -o "$job.strace" -e "trace=execve,$call" \
        "${strace_env[@]}" -e "$inject" "$swabdeck" $switches 2>"$job.console") || rc=$?; } \
        2>/dev/null
    # libfaketime keeps a shared memory object per process and removes it at exit; a killed
    # run leaves it, and a later process given the same pid would fail on it.
    local pid met=0
    pid=$(awk 'NR == 1 { print $1 }' "$job.strace")
    # A run the fault never reached would pass for a fault survived.
    grep -q '(INJECTED)\|+++ killed by SIGKILL' "$job.strace" && met=1
    rm -f "$job.strace" "/dev/shm/faketime_shm_$pid" "/dev/shm/sem.faketime_sem_$pid"
    if [ "$recover" = 1 ]; then
        rrc=0
        (cd "$job" && env "${frozen_env[@]}" "$swabdeck" --recover 2>"$job.recover") || rrc=$?
    fi
    local verdict
    if [ "$met" = 0 ]; then
        # A single-threaded run makes every call of the clean run again: a fault that
        # never came means the sweep itself went wrong.
        local missed=FAIL
        grep -q 'clone3(\|clone(' "$dir/clean.trace" && missed=miss
        printf '%s\t%s\t%s#%s\t%s\t%s\t%s\t%s\t-\tthe fault was not injected\n' "$switches" \
            "$kind" "$call" "$n" "$pos" "$rc" "$rrc" "$missed"
        rm -rf "$job" "$job.console" "$job.recover"
        return
    fi
    # A fault in the loading of libfaketime leaves the clock running: that run's files
    # cannot be compared with the clean run's, and it says nothing about swabdeck.
    if grep -q 'Processing timestamp' "$job.console" &&
        ! grep -q 'Processing timestamp: 22 Dec 26   8:00:00' "$job.console"; then
        printf '%s\t%s\t%s#%s\t%s\t%s\t%s\tskip\t-\tthe clock was not frozen\n' "$switches" \
            "$kind" "$call" "$n" "$pos" "$rc" "$rrc"
        rm -rf "$job" "$job.console" "$job.recover"
        return
    fi
    # shellcheck disable=SC2086 # one directory per stage
    verdict=$("$python" "$checker" "$job" "$kind" "$rc" "$recover" "$stages" $states)
    if [ "$rrc" != - ] && [ "$rrc" != 0 ]; then
        verdict="FAIL	${verdict#*	}; --recover ended with $rrc: $(tr '\n\r' '  ' <"$job.recover")"
    fi
    printf '%s\t%s\t%s#%s\t%s\t%s\t%s\t%s\n' "$switches" "$kind" "$call" "$n" "$pos" "$rc" \
        "$rrc" "$verdict"
    if [[ $verdict == FAIL* ]] && [ "$(find "$dir" -maxdepth 1 -type d -name 'kept.*' | wc -l)" -lt 20 ]
    then
        mv "$job" "$dir/kept.$kind.$call.$n"
        mv "$job.console" "$dir/kept.$kind.$call.$n.console"
        [ ! -e "$job.recover" ] || mv "$job.recover" "$dir/kept.$kind.$call.$n.recover"
    else
        rm -rf "$job" "$job.console" "$job.recover"
    fi
}
export -f run_one
export board swabdeck checker recover python

# libfaketime names a semaphore and a shared memory object after each process's pid and
# removes them at exit; a killed process leaves them, and a later process given the same pid
# then takes another path through libfaketime's start, with other system calls, so that the
# n-th call is no longer the one counted. Those of dead processes go, here and at the end.
clear_faketime_leftovers() {
    local f pid
    for f in /dev/shm/sem.faketime_sem_* /dev/shm/faketime_shm_*; do
        [ -e "$f" ] || continue
        pid=${f##*_}
        [ -d "/proc/$pid" ] || rm -f "$f"
    done
}
clear_faketime_leftovers

results=$work/results.tsv
# Marks the start, for the clean-up of what libfaketime's killed runs leave in /dev/shm.
touch "$work/started"
: >"$results"
summary=$work/summary.txt
printf '%-18s %-6s %6s %6s %5s %5s %5s %5s %5s  %s\n' pass fault calls runs ok fail pend skip miss \
    note >"$summary"
failed=0
index=0
for switches in "${passes[@]}"; do
    index=$((index + 1))
    dir=$work/pass$index
    rm -rf "$dir"
    mkdir -p "$dir"
    stages=$(stages_of "$switches")
    # The states the board goes through: old, after each pass run alone (the setup record
    # still old), and the new one.
    states="$board"
    IFS=, read -r -a stage_list <<<"$stages"
    prev=$board
    for ((s = 0; s < ${#stage_list[@]} - 1; s++)); do
        st=$dir/state$((s + 1))
        cp -a "$prev/." "$st/"
        sw=$(echo "${stage_list[s]}" | sed 's/./\/& /g')
        # shellcheck disable=SC2086
        (cd "$st" && env "${frozen_env[@]}" "$swabdeck" $sw 2>/dev/null) ||
            { echo "fault_sweep: clean $sw failed on stage $((s + 1)) of $switches" >&2; exit 2; }
        # The setup record reaches the disk only at the end of the whole run.
        cp -a "$board/SETUP.DAT" "$st/SETUP.DAT"
        states+=" $st"
        prev=$st
    done
    mkdir -p "$dir/new"
    cp -a "$board/." "$dir/new/"
    # shellcheck disable=SC2086
    (cd "$dir/new" && exec strace -f -qq -y -s 48 -o "$dir/clean.trace" "${strace_env[@]}" \
        "$swabdeck" $switches 2>"$dir/clean.console") ||
        { echo "fault_sweep: the clean run of $switches failed" >&2; exit 2; }
    states+=" $dir/new"
    # The clean run's calls in order, each as "name ordinal position".
    awk '{ sub(/^[0-9]+ +/, ""); if (match($0, /^[a-z0-9_]+\(/)) {
             name = substr($0, 1, RLENGTH - 1); pos++; print name, ++seen[name], pos, NR } }' \
        "$dir/clean.trace" >"$dir/calls"
    total=$(wc -l <"$dir/calls")
    for kind in EIO ENOSPC KILL; do
        # exit_group never returns, and strace does not tamper with the exec that starts the
        # program: faulting them tells nothing.
        awk -v k="$kind" -v w="$write_like" \
            '$1 != "exit_group" && $1 != "execve" && (k != "ENOSPC" || $1 ~ w)' \
            "$dir/calls" >"$dir/calls.$kind"
        count=$(wc -l <"$dir/calls.$kind")
        note=
        if [ "$max_runs" -gt 0 ] && [ "$count" -gt "$max_runs" ]; then
            awk -v c="$count" -v m="$max_runs" 'NR == 1 || int((NR - 1) * m / c) != int((NR - 2) * m / c)' \
                "$dir/calls.$kind" >"$dir/calls.$kind.sample"
            mv "$dir/calls.$kind.sample" "$dir/calls.$kind"
            note="sampled $(wc -l <"$dir/calls.$kind") of $count calls"
        fi
        while read -r call n pos _; do
            printf '%s\0%s\0%s\0%s\0%s\0%s\0%s\0%s\0' "$dir" "$switches" "$kind" "$call" "$n" \
                "$pos" "$states" "$stages"
        done <"$dir/calls.$kind" |
            xargs -0 -n 8 -P "$jobs" bash -c 'run_one "$@"' _ >>"$results"
        runs=$(awk -F'\t' -v s="$switches" -v k="$kind" '$1 == s && $2 == k' "$results" | wc -l)
        ok=$(awk -F'\t' -v s="$switches" -v k="$kind" '$1 == s && $2 == k && $7 == "ok"' "$results" | wc -l)
        bad=$(awk -F'\t' -v s="$switches" -v k="$kind" '$1 == s && $2 == k && $7 == "FAIL"' "$results" | wc -l)
        pend=$(awk -F'\t' -v s="$switches" -v k="$kind" '$1 == s && $2 == k && $7 == "pending"' "$results" | wc -l)
        skip=$(awk -F'\t' -v s="$switches" -v k="$kind" '$1 == s && $2 == k && $7 == "skip"' "$results" | wc -l)
        miss=$(awk -F'\t' -v s="$switches" -v k="$kind" '$1 == s && $2 == k && $7 == "miss"' "$results" | wc -l)
        failed=$((failed + bad))
        printf '%-18s %-6s %6s %6s %5s %5s %5s %5s %5s  %s\n' "$switches" "$kind" "$total" "$runs" \
            "$ok" "$bad" "$pend" "$skip" "$miss" "$note" >>"$summary"
    done
done

# glibc's sem_open names a semaphore through a temporary sem.XXXXXX; a run killed or failed at
# that point leaves it. Only those made since the start, and no longer young, go.
find /dev/shm -maxdepth 1 -name 'sem.??????' -newer "$work/started" -mmin +1 -delete 2>/dev/null ||
    true
clear_faketime_leftovers

echo
cat "$summary"
echo
if [ "$failed" -gt 0 ]; then
    echo "Failures (pass, fault, call#n, position in the clean run, exit, --recover exit, state, what):"
    awk -F'\t' '$7 == "FAIL"' "$results" | while IFS=$'\t' read -r sw kind call pos rc rrc v state what; do
        printf '%s | %s at %s (call %s of the clean run) | exit %s, recover %s | %s\n' \
            "$sw" "$kind" "$call" "$pos" "$rc" "$rrc" "$what"
        index=0
        for p in "${passes[@]}"; do
            index=$((index + 1))
            [ "$p" = "$sw" ] || continue
            line=$(awk -v p="$pos" '$3 == p { print $4 }' "$work/pass$index/calls")
            sed -n "${line}p" "$work/pass$index/clean.trace" |
                sed "s|$work/pass$index/new/||g; s/^[0-9]* */      /"
        done
        : "$v" "$state"
    done
    echo
    echo "Every run: $results; kept boards of failed runs: $work/pass*/kept.*"
    exit 1
fi
echo "No failure. Every run: $results"
[ "$keep" = 1 ] || rm -rf "$work"
exit 0
