#!/usr/bin/env bash
# Memory and speed on a real-size dump (scripts/make-sample-dump.sh --ram 3G)
# against a small one (the 256 MiB corpus guest-a by default):
#   - `list`, `cat /sys/vavuvero/vavuvero.txt` and `export /fs`: wall time and
#     peak RSS, on both dumps, with the ratio of the peaks;
#   - a mount of the real-size dump: the server's peak RSS while sha256sum
#     reads every file under /fs, each hash checked against the guest's own
#     (guest/hashes.txt, where the guest reported one);
#   - /mem/phys.raw read through the mount against the dump file read
#     directly (dd, 1 MiB blocks, the same bytes from the page cache), as a
#     ratio.
# It prints figures; it builds nothing and makes no dump. The machine's
# load is printed with the figures: timings on a busy machine are noisy.
#
# Usage: bench/bench_real_size.sh [PROGRAM [REAL_DUMP [SMALL_DUMP [ISF]]]]
#   PROGRAM     default $TARVELIN_BIN, else build/tarvelin under the repo root
#   REAL_DUMP   default $TARVELIN_REAL_DUMP, else sample.raw in the folder of
#               `scripts/make-sample-dump.sh --ram 3G --print-dir`
#   SMALL_DUMP  default $TARVELIN_DUMP, else
#               ${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw
#   ISF         default $TARVELIN_ISF, else ../shared/corpus/isf/6.1.0-58-amd64.json.xz
# Knobs: TARVELIN_BENCH_PHYS_MB (MiB of phys.raw read, default 2048).
# Needs FUSE (fusermount3) for the mount figures; they are skipped without it.

