#!/usr/bin/env bash
# Compares what two builds of the program print for the same dumps: the
# process table, the kernel log, the tree and every file under /proc and
# /sys (proc.dmp included). Prints one line per dump and the differences, and
# exits non-zero when any output differs. Use it to show that a change which
# should not alter output (a restructuring) did not.
#
#   scripts/compare-outputs.sh OLD_PROGRAM NEW_PROGRAM ISF DUMP...
set -euo pipefail
if [ $# -lt 4 ]; then
    echo "usage: $0 OLD_PROGRAM NEW_PROGRAM ISF DUMP..." >&2
    exit 2
fi
old=$1 new=$2 isf=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for dump in "$@"; do
    for side in old new; do
        program=${!side}
        out="$work/$side"
        rm -rf "$out"
        mkdir -p "$out"
        for command in list dmesg tree; do
            NO_COLOR=1 "$program" -q --dump "$dump" --symbols "$isf" "$command" >"$out/$command.txt"
        done
        for subtree in proc sys; do
            NO_COLOR=1 "$program" -q --dump "$dump" --symbols "$isf" export "/$subtree" "$out/$subtree" >/dev/null
        done
    done
    if diff -r "$work/old" "$work/new" >"$work/diff.txt"; then
        echo "same: $(basename "$dump") ($(find "$work/new" -type f | wc -l) files)"
    else
        echo "DIFFERENT: $(basename "$dump")"
        head -50 "$work/diff.txt"
        status=1
    fi
done
exit $status
