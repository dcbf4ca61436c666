#!/usr/bin/env bash
# Installs what is missing, builds, makes (or finds) a real memory dump and
# shows what tarvelin reads in it: the overview, the memory map of a server
# process and the process table.
#
#   scripts/run-sample.sh             the tour above
#   scripts/run-sample.sh ARGS...     tarvelin ARGS on the sample dump
#                                     (list, dmesg, cat /sys/banner.txt ...)
#
# The dump is the team corpus's guest-a when ../shared/corpus is beside the
# project, else the sample that scripts/make-sample-dump.sh makes with QEMU
# (about a minute the first time, then kept). TARVELIN_SAMPLE=own takes the
# made sample even when the corpus is there. The kernel's types and symbols
# (the ISF) for the made sample are converted from the BTF and kallsyms
# inside the dump and kept beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVELIN_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "run-sample: building tarvelin in $BUILD (a few minutes the first time)"
cmake --build "$BUILD" -j"$(nproc)" --target tarvelin
TV=$BUILD/tarvelin

if [ -f ../shared/corpus/fetch.sh ] && [ "${TARVELIN_SAMPLE:-}" != own ]; then
    bash ../shared/corpus/fetch.sh guest-a
    DUMP=${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw
    SYMBOLS=(--symbols ../shared/corpus/isf/6.1.0-58-amd64.json.xz)
else
    bash scripts/make-sample-dump.sh
    SAMPLE=$(bash scripts/make-sample-dump.sh --print-dir)
    DUMP=$SAMPLE/sample.raw
    mkdir -p "$SAMPLE/symbols"
    isf=$(ls "$SAMPLE"/symbols/*.json.xz 2>/dev/null | head -1 || true)
    if [ -n "$isf" ]; then
        SYMBOLS=(--symbols "$isf")
    else
        echo "run-sample: the first opening converts the kernel's types from the dump's BTF (kept in $SAMPLE/symbols)"
        SYMBOLS=(--symbol-cache "$SAMPLE/symbols" --no-http-cache)
    fi
fi

if [ $# -gt 0 ]; then
    exec "$TV" --dump "$DUMP" "${SYMBOLS[@]}" "$@"
fi

echo "== tarvelin --dump $DUMP"
"$TV" --dump "$DUMP" "${SYMBOLS[@]}"
# after the first opening the ISF is found again in the symbol cache
if [ -n "${SAMPLE:-}" ] && [ "${SYMBOLS[0]}" != --symbols ]; then
    isf=$(ls "$SAMPLE"/symbols/*.json.xz 2>/dev/null | head -1 || true)
    [ -n "$isf" ] && SYMBOLS=(--symbols "$isf")
fi
table=$("$TV" --dump "$DUMP" "${SYMBOLS[@]}" -q list)
# the web server's folder name under /proc, else init's
proc=$(awk '$6 == "httpd" {print $1 "-httpd"; exit}' <<<"$table")
[ -n "$proc" ] || proc=1-init
echo
echo "== tarvelin cat /proc/$proc/maps"
"$TV" --dump "$DUMP" "${SYMBOLS[@]}" -q cat "/proc/$proc/maps"
echo
echo "== tarvelin list"
printf '%s\n' "$table"
