#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/), makes their seeds
# with the tests' fixture builders (through the normal build's
# make_fuzz_seeds) and runs every target for a fixed time, as many at once as
# there are cores, then prints each target's executions per second. Fails
# when a target finds a crash, a leak, a timeout or an out-of-memory input
# (the input is kept in build-fuzz/).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET [TARGET...]]     default 20 s, every target
#
# TARVELIN_BUILD_DIR names the normal build (default build/), which must
# hold make_fuzz_seeds; TARVELIN_FUZZ_BUILD_DIR the fuzz build (build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-20}
shift || true
BUILD=${TARVELIN_BUILD_DIR:-build}
FUZZ_BUILD=${TARVELIN_FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${TARVELIN_JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is not installed; the fuzz targets are not built"
    exit 0
fi
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Warnings are errors here: this build is also the clang check of the
# library and the fuzz targets (scripts/clang-check.sh --except-fuzz-build).
cmake -S . -B "$FUZZ_BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVELIN_FUZZ=ON -DTARVELIN_TESTS=OFF -DCMAKE_CXX_FLAGS=-Werror "${launcher[@]}" >/dev/null
cmake --build "$FUZZ_BUILD" -j"$JOBS"

if [ ! -x "$BUILD/make_fuzz_seeds" ]; then
    cmake --build "$BUILD" -j"$JOBS" --target make_fuzz_seeds
fi
seeds="$FUZZ_BUILD/seeds"
rm -rf "$seeds"
"$BUILD/make_fuzz_seeds" "$seeds"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for t in fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$t" .cpp)")
    done
fi

# One target run; its status and figures go to $FUZZ_BUILD/$t.status.
run_target() {
    local t=$1
    local corpus="$FUZZ_BUILD/corpus/$t"
    mkdir -p "$corpus" "$FUZZ_BUILD/crashes/$t"
    local seed_dir="$seeds/$t"
    [ -d "$seed_dir" ] || seed_dir=""
    local log="$FUZZ_BUILD/$t.log"
    local status=ok
    # 2 GB of RSS and 10 s per input are far beyond what a dump reader may
    # spend on these small inputs.
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 "$FUZZ_BUILD/$t" \
        -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -timeout=10 -max_len=262144 \
        -print_final_stats=1 -artifact_prefix="$FUZZ_BUILD/crashes/$t/" \
        "$corpus" ${seed_dir:+"$seed_dir"} >"$log" 2>&1 || status=FAILED
    echo "$status" > "$FUZZ_BUILD/$t.status"
}

# The targets run side by side, one a core.
running=0
for t in "${targets[@]}"; do
    if [ "$running" -ge "$JOBS" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
done
wait

failed=0
report=""
for t in "${targets[@]}"; do
    log="$FUZZ_BUILD/$t.log"
    status=$(cat "$FUZZ_BUILD/$t.status" 2>/dev/null || echo FAILED)
    if [ "$status" != ok ]; then
        failed=1
        tail -n 40 "$log"
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n1)
    report+=$(printf '%-20s %10s execs/s %12s runs %6s MB peak  %s' "$t" "${rate:-?}" "${execs:-?}" "${rss:-?}" "$status")
    report+=$'\n'
done
echo
echo "fuzz: ${SECONDS_PER_TARGET} s per target, up to $JOBS at a time"
printf '%s' "$report"
exit $failed
