#!/usr/bin/env bash
# Installs what is missing, builds, materialises the real dumps (when the
# corpus is beside the project), makes the sample machine (where QEMU is
# installed) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVELIN_BUILD_DIR:-build}
# A compiler cache, where there is one, makes a rebuild of unchanged sources
# (another checkout, a later run) take seconds.
# The tests' precompiled header wants ccache told that its defines and time
# macros may be taken as they stand, or ccache compiles them uncached.
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_SLOPPINESS=pch_defines,time_macros;ccache")
fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
# Every executable (the program, the tests, the converter, the benchmarks
# and the fuzz seed maker) and the fuzz targets' sources, so that a target
# no test runs still has to compile; the benchmarks are built, not run.
cmake --build "$BUILD" -j"$(nproc)"
# Every source once more with clang, warnings as errors: syntax only here,
# save the library and the fuzz targets, which the fuzz build below compiles
# with clang.
bash scripts/clang-check.sh --except-fuzz-build
if [ -f ../shared/corpus/fetch.sh ]; then
    bash ../shared/corpus/fetch.sh guest-a guest-c
    # The kernel dumped before its first user process, and the honest
    # machine at awkward moments: each unpacked once, and again only when
    # the packed copy is newer than the unpacked one.
    cache=${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}
    for packed in ../shared/corpus/early-boot/before-init.elf.xz ../shared/corpus/moments/*.xz; do
        [ -f "$packed" ] || continue
        out="$cache/$(basename "$(dirname "$packed")")/$(basename "$packed" .xz)"
        if [ ! -f "$out" ] || [ "$packed" -nt "$out" ]; then
            mkdir -p "$(dirname "$out")"
            xz -T2 -dc "$packed" > "$out.tmp"
            mv "$out.tmp" "$out"
        fi
    done
else
    echo "test: ../shared/corpus is absent: the tests on real dumps will be skipped"
fi
# The sample machine (scripts/make-sample-dump.sh, kept in
# ~/.cache/tarvelin/sample), made before the tests that read it: the sample
# suite would make it itself, but the tests that only open it would have
# run by then and been skipped. Where QEMU is installed (scripts/setup.sh
# installs it); TARVELIN_SKIP_SAMPLE=1 leaves it out. Under software
# emulation it takes a few minutes the first time, seconds once made; a
# machine that cannot be had (no package registry: status 3) or fails is
# said, and its tests say the rest.
if [ "${TARVELIN_SKIP_SAMPLE:-}" != 1 ] && command -v qemu-system-x86_64 >/dev/null 2>&1; then
    sample_status=0
    bash scripts/make-sample-dump.sh || sample_status=$?
    case $sample_status in
        0) ;;
        3) echo "test: the sample machine's kernel package could not be downloaded: its tests will be skipped" ;;
        *) echo "test: scripts/make-sample-dump.sh failed (status $sample_status): the sample's tests will say why" ;;
    esac
fi
# Each fuzz target for about 10 s (only where clang is installed): a smoke
# run, which also builds the library with clang and warnings as errors; the
# test run comes last so that its summary closes the output.
if command -v clang++ >/dev/null 2>&1; then
    TARVELIN_BUILD_DIR="$BUILD" bash scripts/fuzz.sh 10
fi
(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" "$@")