set -uo pipefail
export LC_ALL=C NO_COLOR=1

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-${TARVELIN_BIN:-$repo/build/tarvelin}}
REAL=${2:-${TARVELIN_REAL_DUMP:-$(bash "$repo/scripts/make-sample-dump.sh" --ram 3G --print-dir)/sample.raw}}
SMALL=${3:-${TARVELIN_DUMP:-${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw}}
ISF=${4:-${TARVELIN_ISF:-$repo/../shared/corpus/isf/6.1.0-58-amd64.json.xz}}
PHYS_MB=${TARVELIN_BENCH_PHYS_MB:-2048}
TIME_BIN=/usr/bin/time

die() { echo "bench_real_size: $*" >&2; exit 1; }
[[ -x $BIN ]] || die "program not found: $BIN (build it, or set TARVELIN_BIN)"
[[ -r $REAL ]] || die "real-size dump not found: $REAL (make it with: scripts/make-sample-dump.sh --ram 3G)"
[[ -r $ISF ]] || die "ISF not readable: $ISF"
[[ -x $TIME_BIN ]] || die "$TIME_BIN is needed (package 'time')"
HASHES=$(dirname "$REAL")/guest/hashes.txt

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bench-real-size.XXXXXX") || die "mktemp failed"
MNT=$WORK/mnt
MPID=''
cleanup() {
    if [[ -n $MPID ]]; then
        fusermount3 -u "$MNT" 2>/dev/null || fusermount3 -u -z "$MNT" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$MPID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$MPID" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

hr() { printf '\n== %s ==\n' "$*"; }
run() { "$BIN" --no-http-cache --dump "$1" --symbols "$ISF" "${@:2}"; }

# measure DUMP ARGS...: prints "SECONDS PEAK_KB" of one run.
measure() {
    local dump=$1
    shift
    $TIME_BIN -f '%e %M' -o "$WORK/time" "$BIN" --no-http-cache --dump "$dump" --symbols "$ISF" "$@" \
        >/dev/null 2>"$WORK/stderr" || { echo "failed: $(tail -1 "$WORK/stderr")"; return; }
    cat "$WORK/time"
}

echo "program:   $BIN"
echo "real-size: $REAL ($(($(stat -c %s "$REAL") >> 20)) MiB)"
echo "small:     $SMALL ($( [[ -r $SMALL ]] && echo $(($(stat -c %s "$SMALL") >> 20)) || echo absent) MiB)"
echo "machine:   $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"

hr "commands: wall time and peak RSS (best of 3 runs by time)"
printf '%-36s %-10s %10s %12s\n' command dump wall_s peak_MB
declare -A PEAK
for cmd in "list" "cat /sys/vavuvero/vavuvero.txt" "export /fs"; do
    for which in real small; do
        dump=$REAL
        [[ $which == small ]] && dump=$SMALL
        [[ -r $dump ]] || continue
        best_s='' best_kb=0
        for _ in 1 2 3; do
            rm -rf "$WORK/export"
            args=($cmd)
            [[ ${args[0]} == export ]] && args+=("$WORK/export")
            read -r s kb < <(measure "$dump" "${args[@]}")
            [[ $s == failed:* || -z $kb ]] && { best_s="$s $kb"; break; }
            if [[ -z $best_s ]] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s=$s; fi
            ((kb > best_kb)) && best_kb=$kb
        done
        PEAK[$cmd/$which]=$best_kb
        printf '%-36s %-10s %10s %12.1f\n' "$cmd" "$which" "$best_s" "$(awk -v k="$best_kb" 'BEGIN { print k / 1024 }')"
    done
    if [[ -n ${PEAK[$cmd/small]:-} && ${PEAK[$cmd/small]} -gt 0 ]]; then
        printf '%-36s peak RSS real/small = %.2f\n' "$cmd" \
            "$(awk -v a="${PEAK[$cmd/real]}" -v b="${PEAK[$cmd/small]}" 'BEGIN { print a / b }')"
    fi
done
rm -rf "$WORK/export"

if ! command -v fusermount3 >/dev/null || [[ ! -e /dev/fuse ]]; then
    echo "no FUSE here: mount figures skipped"
    exit 0
fi

hr "mount of the real-size dump"
mkdir -p "$MNT"
"$BIN" --no-http-cache --dump "$REAL" --symbols "$ISF" mount "$MNT" >"$WORK/mount.log" 2>&1 &
MPID=$!
for _ in $(seq 600); do
    [[ -e $MNT/mem/phys.raw ]] && break
    kill -0 "$MPID" 2>/dev/null || die "the mount ended: $(tail -3 "$WORK/mount.log")"
    sleep 0.1
done
[[ -e $MNT/mem/phys.raw ]] || die "the mount did not come up in 60 s"
hwm() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$MPID/status"; }
echo "server peak RSS after start-up: $(hwm) MB"

start=$EPOCHREALTIME
(cd "$MNT/fs" && find . -type f -print0 | xargs -0 -r sha256sum) >"$WORK/fs.sha256" 2>"$WORK/fs.err"
end=$EPOCHREALTIME
files=$(wc -l <"$WORK/fs.sha256")
bytes=$(cd "$MNT/fs" && find . -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
printf 'sha256sum of every /fs file: %d files, %.1f MB in %.2f s; server peak RSS %s MB\n' \
    "$files" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$(hwm)"
if [[ -s $HASHES ]]; then
    # guest lines: "HASH  srv/data/..."; ours: "HASH  ./srv/data/..."
    awk 'NR == FNR { sub(/^\.\//, "", $2); ours[$2] = $1; next }
         { total++; if (!($2 in ours)) missing++; else if (ours[$2] == $1) same++; else { diff++; print "  differs: " $2 } }
         END { printf "guest hashes: %d files, %d equal, %d differ, %d missing from /fs\n", total, same, diff, missing }' \
        "$WORK/fs.sha256" "$HASHES"
else
    echo "guest hashes: none ($HASHES absent)"
fi

hr "/mem/phys.raw through the mount vs the dump file directly (dd bs=1M, ${PHYS_MB} MiB)"
dd_rate() {
    dd if="$1" of=/dev/null bs=1M count="$PHYS_MB" 2>&1 |
        awk '/copied/ { for (i = 1; i <= NF; ++i) if ($i == "s,") s = $(i - 1); print $1 / s / 1e6 }'
}
dd_rate "$REAL" >/dev/null # the dump's pages into the page cache for both
best() { local b=0 r; for _ in 1 2 3; do r=$($1 "$2"); awk -v r="$r" -v b="$b" 'BEGIN { exit !(r > b) }' && b=$r; done; echo "$b"; }
direct=$(best dd_rate "$REAL")
mounted=$(best dd_rate "$MNT/mem/phys.raw")
printf 'direct %.0f MB/s, through the mount %.0f MB/s, ratio %.2f (best of 3 each)\n' "$direct" "$mounted" \
    "$(awk -v a="$mounted" -v b="$direct" 'BEGIN { print a / b }')"
echo "server peak RSS at the end: $(hwm) MB"
