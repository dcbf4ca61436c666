#!/usr/bin/env bash
# Figures for the command line and the FUSE mount on one real dump:
#   - `list` end to end (best-of-3 wall time, peak RSS);
#   - sequential read of /mem/phys.raw through the mount against the dump file;
#   - `ls -lR` of the whole mount, of /proc and of /fs;
#   - sha256sum of every file under /fs (MB/s);
#   - largest /proc/*/proc.dmp streamed with dd;
#   - --precompute (and --forensic=full) warm-up time, with the latency of
#     small reads sampled every 100 ms meanwhile.
# It prints figures and checks nothing; it builds nothing either.
#
# Usage: bench/bench_mount.sh [PROGRAM [DUMP [ISF]]]
#   PROGRAM  default $TARVELIN_BIN, else build/tarvelin under the repo root
#   DUMP     default $TARVELIN_DUMP, else
#            ${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw
#   ISF      default $TARVELIN_ISF, else ../shared/corpus/isf/6.1.0-58-amd64.json.xz
#            relative to the repo root
# Knobs: TARVELIN_BENCH_WARM_TIMEOUT (seconds, default 180) bounds each wait
#        for the warmer's summary; TARVELIN_BENCH_SKIP_FULL=1 skips the
#        --forensic=full run.
# Needs FUSE (run as root; fuse3/fusermount3 come from scripts/setup.sh) and
# coreutils `timeout`. Local files only: --no-http-cache keeps it offline.
# Every wait is bounded and the mount is always taken down on exit.

set -uo pipefail
export LC_ALL=C NO_COLOR=1

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-${TARVELIN_BIN:-$repo/build/tarvelin}}
DUMP=${2:-${TARVELIN_DUMP:-${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw}}
ISF=${3:-${TARVELIN_ISF:-$repo/../shared/corpus/isf/6.1.0-58-amd64.json.xz}}
WARM_TIMEOUT=${TARVELIN_BENCH_WARM_TIMEOUT:-180}
MOUNT_READY_TIMEOUT=60
TIME_BIN=/usr/bin/time

die() { echo "bench_mount: $*" >&2; exit 1; }

[[ -x $BIN ]] || die "program not found or not executable: $BIN (build it, or set TARVELIN_BIN)"
[[ -r $DUMP ]] || die "dump not readable: $DUMP"
[[ -r $ISF ]] || die "ISF not readable: $ISF"
command -v timeout >/dev/null || die "coreutils 'timeout' is needed"
command -v fusermount3 >/dev/null || die "fusermount3 is needed (scripts/setup.sh installs fuse3)"
[[ -e /dev/fuse ]] || die "/dev/fuse is missing"
((EUID == 0)) || echo "note: not running as root; the mount may be refused" >&2

# ---------------------------------------------------------------- helpers --

if [[ -n ${EPOCHREALTIME:-} ]]; then
    now() { REPLY=$EPOCHREALTIME; }
else
    now() { REPLY=$(date +%s.%N); }
fi

# awk arithmetic: calc FORMAT EXPR [name=value...]
calc() {
    local fmt=$1 expr=$2 assign=() a
    shift 2
    for a in "$@"; do assign+=(-v "$a"); done
    awk "${assign[@]}" "BEGIN { printf \"$fmt\", ($expr) }"
}

# True while PID runs (a zombie waiting to be reaped counts as ended).
alive() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Za-z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
    [[ -n $state && $state != Z ]]
}

# wait_dead PID SECONDS: true once PID has ended, false at the deadline.
wait_dead() {
    local pid=$1 deadline
    now
    deadline=$(calc '%.3f' "t + $2" t="$REPLY")
    while alive "$pid"; do
        now
        (($(calc '%d' "t >= d" t="$REPLY" d="$deadline"))) && return 1
        sleep 0.05
    done
    return 0
}

is_mounted() { awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts; }

# Prints "n=.. min=.. median=.. max=.." (milliseconds) for numbers on stdin.
stats_ms() {
    sort -g | awk '
        { v[NR] = $1 }
        END {
            if (NR == 0) { print "n=0 (no samples)"; exit }
            med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "n=%d min=%.2f ms median=%.2f ms max=%.2f ms\n", NR, v[1], med, v[NR]
        }'
}

