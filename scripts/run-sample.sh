#!/usr/bin/env bash
# Installs what is missing, builds, materialises the sample dump and shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVELIN_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target tarvelin
bash ../shared/corpus/fetch.sh guest-a
DUMP=${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw
ISF=../shared/corpus/isf/6.1.0-58-amd64.json.xz
"$BUILD"/tarvelin --dump "$DUMP" --symbols "$ISF" "$@"
