#!/usr/bin/env bash
# Produces an ISF symbol file for a Linux kernel, for tarvelin.
#
#   fetch_symbols.sh <kernel-release> <output.json.xz> [<vmlinux>]
#
# With a vmlinux (a kernel image carrying debug information) it converts that
# image. Without one it uses a vmlinux of that release from a locally
# installed kernel debug package, and failing that fetches the distribution's
# kernel debug package with the distribution's own tools (Debian and Ubuntu:
# `apt-get download`, which needs no root and checks the package against the
# signed archive index), unpacks only the vmlinux from it (nothing in the
# package is run) and converts that.
#
# Converters, first found wins:
#   dwarf2json                 (types from DWARF; on PATH)
#   tarvelin-vmlinux-isf       (types from the image's .BTF section, symbols
#                               from its symbol table; built with tarvelin:
#                               $TARVELIN_VMLINUX_ISF, PATH, or the build
#                               folder beside this script's folder)
#
# The output is written to a temporary file beside <output> and moved into
# place only once it is complete, so a failed run leaves an earlier file there
# unchanged. Exit status: 0 with the file at <output>, non-zero otherwise,
# with one line on standard error saying what is missing and how to get it.
set -euo pipefail

prog=${0##*/}
script_dir=$(cd -- "$(dirname -- "$0")" && pwd)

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

# The release comes from the dump: it only ever names packages and files
# after this check (a digit first, then letters, digits and . _ + ~ -).
case $release in
    [0-9]*) ;;
    *) die 2 "refusing kernel release '$release' (expected a digit first, then letters, digits and . _ + ~ -)" ;;
esac
case $release in
    *[!A-Za-z0-9._+~-]* | *..*)
        die 2 "refusing kernel release '$release' (expected a digit first, then letters, digits and . _ + ~ -)"
        ;;
esac
[ "${#release}" -le 128 ] || die 2 "refusing kernel release of ${#release} characters (at most 128)"
[ -n "$output" ] || die 2 "empty output path"

work=""
tmp_json=""
tmp_xz=""
cleanup() {
    rm -f -- "$tmp_json" "$tmp_xz"
    [ -z "$work" ] || rm -rf -- "$work"
}
trap cleanup EXIT

is_elf() {
    [ "$(head -c 4 -- "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]
}

# Fetches the kernel's debug package with apt and unpacks its vmlinux into
# $work; sets vmlinux.
fetch_debug_vmlinux() {
    command -v apt-get >/dev/null 2>&1 ||
        die 10 "cannot fetch the debug kernel for $release: apt-get not found (fetching works on Debian/Ubuntu;" \
            "elsewhere install the distribution's kernel debug package, e.g. kernel-debuginfo-$release," \
            "and re-run with --vmlinux <path>)"
    command -v dpkg-deb >/dev/null 2>&1 ||
        die 10 "cannot unpack the debug kernel for $release: dpkg-deb not found (install the dpkg package)"
    work=$(mktemp -d -- "${TMPDIR:-/tmp}/fetch_symbols.XXXXXX") || die 6 "cannot create a work folder"

    # Debian names it linux-image-<release>-dbg; Ubuntu ships -dbgsym
    # packages (from ddebs.ubuntu.com), signed or unsigned flavour.
    local packages=("linux-image-$release-dbg" "linux-image-unsigned-$release-dbgsym" "linux-image-$release-dbgsym")
    local pkg deb=""
    for pkg in "${packages[@]}"; do
        printf '%s: fetching %s with apt-get download\n' "$prog" "$pkg" >&2
        if (cd -- "$work" && apt-get download "$pkg" </dev/null >>"$work/apt.log" 2>&1); then
            for deb in "$work"/*.deb; do
                [ -f "$deb" ] && break
                deb=""
            done
            [ -n "$deb" ] && break
        fi
    done
    [ -n "$deb" ] ||
        die 11 "no debug package for $release could be fetched with apt-get (tried ${packages[*]});" \
            "on Debian the -dbg package is in the main archive of the matching release (check /etc/apt/sources.list" \
            "and run apt-get update), on Ubuntu add the ddebs.ubuntu.com archive; or install it by hand and" \
            "re-run with --vmlinux <path>"

    printf '%s: unpacking the vmlinux from %s\n' "$prog" "${deb##*/}" >&2
    mkdir -p -- "$work/unpacked"
    local members=("./usr/lib/debug/boot/vmlinux-$release" "./usr/lib/debug/lib/modules/$release/vmlinux")
    # Only these members are written (a member the package lacks makes tar
    # complain, which is why its status is not used); nothing is run.
    dpkg-deb --fsys-tarfile "$deb" |
        tar -x -C "$work/unpacked" --no-same-owner --no-same-permissions -f - -- "${members[@]}" 2>/dev/null || true
    local member
    for member in "${members[@]}"; do
        if [ -f "$work/unpacked/$member" ] && [ ! -L "$work/unpacked/$member" ]; then
            vmlinux="$work/unpacked/$member"
            break
        fi
    done
    [ -n "$vmlinux" ] || die 12 "the package ${deb##*/} holds no vmlinux for $release (looked for ${members[*]})"
    rm -f -- "$deb"
    is_elf "$vmlinux" || die 12 "the vmlinux unpacked from ${deb##*/} is not an ELF file"
}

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

