#!/usr/bin/env bash
# Compiles every source of every target (the library, the program, the
# plug-in stand-in, the tests, the converter, the benchmarks, the fuzz seed
# maker and the fuzz targets) with clang, syntax only and with warnings as
# errors, so that the program builds with clang as well as with gcc. The
# compile commands come from a clang configuration in build-clang/; nothing
# is built there. Fails on the first pass that finds an error or a warning
# (every file is still checked).
#
#   scripts/clang-check.sh [--except-fuzz-build]
#
# --except-fuzz-build leaves out the library's and the fuzz targets' sources,
# which scripts/fuzz.sh compiles with clang and warnings as errors anyway.
#
# TARVELIN_CLANG_BUILD_DIR names the configuration's folder (build-clang/),
# TARVELIN_JOBS the number of compilers run at once (every core).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TARVELIN_CLANG_BUILD_DIR:-build-clang}
JOBS=${TARVELIN_JOBS:-$(nproc)}
skip='^$'
case "${1:-}" in
    "") ;;
    --except-fuzz-build) skip=' -o CMakeFiles/(orvik|tarvelin_fuzz_sources)\.dir/' ;;
    *)
        echo "usage: $0 [--except-fuzz-build]" >&2
        exit 2
        ;;
esac

for tool in clang++ jq; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "clang-check: $tool is not installed (scripts/setup.sh installs it)" >&2
        exit 1
    fi
done
cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# One command a source file (a file two targets compile is checked once),
# each run in its own directory, NUL-separated.
jq -j --arg skip "$skip" 'unique_by(.file)[] | select(.command | test($skip) | not) | "cd \(.directory | @sh) && \(.command) -fsyntax-only -Werror\u0000"' \
    "$BUILD/compile_commands.json" >"$BUILD/syntax-commands"
count=$(tr -cd '\0' <"$BUILD/syntax-commands" | wc -c)
start=$SECONDS
if ! xargs -0 -n1 -P"$JOBS" bash -c 'eval "$1"' clang-check <"$BUILD/syntax-commands"; then
    echo "clang-check: clang found errors or warnings (above)" >&2
    exit 1
fi
echo "clang-check: $count sources compile with clang without a warning ($((SECONDS - start)) s)"
