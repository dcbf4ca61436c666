#!/usr/bin/env bash
# Start-up cost against dump size: `list` on a corpus dump and on a large
# sparse raw image built from it, side by side (wall time and peak RSS,
# the dump's mapped pages included).
#
# The large image is the guest's RAM placed at its own physical addresses
# inside a raw file of SIZE_GIB GiB; the rest is holes (a sparse file, so it
# costs no disk). A second large image, the "dense" variant, fills one GiB
# above the guest's RAM with non-zero bytes (no banner, no kernel) to show
# the cost of stored data the probes never touch.
#
# Usage: bench/bench_large_dump.sh [PROGRAM [DUMP [ISF [SIZE_GIB]]]]
#   PROGRAM  default $TARVELIN_BIN, else build/tarvelin under the repo root
#   DUMP     a raw dump; default ${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw
#   ISF      default ../shared/corpus/isf/6.1.0-58-amd64.json.xz relative to the repo root
#   SIZE_GIB default 16
# Knobs: TARVELIN_BENCH_RUNS (default 5; the best and the median are shown),
#        TARVELIN_BENCH_DENSE=0 skips the dense variant,
#        TMPDIR: where the images are built (removed on exit).
# It prints figures and checks nothing.

set -uo pipefail
export LC_ALL=C NO_COLOR=1

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-${TARVELIN_BIN:-$repo/build/tarvelin}}
DUMP=${2:-${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw}
ISF=${3:-$repo/../shared/corpus/isf/6.1.0-58-amd64.json.xz}
SIZE_GIB=${4:-16}
RUNS=${TARVELIN_BENCH_RUNS:-5}
DENSE=${TARVELIN_BENCH_DENSE:-1}

die() { echo "bench_large_dump: $*" >&2; exit 1; }
[[ -x $BIN ]] || die "program not found or not executable: $BIN"
[[ -r $DUMP ]] || die "dump not readable: $DUMP"
[[ -r $ISF ]] || die "ISF not readable: $ISF"
[[ -x /usr/bin/time ]] || die "/usr/bin/time is needed"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvelin-large.XXXXXX") || die "no temp folder"
trap 'rm -rf "$work"' EXIT

dump_bytes=$(stat -c %s "$DUMP")
large=$work/large-${SIZE_GIB}g.raw
cp --sparse=always "$DUMP" "$large" || die "cannot copy $DUMP"
truncate -s "${SIZE_GIB}G" "$large" || die "cannot grow $large"
images=("$DUMP" "$large")
if [[ $DENSE == 1 ]]; then
    dense=$work/dense-${SIZE_GIB}g.raw
    cp --sparse=always "$large" "$dense"
    # One GiB of non-zero bytes right above the guest's RAM.
    head -c $((1 << 30)) /dev/zero | tr '\0' '\125' |
        dd of="$dense" bs=1M seek=$(((dump_bytes + (1 << 20) - 1) >> 20)) conv=notrunc status=none
    images+=("$dense")
fi

# One run: "seconds kilobytes".
run_once() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$BIN" --dump "$1" --symbols "$ISF" --no-http-cache list \
        >"$work/out" 2>"$work/err" || { tail -3 "$work/err" >&2; die "list failed on $1"; }
    cat "$work/time"
}

printf '%-34s %10s %10s %10s %12s %9s\n' image "size" "best s" "median s" "peak RSS MB" processes
declare -A best_of
for image in "${images[@]}"; do
    times=() rss=0
    run_once "$image" >/dev/null # warm the page cache
    for ((i = 0; i < RUNS; i++)); do
        read -r t m < <(run_once "$image")
        times+=("$t")
        ((m > rss)) && rss=$m
    done
    sorted=($(printf '%s\n' "${times[@]}" | sort -g))
    best=${sorted[0]} median=${sorted[$((RUNS / 2))]}
    best_of[$image]=$best
    procs=$(grep -cE '^ +[0-9]+ ' "$work/out")
    size=$(awk -v b="$(stat -c %s "$image")" 'BEGIN { printf "%.1f GiB", b / 2^30 }')
    printf '%-34s %10s %10s %10s %12.1f %9s\n' "$(basename "$image")" "$size" "$best" "$median" \
        "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$procs"
done
awk -v s="${best_of[$DUMP]}" -v l="${best_of[$large]}" \
    'BEGIN { printf "time ratio large/small (best): %.2f (goal: at most 1.5)\n", (s > 0 ? l / s : 0) }'
