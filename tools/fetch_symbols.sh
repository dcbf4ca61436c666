#!/usr/bin/env bash
# Produces an ISF symbol file for a Linux kernel, for tarvelin.
#
#   fetch_symbols.sh <kernel-release> <output.json.xz> [<vmlinux>]
#
# With a vmlinux (a kernel image carrying DWARF debug information), it is
# converted with dwarf2json when that converter is on PATH. Without one, a
# vmlinux of that release from a locally installed kernel debug package is
# used when present. This script never downloads anything: when no usable
# vmlinux is at hand it says what to install and exits non-zero.
#
# The output is written to a temporary file beside <output> and moved into
# place only once it is complete, so a failed run leaves an earlier file there
# unchanged. Exit status: 0 with the file at <output>, non-zero otherwise.
set -euo pipefail

prog=${0##*/}

die() {
    local code=$1
    shift
    printf '%s: %s\n' "$prog" "$*" >&2
    exit "$code"
}

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    printf 'usage: %s <kernel-release> <output.json.xz> [<vmlinux>]\n' "$prog" >&2
    exit 2
fi

release=$1
output=$2
vmlinux=${3-}

case $release in
    '' | *[!A-Za-z0-9._+~-]* | .*)
        die 2 "refusing kernel release '$release' (expected letters, digits and . _ + ~ -)"
        ;;
esac
[ -n "$output" ] || die 2 "empty output path"

if [ -z "$vmlinux" ]; then
    for candidate in \
        "/usr/lib/debug/boot/vmlinux-$release" \
        "/usr/lib/debug/lib/modules/$release/vmlinux" \
        "/usr/lib/debug/usr/lib/modules/$release/vmlinux" \
        "/lib/modules/$release/build/vmlinux"; do
        if [ -f "$candidate" ] && [ -r "$candidate" ]; then
            vmlinux=$candidate
            printf '%s: using local debug kernel %s\n' "$prog" "$vmlinux" >&2
            break
        fi
    done
fi

if [ -z "$vmlinux" ]; then
    die 3 "no vmlinux with debug information for $release is available locally, and this" \
        "script does not download anything. Install your distribution's kernel debug" \
        "package for $release (for example linux-image-$release-dbgsym on Ubuntu/Debian," \
        "kernel-debuginfo-$release on Fedora/RHEL), then re-run with --vmlinux <path>."
fi

[ -f "$vmlinux" ] && [ -r "$vmlinux" ] || die 4 "cannot read vmlinux '$vmlinux'"

converter=$(command -v dwarf2json || true)
if [ -z "$converter" ]; then
    die 5 "cannot convert '$vmlinux': no DWARF-to-ISF converter (dwarf2json) found on PATH." \
        "Install one and re-run, or convert by hand:" \
        "dwarf2json linux --elf '$vmlinux' | xz > '$output'"
fi
command -v xz >/dev/null 2>&1 || die 5 "cannot compress the ISF: xz not found on PATH"

outdir=$(dirname -- "$output")
mkdir -p -- "$outdir"
base=$(basename -- "$output")
tmp_json=$(mktemp -- "$outdir/.$base.XXXXXX.json.part") || die 6 "cannot create a file in $outdir"
tmp_xz=$(mktemp -- "$outdir/.$base.XXXXXX.part.xz") || { rm -f -- "$tmp_json"; die 6 "cannot create a file in $outdir"; }
trap 'rm -f -- "$tmp_json" "$tmp_xz"' EXIT

printf '%s: converting %s with %s\n' "$prog" "$vmlinux" "$converter" >&2
"$converter" linux --elf "$vmlinux" >"$tmp_json" || die 7 "dwarf2json failed on '$vmlinux'"
[ -s "$tmp_json" ] || die 7 "dwarf2json produced no output for '$vmlinux'"
xz -6 --check=crc64 -c -- "$tmp_json" >"$tmp_xz" || die 8 "xz compression failed"
chmod 0644 -- "$tmp_xz"
mv -f -- "$tmp_xz" "$output" || die 9 "cannot move the ISF into place at '$output'"
printf '%s: wrote %s\n' "$prog" "$output" >&2