# dd_once FILE BS: prints "BYTES SECONDS" or fails.
dd_once() {
    local out
    out=$(timeout -k 2 300 dd if="$1" of=/dev/null bs="$2" 2>&1) || return 1
    awk '/bytes/ && /copied/ { for (i = 1; i <= NF; ++i) if ($i == "s,") s = $(i - 1); print $1, s }' \
        <<<"$out"
}

# dd_best FILE BS RUNS: best of RUNS; prints "BYTES SECONDS MB/s".
dd_best() {
    local file=$1 bs=$2 runs=$3 i line best_s='' bytes=''
    for ((i = 0; i < runs; ++i)); do
        line=$(dd_once "$file" "$bs") || return 1
        [[ -n $line ]] || return 1
        read -r bytes s <<<"$line"
        if [[ -z $best_s ]] || (($(calc '%d' "a < b" a="$s" b="$best_s"))); then best_s=$s; fi
    done
    echo "$bytes $best_s $(calc '%.1f' "b / 1e6 / s" b="$bytes" s="$best_s")"
}

hr() { printf '\n== %s ==\n' "$*"; }

# ------------------------------------------------------- mount lifecycle --

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-mount-work.XXXXXX") || die "mktemp failed"
MNT='' MPID='' MLOG='' MSTART='' MREADY=''

# Unmounts (retrying while busy, lazily as a last resort) and waits for the
# program, bounded: TERM after 30 s, KILL 10 s later.
stop_mount() {
    local i was_mounted=0
    if [[ -n $MNT ]] && is_mounted "$MNT"; then
        was_mounted=1
        for ((i = 0; i < 20; ++i)); do
            timeout -k 1 5 fusermount3 -u "$MNT" 2>/dev/null && break
            sleep 0.25
        done
        if is_mounted "$MNT"; then
            echo "bench_mount: $MNT still busy; detaching it lazily" >&2
            timeout -k 1 5 fusermount3 -u -z "$MNT" 2>/dev/null
        fi
    fi
    if [[ -n $MPID ]]; then
        # Not mounted yet (start-up interrupted or failed): nothing will
        # unmount it, so ask it to stop now.
        ((was_mounted)) || kill -TERM "$MPID" 2>/dev/null
        if ! wait_dead "$MPID" 30; then
            echo "bench_mount: tarvelin (pid $MPID) still running after unmount; sending TERM" >&2
            kill -TERM "$MPID" 2>/dev/null
            if ! wait_dead "$MPID" 10; then
                kill -KILL "$MPID" 2>/dev/null
                wait_dead "$MPID" 5
            fi
        fi
        wait "$MPID" 2>/dev/null
    fi
    # A mount left behind by a program that ended abruptly.
    if [[ -n $MNT ]] && is_mounted "$MNT"; then
        timeout -k 1 5 fusermount3 -u -z "$MNT" 2>/dev/null
    fi
    [[ -n $MNT ]] && rmdir "$MNT" 2>/dev/null
    MNT='' MPID=''
}