# The converter is looked for before anything is downloaded.
dwarf2json=$(command -v dwarf2json || true)
btf_converter=""
if [ -z "$dwarf2json" ]; then
    for candidate in "${TARVELIN_VMLINUX_ISF-}" "$(command -v tarvelin-vmlinux-isf || true)" \
        "$script_dir/../build/tarvelin-vmlinux-isf"; do
        if [ -n "$candidate" ] && [ -f "$candidate" ] && [ -x "$candidate" ]; then
            btf_converter=$candidate
            break
        fi
    done
fi
if [ -z "$dwarf2json" ] && [ -z "$btf_converter" ]; then
    die 5 "no vmlinux-to-ISF converter found: install dwarf2json on PATH, or build tarvelin-vmlinux-isf" \
        "(cmake --build build --target tarvelin-vmlinux-isf) and put it on PATH or name it in \$TARVELIN_VMLINUX_ISF"
fi
command -v xz >/dev/null 2>&1 || die 5 "cannot compress the ISF: xz not found on PATH (install the xz-utils package)"

[ -n "$vmlinux" ] || fetch_debug_vmlinux
[ -f "$vmlinux" ] && [ -r "$vmlinux" ] || die 4 "cannot read vmlinux '$vmlinux'"

outdir=$(dirname -- "$output")
mkdir -p -- "$outdir"
base=$(basename -- "$output")
tmp_json=$(mktemp -- "$outdir/.$base.XXXXXX.json.part") || die 6 "cannot create a file in $outdir"
tmp_xz=$(mktemp -- "$outdir/.$base.XXXXXX.part.xz") || die 6 "cannot create a file in $outdir"

if [ -n "$dwarf2json" ]; then
    printf '%s: converting %s with %s\n' "$prog" "$vmlinux" "$dwarf2json" >&2
    "$dwarf2json" linux --elf "$vmlinux" >"$tmp_json" || die 7 "dwarf2json failed on '$vmlinux'"
    [ -s "$tmp_json" ] || die 7 "dwarf2json produced no output for '$vmlinux'"
    xz -6 --check=crc64 -c -- "$tmp_json" >"$tmp_xz" || die 8 "xz compression failed"
else
    printf '%s: converting %s with %s\n' "$prog" "$vmlinux" "$btf_converter" >&2
    "$btf_converter" "$vmlinux" "$release" "$tmp_xz" || die 7 "$btf_converter failed on '$vmlinux'"
    [ -s "$tmp_xz" ] || die 7 "$btf_converter produced no output for '$vmlinux'"
fi
chmod 0644 -- "$tmp_xz"
mv -f -- "$tmp_xz" "$output" || die 9 "cannot move the ISF into place at '$output'"
printf '%s: wrote %s\n' "$prog" "$output" >&2