cleanup() {
    trap - EXIT INT TERM HUP
    stop_mount
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# start_mount NAME [EXTRA OPTIONS...]: mounts on a fresh folder and waits for
# MNT/proc (bounded). Sets MNT MPID MLOG MSTART MREADY.
start_mount() {
    local name=$1 deadline
    shift
    MNT=$(mktemp -d "${TMPDIR:-/tmp}/bench-mount.XXXXXX") || return 1
    MLOG=$WORK/mount-$name.log
    now
    MSTART=$REPLY
    "$BIN" --dump "$DUMP" --symbols "$ISF" --no-http-cache "$@" mount "$MNT" >"$MLOG" 2>&1 &
    MPID=$!
    deadline=$(calc '%.3f' "t + $MOUNT_READY_TIMEOUT" t="$MSTART")
    until is_mounted "$MNT" && timeout -k 1 5 test -d "$MNT/proc"; do
        if ! alive "$MPID"; then
            echo "mount ($name): tarvelin exited before the mount was ready; its log:"
            sed 's/^/  | /' "$MLOG"
            return 1
        fi
        now
        if (($(calc '%d' "t >= d" t="$REPLY" d="$deadline"))); then
            echo "mount ($name): $MNT/proc did not appear within ${MOUNT_READY_TIMEOUT} s"
            return 1
        fi
        sleep 0.05
    done
    now
    MREADY=$REPLY
}

echo "tarvelin bench_mount"
echo "program : $BIN"
echo "dump    : $DUMP ($(stat -c %s "$DUMP") bytes)"
echo "ISF     : $ISF"
echo "host    : $(nproc) CPUs, $(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM"

# ------------------------------------------------------- list command --

hr "list, end to end (best of 3)"
best='' peak=0 rss_how=''
for run in 1 2 3; do
    rss=''
    now
    start=$REPLY
    if [[ -x $TIME_BIN ]]; then
        timeout -k 5 600 "$TIME_BIN" -f %M -o "$WORK/rss" \
            "$BIN" --dump "$DUMP" --symbols "$ISF" --no-http-cache list >/dev/null 2>"$WORK/list.err"
        rc=$?
        now
        rss=$(tail -n 1 "$WORK/rss" 2>/dev/null)
        rss_how="/usr/bin/time -f %M"
    else
        # No /usr/bin/time: sample VmHWM (monotonic) until the process ends.
        "$BIN" --dump "$DUMP" --symbols "$ISF" --no-http-cache list >/dev/null 2>"$WORK/list.err" &
        pid=$!
        hwm=0
        deadline=$(calc '%.3f' "t + 600" t="$start")
        while alive "$pid"; do
            v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
            [[ -n $v ]] && ((v > hwm)) && hwm=$v
            now
            if (($(calc '%d' "t >= d" t="$REPLY" d="$deadline"))); then
                kill -KILL "$pid" 2>/dev/null
                break
            fi
            sleep 0.01
        done
        wait "$pid"
        rc=$?
        now
        ((hwm > 0)) && rss=$hwm
        rss_how="VmHWM sampled every 10 ms (a lower bound)"
    fi
    secs=$(calc '%.3f' "e - s" e="$REPLY" s="$start")
    if ((rc != 0)); then
        echo "run $run: tarvelin list failed (exit $rc):"
        sed 's/^/  | /' "$WORK/list.err" | tail -n 5
        continue
    fi
    echo "run $run: ${secs} s${rss:+, peak RSS ${rss} KiB}"
    if [[ -z $best ]] || (($(calc '%d' "a < b" a="$secs" b="$best"))); then best=$secs; fi
    [[ -n $rss ]] && ((rss > peak)) && peak=$rss
done
if [[ -n $best ]]; then
    echo "list wall time (best of 3): ${best} s"
    if ((peak > 0)); then
        echo "list peak RSS (max of runs): ${peak} KiB = $(calc '%.1f' "k / 1024" k="$peak") MiB  [$rss_how]"
    else
        echo "list peak RSS: not measured (no /usr/bin/time and no VmHWM sample)"
    fi
else
    echo "list: every run failed"
fi

# ------------------------------------------- phys.raw through the mount --

hr "mount (no warming)"
if start_mount plain; then
    echo "mount ready (MNT/proc present) after $(calc '%.3f' "r - s" r="$MREADY" s="$MSTART") s"

    hr "sequential read: MNT/mem/phys.raw vs the dump file (dd bs=4M, best of 3)"
    dd_once "$DUMP" 4M >/dev/null || echo "warm-up read of the dump failed"
    direct=$(dd_best "$DUMP" 4M 3) || direct=''
    fuse=$(dd_best "$MNT/mem/phys.raw" 4M 3) || fuse=''
    if [[ -n $direct ]]; then
        read -r d_bytes d_s d_rate <<<"$direct"
        echo "dump file direct : ${d_rate} MB/s (${d_bytes} bytes in ${d_s} s, page cache)"
    else
        echo "dump file direct : dd failed"
    fi
    if [[ -n $fuse ]]; then
        read -r f_bytes f_s f_rate <<<"$fuse"
        echo "MNT/mem/phys.raw : ${f_rate} MB/s (${f_bytes} bytes in ${f_s} s)"
    else
        echo "MNT/mem/phys.raw : dd failed or timed out"
    fi
    if [[ -n $direct && -n $fuse ]]; then
        echo "ratio phys.raw/direct: $(calc '%.3f' "f / d" f="$f_rate" d="$d_rate")" \
            "(direct is $(calc '%.1f' "d / f" f="$f_rate" d="$d_rate")x faster)"
    fi

    # ------------------------------------------------------ ls -lR --

    hr "ls -lR"
    for target in "$MNT" "$MNT/proc" "$MNT/fs"; do
        label=${target/#$MNT/MNT}
        now
        s=$REPLY
        timeout -k 2 300 ls -lR "$target" >/dev/null 2>"$WORK/ls.err"
        rc=$?
        now
        first=$(calc '%.3f' "e - s" e="$REPLY" s="$s")
        now
        s=$REPLY
        timeout -k 2 300 ls -lR "$target" >"$WORK/ls.out" 2>>"$WORK/ls.err"
        rc2=$?
        now
        second=$(calc '%.3f' "e - s" e="$REPLY" s="$s")
        entries=$(grep -cE '^[-dlcbps][-rwxsStT]{9}' "$WORK/ls.out")
        dirs=$(grep -cE '^d[-rwxsStT]{9}' "$WORK/ls.out")
        note=''
        ((rc == 124 || rc == 137)) && note=" (TIMED OUT after 300 s)"
        ((rc != 0 && rc != 124 && rc != 137)) && note=" (ls exit $rc: $(head -n 1 "$WORK/ls.err"))"
        echo "ls -lR $label > /dev/null: ${first} s$note;" \
            "repeat: ${second} s$( ((rc2 == 0)) || echo " (exit $rc2)"); entries listed: ${entries} (${dirs} directories)"
    done

    # ------------------------------------------- sha256sum of all of /fs --

    hr "sha256sum of every file under MNT/fs (first read recovers from the page cache)"
    now
    s=$REPLY
    timeout -k 2 600 find "$MNT/fs" -type f -print0 2>/dev/null |
        timeout -k 2 600 xargs -0 -r sha256sum >"$WORK/fs.sha" 2>"$WORK/fs.err"
    now
    secs=$(calc '%.3f' "e - s" e="$REPLY" s="$s")
    files=$(wc -l <"$WORK/fs.sha")
    bytes=$(find "$MNT/fs" -type f -printf '%s\n' 2>/dev/null | awk '{ t += $1 } END { print t + 0 }')
    echo "sha256sum MNT/fs: ${files} files, ${bytes} bytes in ${secs} s" \
        "= $(calc '%.1f' "b / 1000000 / t" b="$bytes" t="$secs") MB/s"

    # ----------------------------------------------- proc.dmp streaming --

    hr "largest MNT/proc/*/proc.dmp (dd bs=1M)"
    largest=$(timeout -k 2 120 stat -c '%s %n' "$MNT"/proc/*/proc.dmp 2>/dev/null | sort -n | tail -n 1)
    if [[ -n $largest ]]; then
        size=${largest%% *}
        path=${largest#* }
        echo "file: ${path/#$MNT/MNT} (st_size ${size} bytes = $(calc '%.1f' "s / 1048576" s="$size") MiB)"
        if cold=$(dd_best "$path" 1M 1); then
            read -r c_bytes c_s c_rate <<<"$cold"
            echo "proc.dmp first read : ${c_rate} MB/s (${c_bytes} bytes in ${c_s} s)"
        else
            echo "proc.dmp first read : dd failed or timed out"
        fi
        if warm=$(dd_best "$path" 1M 3); then
            read -r w_bytes w_s w_rate <<<"$warm"
            echo "proc.dmp repeat (best of 3): ${w_rate} MB/s (${w_bytes} bytes in ${w_s} s)"
        else
            echo "proc.dmp repeat : dd failed or timed out"
        fi
    else
        echo "no proc.dmp found under MNT/proc"
    fi
fi
stop_mount

# -------------------------------------------- warming with read latency --

# Baseline: what the sampling itself costs (timeout + cat of a local file).
printf 'banner\n' >"$WORK/local.txt"
for ((i = 0; i < 20; ++i)); do
    now
    s=$REPLY
    timeout -k 1 10 cat "$WORK/local.txt" >/dev/null
    now
    calc '%.3f\n' "(e - s) * 1000" e="$REPLY" s="$s"
done >"$WORK/baseline.ms"

# warm_run NAME OPTION: mount with OPTION, sample small reads every 100 ms
# until the warmer's summary line (or the timeout), then 20 samples more.
warm_run() {
    local name=$1 opt=$2 deadline summary_at='' after=0 files=() f key line i
    hr "$opt: warm-up and small-read latency (sampled every 100 ms)"
    start_mount "$name" "$opt" || { stop_mount; return; }
    echo "mount ready after $(calc '%.3f' "r - s" r="$MREADY" s="$MSTART") s"
    files=("$MNT/sys/banner.txt")
    for f in "$MNT"/proc/1-*/comm; do
        [[ $f == "$MNT/proc/1-*/comm" ]] || files+=("$f")
        break
    done
    for key in sys_banner proc_comm; do
        : >"$WORK/during.$key"
        : >"$WORK/after.$key"
    done
    deadline=$(calc '%.3f' "t + $WARM_TIMEOUT" t="$MSTART")
    while :; do
        if [[ -z $summary_at ]] && grep -q 'warming complete in' "$MLOG"; then
            now
            summary_at=$REPLY
        fi
        if [[ -n $summary_at ]]; then
            ((after >= 20)) && break
            ((++after))
        else
            now
            if (($(calc '%d' "t >= d" t="$REPLY" d="$deadline"))); then
                echo "no warmer summary within ${WARM_TIMEOUT} s (TARVELIN_BENCH_WARM_TIMEOUT)"
                break
            fi
        fi
        if ! alive "$MPID"; then
            echo "tarvelin exited during the run; its log:"
            sed 's/^/  | /' "$MLOG"
            break
        fi
        for f in "${files[@]}"; do
            [[ $f == */sys/banner.txt ]] && key=sys_banner || key=proc_comm
            now
            s=$REPLY
            if timeout -k 1 10 cat "$f" >/dev/null 2>&1; then
                now
                calc '%.3f\n' "(e - s) * 1000" e="$REPLY" s="$s" \
                    >>"$WORK/$([[ -n $summary_at ]] && echo after || echo during).$key"
            else
                echo "read of ${f/#$MNT/MNT} failed or timed out"
            fi
        done
        sleep 0.1
    done
    line=$(grep -m 1 'warming complete in' "$MLOG")
    if [[ -n $line && -n $summary_at ]]; then
        echo "warmer summary: $line"
        echo "warm-up duration (program's own figure): $(sed -n 's/.*warming complete in \(.*\) — .*/\1/p' <<<"$line")"
        echo "summary seen $(calc '%.3f' "a - s" a="$summary_at" s="$MSTART") s after process start" \
            "(polled every ~100 ms; includes dump and ISF loading)"
    fi
    for key in sys_banner proc_comm; do
        case $key in
        sys_banner) f=MNT/sys/banner.txt ;;
        proc_comm) f=$(for i in "${files[@]:1}"; do echo "${i/#$MNT/MNT}"; done) ;;
        esac
        [[ -n $f ]] || continue
        echo "cat $f while warming: $(stats_ms <"$WORK/during.$key")"
        echo "cat $f after warming: $(stats_ms <"$WORK/after.$key")"
    done
    stop_mount
}

warm_run precompute --precompute
if [[ ${TARVELIN_BENCH_SKIP_FULL:-0} != 1 ]]; then
    warm_run forensic-full --forensic=full
else
    hr "--forensic=full: skipped (TARVELIN_BENCH_SKIP_FULL=1)"
fi
echo "sampling overhead (timeout + cat of a local file): $(stats_ms <"$WORK/baseline.ms")"
echo
echo "done"
