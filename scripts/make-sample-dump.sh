#!/usr/bin/env bash
# make-sample-dump.sh: make a real memory dump of a small Linux machine to try
# tarvelin on, from Debian's packages alone.
#
#   scripts/make-sample-dump.sh [--dir DIR] [--kernel-pkg PKG] [--ram SIZE] [--cpus N]
#                               [--accel auto|kvm|tcg] [--force]
#   scripts/make-sample-dump.sh [--ram SIZE] [--cpus N] --print-dir   (where it is kept)
#   scripts/make-sample-dump.sh --live PIECES[:GAP][,PIECES[:GAP]...] [--copies N]
#                               [--live-dir DIR] [--name NAME] [--settle SECONDS]
#                               [--ram SIZE] [--cpus N] [--accel ...]   (copies while it runs)
#
# It downloads a Debian kernel image package with apt (only the package
# registry is needed), builds a busybox initramfs that starts a handful of
# ordinary processes (a shell on the console, a web server on port 8080, a
# worker with markers in its environment and command line, a system logger),
# boots it under QEMU (KASLR on, 256 MiB, 2 vCPUs, no network), waits until
# the processes run, stops the machine and saves its memory through QEMU's
# monitor twice: an ELF core (dump-guest-memory) and a raw image (file offset
# = physical address, holes zero). The raw image holds each RAM range as QEMU
# maps it (`info mtree`: below 4 GiB, and above 4 GiB from about 2.75 GiB of
# RAM on), read from the monitor, not assumed.
#
# --accel auto (the default) runs the guest under KVM when /dev/kvm can be
# opened for reading and writing and the CPU offers its virtualisation (vmx
# or svm in /proc/cpuinfo), and under software emulation (TCG) otherwise, or
# when QEMU cannot start KVM (QEMU is given both, KVM first);
# kvm or tcg asks for one. Which one ran is asked of the monitor (info kvm)
# and recorded: accel= in sample.info and in each live copy's log. (Where
# the live-copy campaign of bench/ was first run, /dev/kvm opened but the
# CPU offered no vmx or svm, and a KVM guest never booted: TCG ran.)
# --cpus N (1 to 8, default 2; 2 and 4 are the ones tried) sets the vCPUs.
#
# The machine is busy, as an ordinary server is, when it is stopped: cgroup v2
# with the pids, memory and cpu controllers on and tasks moved between cgroups
# over and over; processes and threads that start and end, and forks and
# thread starts refused by a cgroup's pids.max; a module (nls_utf8, from the
# kernel package) loaded and unloaded over and over; a process in a mount
# namespace of its own with its own mount; a file bind-mounted over a file;
# two mounts stacked on one point; a lazily unmounted mount still held by a
# process; a memory cgroup whose OOM killer kills a task again and again; a
# service at nice 19 that daemonises by a double fork over and over while
# CPU-bound work keeps both CPUs busy; a process holding a 1 GiB anonymous
# pool in areas of 128 MiB of which a page per MiB is touched; a rootless
# container: a user's process in new user, mount and PID namespaces (uid 0
# inside is host uid 200000), whose root is an overlay (overlay.ko, from the
# kernel package) of a folder of the root file system entered by pivot_root,
# with its own /proc and a process that read a file of the image through the
# overlay; an exec storm of short jobs (/bin/true, /bin/date) from two
# workers; a child subreaper that adopts and reaps the orphans of its child's
# double forks (each orphan execs a short usleep); a daemon (cred-daemon)
# whose 12 threads change their own credentials in a loop (setresuid and
# setresgid by raw system calls, one thread at a time; its main thread stays
# root); a process of four threads one of which, never the leader, execs the
# program again, whose new image does the same (the kernel's de_thread in a
# loop); threads started 16 to 32 at once and joined, over and over; a
# tracer that attaches to its sleeping sibling (PTRACE_ATTACH, or
# PTRACE_SEIZE and PTRACE_INTERRUPT) and detaches, over and over; children
# that start a session (setsid) or a process group (setpgid), half of them
# in new UTS and mount namespaces (unshare), and a child moving between
# process groups; vfork children, and children forked with CLONE_PARENT by
# a middle process that ends. The churn and the container's set-up are
# scripts/sample-busy.c,
# built here with the host's compiler (cc -static).
#
# --live copies the machine while it runs, as LiME, AVML or a hypervisor's
# memory save do: once the guest is ready (and SECONDS more, --settle,
# default 2), QEMU's monitor saves (pmemsave) each RAM range in PIECES parts
# of equal size, in ascending physical address, GAP seconds apart (default
# 0; the vCPUs run through each part and between parts). Each PIECES[:GAP]
# of the list is one copy; --copies N takes the list N times over, 1 s apart.
# Then the machine is stopped and saved once more, whole: the stopped copy of
# the same machine. Results, in --live-dir (default DIR/live; the stopped
# sample of DIR is neither needed nor touched):
#   NAME-KK-Pp-Gs.raw           copy KK (01, 02 ...), P pieces per range, GAP
#                               G s: file offset = physical address, holes zero
#   NAME-KK-Pp-Gs.log           how it was made (accel=, cpus=, ram_mb=,
#                               kaslr_text=, pieces_per_range=, gap_s=,
#                               range= lines) and when each
#                               piece was read: "piece=I phys=FIRST-LAST
#                               start=T end=T" (T: the host's clock, seconds
#                               since the epoch, microseconds; start when the
#                               monitor was asked, end when it had answered),
#                               then copy_start=, copy_end=, window_s=
#   NAME-stopped.raw, .log      the machine, paused, saved after the copies
#   NAME-guest.log              the guest's account of itself (report.log)
# NAME defaults to live-RAMM-Ncpu-YYYYmmddTHHMMSS. The process table of the
# guest (SAMPLE-PS in NAME-guest.log) was read before the copies; processes
# come and go during them.
#
# --ram SIZE (e.g. 3G, 1536M; default 256M) makes a real-size machine instead:
# from 1 GiB up, the guest also fills its page cache (a few hundred MiB of
# files in tmpfs, some large, many small, one sparse) and starts a few dozen
# more processes, so that the kernel's structures are spread over gigabytes.
# It keeps the SHA-256 of those files (guest/hashes.txt). Such a sample is
# kept apart, in .../tarvelin/sample-SIZE (e.g. sample-3072M).
#
# Results, in DIR (default $TARVELIN_SAMPLE_DIR, else
# ${XDG_CACHE_HOME:-~/.cache}/tarvelin/sample):
#   sample.raw, sample.elf      the same stopped machine, two formats
#   sample.info                 kernel package, QEMU version, timings
#   guest/processes.tsv         the guest's own process table (pid ppid uid comm)
#   guest/signals.tsv           the same processes' blocked, ignored and caught
#                               signals (pid and three masks, in decimal, as
#                               /proc/PID/stat gives them), but of the two
#                               that start threads all the time
#   guest/text.txt              the guest's own /proc/kallsyms line for _text
#   guest/console.log           the serial console
#   guest/hashes.txt            sha256sum of the workload's files (--ram >= 1G)
#   guest/bound.txt             sha256sum of files reached through bind mounts
#                               of a folder, by each of their paths
#   guest/mountinfo.txt         the guest's own /proc/self/mountinfo
#   guest/mounted-over.txt      sha256sum of /etc/app.conf (a file bound over
#                               a file), /srv/stack/upper.txt and lower.txt
#                               (two stacked mounts: the lower one's file
#                               cannot be opened there)
#   guest/busy.txt              how much churn had run when the report began
#                               and when it ended (forks, refusals, moves, loads,
#                               daemons, OOM kills)
#   guest/container.tsv         the rootless container's processes (host pid,
#                               pid in its namespace, host uid, comm)
#   guest/overlay.txt           the container's overlay: "lowerdir=FOLDER", then
#                               sha256sum of /var/lib/app/image.txt as the
#                               container read it through the overlay
# A second run finds them and takes no time; --force makes them again (so
# does a change to this script).
#
# Needs: qemu-system-x86_64, busybox (static), cpio, gzip, apt-get, dpkg-deb,
# cc with the static C library (scripts/setup.sh installs them). About a
# minute of emulation, plus the download of the kernel package (about 70 MB)
# the first time.
#
# Exit status: 0 done, 1 failed, 2 bad option, 3 the kernel package could not
# be had from the package registry.
#
# Environment: TARVELIN_SAMPLE_DIR (the folder), TARVELIN_SAMPLE_KERNEL_PKG
# (the kernel package), TARVELIN_SAMPLE_BOOT_TIMEOUT (seconds, default 600).
set -euo pipefail

SCRIPT=$(readlink -f "${BASH_SOURCE[0]}")
BUSY_SRC=$(dirname "$SCRIPT")/sample-busy.c
DEFAULT_KERNEL_PKG=linux-image-6.1.0-58-amd64
RAM_MB=256
HTTP_PORT=8080

default_dir() {
    if [ -n "${TARVELIN_SAMPLE_DIR:-}" ]; then
        echo "$TARVELIN_SAMPLE_DIR"
    elif [ -n "${XDG_CACHE_HOME:-}" ]; then
        echo "$XDG_CACHE_HOME/tarvelin/sample"
    elif [ -n "${HOME:-}" ]; then
        echo "$HOME/.cache/tarvelin/sample"
    else
        echo "/var/tmp/tarvelin-sample"
    fi
}

# MiB from "3G", "1536M" or "1536"; nothing when it does not parse
ram_mb() {
    case $1 in
        *[gG]) n=${1%[gG]}; unit=1024 ;;
        *[mM]) n=${1%[mM]}; unit=1 ;;
        *) n=$1; unit=1 ;;
    esac
    case $n in ''|*[!0-9]*) return 0 ;; esac
    [ ${#n} -le 6 ] && echo $(( 10#$n * unit ))
}

# usage_error MESSAGE: a bad option (exit status 2)
usage_error() { echo "make-sample-dump: $*" >&2; exit 2; }
# count_in TEXT LOW HIGH: TEXT is a count from LOW to HIGH, digits only
count_in() { case $1 in ''|*[!0-9]*) return 1 ;; esac; [ ${#1} -le 6 ] && [ $(( 10#$1 )) -ge "$2" ] && [ $(( 10#$1 )) -le "$3" ]; }
# seconds_ok TEXT: seconds as "0.15", "2" or ".3", below 100
seconds_ok() { [[ $1 =~ ^[0-9]{0,2}(\.[0-9]{1,6})?$ ]] && [ -n "$1" ] && [ "$1" != . ]; }

DIR=
KERNEL_PKG=${TARVELIN_SAMPLE_KERNEL_PKG:-$DEFAULT_KERNEL_PKG}
BOOT_TIMEOUT=${TARVELIN_SAMPLE_BOOT_TIMEOUT:-600}
FORCE=0
PRINT_DIR=0
CPUS=2
ACCEL=auto
LIVE_SPECS=()
LIVE_COPIES=1
LIVE_DIR=
LIVE_NAME=
SETTLE=2
while [ $# -gt 0 ]; do
    case $1 in
        --dir) DIR=$2; shift 2 ;;
        --kernel-pkg) KERNEL_PKG=$2; shift 2 ;;
        --ram)
            RAM_MB=$(ram_mb "${2:-}")
            if [ -z "$RAM_MB" ] || [ "$RAM_MB" -lt 128 ] || [ "$RAM_MB" -gt 65536 ]; then
                echo "make-sample-dump: --ram takes a size from 128M to 64G, e.g. 3G" >&2; exit 2
            fi
            shift 2 ;;
        --cpus) count_in "${2:-}" 1 8 || usage_error "--cpus takes 1 to 8 vCPUs"; CPUS=$(( 10#$2 )); shift 2 ;;
        --accel)
            case ${2:-} in auto|kvm|tcg) ACCEL=$2 ;; *) usage_error "--accel takes auto, kvm or tcg" ;; esac
            shift 2 ;;
        --live)
            IFS=, read -r -a specs <<< "${2:-}"
            [ ${#specs[@]} -gt 0 ] || usage_error "--live takes PIECES[:GAP], e.g. 8:0.15 or 32:0.04,128"
            for spec in "${specs[@]}"; do
                pieces=${spec%%:*}
                gap=0
                [ "$spec" = "$pieces" ] || gap=${spec#*:}
                count_in "$pieces" 1 4096 && seconds_ok "$gap" \
                    || usage_error "--live: $spec is not PIECES[:GAP] (1 to 4096 pieces, GAP in seconds, e.g. 8:0.15)"
                LIVE_SPECS+=("$(( 10#$pieces )):$gap")
            done
            shift 2 ;;
        --copies) count_in "${2:-}" 1 1000 || usage_error "--copies takes 1 to 1000"; LIVE_COPIES=$(( 10#$2 )); shift 2 ;;
        --live-dir) LIVE_DIR=${2:-}; [ -n "$LIVE_DIR" ] || usage_error "--live-dir takes a folder"; shift 2 ;;
        --name)
            [[ ${2:-} =~ ^[A-Za-z0-9][A-Za-z0-9._+-]{0,100}$ ]] || usage_error "--name takes letters, digits, . _ + -"
            LIVE_NAME=$2; shift 2 ;;
        --settle) seconds_ok "${2:-}" || usage_error "--settle takes seconds, e.g. 2"; SETTLE=$2; shift 2 ;;
        --force) FORCE=1; shift ;;
        --print-dir) PRINT_DIR=1; shift ;;
        -h|--help) sed -n '2,/^set -euo pipefail/{/^set -euo/d;p}' "$SCRIPT" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "make-sample-dump: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
LIVE=0
[ ${#LIVE_SPECS[@]} -eq 0 ] || LIVE=1
if [ -z "$DIR" ]; then
    DIR=$(default_dir)
    [ "$RAM_MB" = 256 ] || DIR=$DIR-${RAM_MB}M
    [ "$CPUS" = 2 ] || DIR=$DIR-${CPUS}cpu
fi
[ "$PRINT_DIR" = 0 ] || { echo "$DIR"; exit 0; }
# the real-size machine fills its page cache and runs more processes
LOAD=0
[ "$RAM_MB" -lt 1024 ] || LOAD=1
[ "$LOAD" = 0 ] || [ -n "${TARVELIN_SAMPLE_BOOT_TIMEOUT:-}" ] || BOOT_TIMEOUT=1800

T0=$(date +%s)
say() { printf '[sample %4ss] %s\n' "$(( $(date +%s) - T0 ))" "$*"; }
fail() { say "ERROR: $*" >&2; exit 1; }
# exit status 3: the kernel package could not be had (no registry reachable)
fail_kernel() { say "ERROR: $*" >&2; exit 3; }

mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
RECIPE=$(cat "$SCRIPT" "$BUSY_SRC" | sha256sum | cut -c1-16)
if [ "$LIVE" = 1 ]; then
    [ -n "$LIVE_DIR" ] || LIVE_DIR=$DIR/live
    mkdir -p "$LIVE_DIR"
    LIVE_DIR=$(cd "$LIVE_DIR" && pwd)
    [ -n "$LIVE_NAME" ] || LIVE_NAME=live-${RAM_MB}M-${CPUS}cpu-$(date -u +%Y%m%dT%H%M%S)
fi

# One maker at a time per folder (a test and run-sample.sh may run together).
# A live run shares the folder's kernel only, and holds the lock while it
# downloads it.
exec 9>"$DIR/.lock"
if ! flock -n 9; then
    say "another make-sample-dump.sh is working in $DIR; waiting for it"
    flock 9
fi

sample_ready() {
    [ -f "$DIR/sample.info" ] && [ -f "$DIR/sample.raw" ] && [ -f "$DIR/sample.elf" ] \
        && [ -f "$DIR/guest/processes.tsv" ] \
        && grep -qx "recipe=$RECIPE" "$DIR/sample.info" \
        && grep -qx "kernel_requested=$KERNEL_PKG" "$DIR/sample.info" \
        && grep -qx "ram_mb=$RAM_MB" "$DIR/sample.info" \
        && grep -qx "cpus=$CPUS" "$DIR/sample.info"
}
if [ "$LIVE" = 0 ]; then
    if [ "$FORCE" = 0 ] && sample_ready; then
        say "sample dump ready in $DIR (made earlier; --force makes it again)"
        exit 0
    fi
    # a new sample may hold another kernel: the ISF converted from the old one goes
    rm -rf "$DIR/sample.info" "$DIR/symbols"
fi

# ------------------------------------------------------------------ tools
missing=()
for tool in qemu-system-x86_64 cpio gzip apt-get apt-cache dpkg-deb flock cc; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
BUSYBOX=$(command -v busybox || true)
if [ -z "$BUSYBOX" ]; then
    missing+=(busybox)
elif LC_ALL=C ldd "$BUSYBOX" >/dev/null 2>&1; then
    fail "$BUSYBOX is linked dynamically; the guest needs the static one (apt-get install busybox-static)"
fi
if [ ${#missing[@]} -gt 0 ]; then
    fail "missing ${missing[*]}: run scripts/setup.sh (it installs qemu-system-x86, busybox-static, cpio and build-essential)"
fi

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo -n "$@"
    else return 1
    fi
}

# ----------------------------------------------------------- kernel image
REQUESTED_PKG=$KERNEL_PKG
pkg_known() { apt-cache show "$1" >/dev/null 2>&1; }
newest_kernel_pkg() {
    apt-cache search --names-only '^linux-image-[0-9.]+-[0-9]+-amd64$' 2>/dev/null \
        | awk '{print $1}' | sort -V | tail -1
}
KDIR=$DIR/kernel
mkdir -p "$KDIR"
# a kernel the default folder downloaded serves the others (copied, no download)
SHARED_KDIR=$(default_dir)/kernel
KV=${KERNEL_PKG#linux-image-}
if [ ! -s "$KDIR/vmlinuz-$KV.version" ] && [ "$SHARED_KDIR" != "$KDIR" ] && [ -s "$SHARED_KDIR/vmlinuz-$KV.version" ] \
        && [ -s "$SHARED_KDIR/nls_utf8-$KV.ko.state" ] && [ -s "$SHARED_KDIR/overlay-$KV.ko.state" ]; then
    for f in "vmlinuz-$KV" "nls_utf8-$KV.ko" "overlay-$KV.ko"; do
        [ ! -e "$SHARED_KDIR/$f" ] || cp -p "$SHARED_KDIR/$f" "$KDIR/$f"
        [ ! -e "$SHARED_KDIR/$f.state" ] || cp -p "$SHARED_KDIR/$f.state" "$KDIR/$f.state"
    done
    cp -p "$SHARED_KDIR/vmlinuz-$KV.version" "$KDIR/vmlinuz-$KV.version"
fi
if [ -s "$KDIR/vmlinuz-${KERNEL_PKG#linux-image-}.version" ]; then
    :   # downloaded before: apt is not asked again
elif ! pkg_known "$KERNEL_PKG"; then
    say "refreshing the package lists (apt-get update)"
    as_root apt-get update -qq >/dev/null 2>&1 || say "apt-get update failed; using the lists there are"
fi
if [ ! -s "$KDIR/vmlinuz-${KERNEL_PKG#linux-image-}.version" ] && ! pkg_known "$KERNEL_PKG"; then
    fallback=$(newest_kernel_pkg)
    [ -n "$fallback" ] || fail_kernel "no kernel package: neither $KERNEL_PKG nor any linux-image-*-amd64 is known to apt"
    say "$KERNEL_PKG is not available; using the newest kernel package, $fallback"
    KERNEL_PKG=$fallback
fi
KVER=${KERNEL_PKG#linux-image-}
VMLINUZ=$KDIR/vmlinuz-$KVER
# the module the guest loads and unloads, and the one its container's root
# needs; FILE.state says "found" or "absent"
MODULE=$KDIR/nls_utf8-$KVER.ko
OVERLAY=$KDIR/overlay-$KVER.ko
if [ ! -s "$VMLINUZ" ] || [ ! -s "$VMLINUZ.version" ] || [ ! -s "$MODULE.state" ] || [ ! -s "$OVERLAY.state" ]; then
    size=$(apt-cache show "$KERNEL_PKG" 2>/dev/null | awk '/^Size:/{print int($2 / 1048576); exit}')
    say "downloading $KERNEL_PKG (${size:-?} MiB) with apt-get download"
    dl=$(mktemp -d "$KDIR/download.XXXXXX")
    # apt drops privileges to _apt for downloads; the folder must let it write
    chmod 755 "$dl" 2>/dev/null || true
    (cd "$dl" && apt-get download -q "$KERNEL_PKG") >"$KDIR/download.log" 2>&1 \
        || { tail -5 "$KDIR/download.log" >&2; rm -rf "$dl"; fail_kernel "apt-get download $KERNEL_PKG failed"; }
    deb=$(ls "$dl"/*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || { rm -rf "$dl"; fail "apt-get download left no .deb"; }
    say "extracting boot/vmlinuz-$KVER and the nls_utf8 and overlay modules with dpkg-deb"
    x=$dl/extracted
    mkdir -p "$x"
    # one pass over the package; a member it lacks is told apart below
    dpkg-deb --fsys-tarfile "$deb" \
        | tar -x -C "$x" -f - --wildcards "./boot/vmlinuz-$KVER" './lib/modules/*/kernel/fs/nls/nls_utf8.ko*' \
            './lib/modules/*/kernel/fs/overlayfs/overlay.ko*' \
        2>"$dl/tar.log" || true
    [ -s "$x/boot/vmlinuz-$KVER" ] || { rm -rf "$dl"; fail "the package holds no ./boot/vmlinuz-$KVER"; }
    dpkg-deb -f "$deb" Version > "$VMLINUZ.version"
    mv "$x/boot/vmlinuz-$KVER" "$VMLINUZ"
    # take_module PATH FILE: the guest loads the plain .ko (Debian's may be
    # compressed); FILE.state says whether the package held it
    take_module() {
        rm -f "$2" "$2.state"
        for ko in "$x"/lib/modules/*/kernel/$1*; do
            case $ko in
                *.ko) mv "$ko" "$2" ;;
                *.ko.xz) xz -dc "$ko" > "$2" || rm -f "$2" ;;
            esac
        done
        if [ -s "$2" ]; then
            echo found > "$2.state"
        else
            rm -f "$2"
            echo absent > "$2.state"
        fi
    }
    take_module fs/nls/nls_utf8.ko "$MODULE"
    [ "$(cat "$MODULE.state")" = found ] || say "the package holds no nls_utf8 module; the guest loads no module"
    take_module fs/overlayfs/overlay.ko "$OVERLAY"
    [ "$(cat "$OVERLAY.state")" = found ] \
        || say "the package holds no overlay module; the container needs overlayfs built into the kernel"
    rm -rf "$dl"
fi
KPKG_VERSION=$(cat "$VMLINUZ.version")
say "kernel: $KERNEL_PKG $KPKG_VERSION"
if [ "$LIVE" = 1 ]; then
    # the rest of a live run is its own, in a work folder of its own
    exec 9>&-
    WORK=$(mktemp -d "$LIVE_DIR/.work-$LIVE_NAME.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
fi

# -------------------------------------------------------------- initramfs
BUILD=$DIR/build
[ "$LIVE" = 0 ] || BUILD=$WORK/build
ROOT=$BUILD/root
INITRD=$BUILD/initramfs.cpio.gz
say "assembling the busybox initramfs"
rm -rf "$BUILD"
mkdir -p "$ROOT"/{bin,usr,etc/init.d,proc,sys,dev,run,tmp,root,srv/www,var/log,var/spool/sample}
chmod 700 "$ROOT/root"
chmod 1777 "$ROOT/tmp"
# One folder of programs: busybox and a link per applet. The links point at
# busybox's path on this machine, which the other three names reach.
ln -s bin "$ROOT/sbin"
ln -s ../bin "$ROOT/usr/bin"
ln -s ../bin "$ROOT/usr/sbin"
install -m 755 "$BUSYBOX" "$ROOT/bin/busybox"
"$BUSYBOX" --install -s "$ROOT/bin"
case $(readlink "$ROOT/bin/sh") in
    /bin/busybox|/sbin/busybox|/usr/bin/busybox|/usr/sbin/busybox) ;;
    *) fail "busybox --install made links to $(readlink "$ROOT/bin/sh"), which the guest lacks" ;;
esac
if [ "$(id -u)" -eq 0 ]; then
    # the console the kernel opens for /init; without it /init reopens it
    mknod -m 600 "$ROOT/dev/console" c 5 1
fi
cc -static -O2 -pthread -o "$ROOT/bin/sample-busy" "$BUSY_SRC" >"$BUILD/cc.log" 2>&1 \
    || { cat "$BUILD/cc.log" >&2; fail "cc -static could not build $BUSY_SRC (the static C library is in libc6-dev)"; }
# the name through which the process whose threads exec runs and re-execs
ln -s sample-busy "$ROOT/bin/busy-dethread"
GUEST_MODULE=
if [ "$(cat "$MODULE.state")" = found ]; then
    GUEST_MODULE=/lib/modules/$KVER/kernel/fs/nls/nls_utf8.ko
    install -D -m 644 "$MODULE" "$ROOT$GUEST_MODULE"
fi
GUEST_OVERLAY=
if [ "$(cat "$OVERLAY.state")" = found ]; then
    GUEST_OVERLAY=/lib/modules/$KVER/kernel/fs/overlayfs/overlay.ko
    install -D -m 644 "$OVERLAY" "$ROOT$GUEST_OVERLAY"
fi
# The rootless container's image: the lower layer of its overlay root, a
# folder of the root file system with busybox, the container's programs and
# a file of the application. The overlay's upper layer and the mount point
# of its root are on a tmpfs the container mounts at CT_STAGE.
CT_LOWER=/srv/container/lower
CT_STAGE=/srv/container/stage
L=$ROOT$CT_LOWER
mkdir -p "$L"/bin "$L"/usr/bin "$L"/dev "$L"/proc "$L"/tmp "$L"/var/lib/app "$ROOT$CT_STAGE"
install -m 755 "$BUSYBOX" "$L/bin/busybox"
for applet in sh sleep cat sha256sum; do ln -s busybox "$L/bin/$applet"; done
{
    echo "Application image of the rootless container of the tarvelin sample machine."
    i=0
    while [ $i -lt 64 ]; do
        echo "image line $i: read by ct-app through the overlay that is the container's root"
        i=$((i + 1))
    done
} > "$L/var/lib/app/image.txt"
cat > "$L/usr/bin/ct-init" <<'EOF'
#!/bin/sh
# The container's first process: starts its two services and waits. The
# ready pipe (descriptor 3) is left to ct-app.
/usr/bin/ct-service 3>&- &
/usr/bin/ct-app &
exec 3>&-
while :; do sleep 3600; done
EOF
cat > "$L/usr/bin/ct-app" <<'EOF'
#!/bin/sh
# Reads the application's file through the overlay, keeps it open, and
# tells the container's starter what it read (one line on descriptor 3).
exec 4< /var/lib/app/image.txt
sum=$(sha256sum /var/lib/app/image.txt)
echo "$sum" >&3
exec 3>&-
while :; do sleep 3600; done
EOF
cat > "$L/usr/bin/ct-service" <<'EOF'
#!/bin/sh
# A second long-lived service of the container.
while :; do sleep 3600; done
EOF
chmod 755 "$L/usr/bin/ct-init" "$L/usr/bin/ct-app" "$L/usr/bin/ct-service"
# a file the bind mount puts over a placeholder of the root file system
mkdir -p "$ROOT/conf"
echo "app.conf served at /etc/app.conf by a bind mount of /conf/app.conf" > "$ROOT/conf/app.conf"
echo "placeholder of the root file system, covered by a bind mount" > "$ROOT/etc/app.conf"

cat > "$ROOT/init" <<'EOF'
#!/bin/sh
# First process: mount the kernel's file systems, then busybox init.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp -o mode=1777
mount -t tmpfs run /run -o mode=755
exec 0<>/dev/console 1>&0 2>&0
exec /sbin/init
EOF
chmod 755 "$ROOT/init"

cat > "$ROOT/etc/inittab" <<'EOF'
::sysinit:/etc/init.d/rcS
::respawn:-/bin/sh
::once:/usr/sbin/sample-report
::shutdown:/bin/sync
EOF

cat > "$ROOT/etc/init.d/rcS" <<EOF
#!/bin/sh
# Start the sample's services; they are left to init when this ends.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
hostname sample
ifconfig lo 127.0.0.1 up
echo 1 > /proc/sys/kernel/printk
syslogd
httpd -p $HTTP_PORT -h /srv/www
SAMPLE_MARKER=tarvelin-sample-marker SAMPLE_ROLE=worker \\
    setsid /usr/bin/sample-worker --queue /var/spool/sample --interval 3600 </dev/null >/dev/null 2>&1 &
# Mounts whose root is a folder inside their file system: a folder of the
# root file system bound elsewhere (its files then have two paths), and a
# folder of a tmpfs bound elsewhere before the tmpfs itself is unmounted
# (its other files then have no path at all).
mkdir -p /srv/shared/inner/deep /mnt/bound /mnt/scratch /mnt/kept
echo "bound through /mnt/bound" > /srv/shared/inner/deep/bound.txt
echo "outside the bound folder" > /srv/shared/outside.txt
mount --bind /srv/shared/inner /mnt/bound
mount -t tmpfs scratch /mnt/scratch
mkdir -p /mnt/scratch/keep
echo "kept through /mnt/kept" > /mnt/scratch/keep/kept.txt
echo "on an unmounted tmpfs" > /mnt/scratch/unreached.txt
mount --bind /mnt/scratch/keep /mnt/kept
umount /mnt/scratch
# A file bound over a file, as containers and service managers do: the root
# file system's placeholder stays under it.
mount --bind /conf/app.conf /etc/app.conf
# Two mounts stacked on one point: the lower one's file is covered.
mkdir -p /srv/stack
mount -t tmpfs stack-lower /srv/stack
echo "on the lower of two mounts stacked on /srv/stack" > /srv/stack/lower.txt
mount -t tmpfs stack-upper /srv/stack
echo "on the upper of two mounts stacked on /srv/stack" > /srv/stack/upper.txt
# A mount unmounted lazily while a process works in it, a file of it open.
mkdir -p /mnt/lazy
mount -t tmpfs lazy /mnt/lazy
echo "held open on a lazily unmounted tmpfs" > /mnt/lazy/held.txt
(cd /mnt/lazy && exec /usr/bin/lazy-holder 3< held.txt) </dev/null >/dev/null 2>&1 &
n=0
while [ ! -e /run/lazy-holder.ready ] && [ \$n -lt 600 ]; do sleep 0.1; n=\$((n + 1)); done
umount -l /mnt/lazy
# A process in a mount namespace of its own (a copy of all of the above),
# with a mount that only it sees.
mkdir -p /mnt/ns
unshare -m /usr/bin/ns-holder </dev/null >/dev/null 2>&1 &
# cgroup v2 with controllers on; "limited" lets three tasks live at a time
mount -t cgroup2 cgroup2 /sys/fs/cgroup
echo "+pids +memory +cpu" > /sys/fs/cgroup/cgroup.subtree_control
mkdir /sys/fs/cgroup/app /sys/fs/cgroup/batch /sys/fs/cgroup/limited /sys/fs/cgroup/oom
echo 3 > /sys/fs/cgroup/limited/pids.max
# "oom" holds 16 MiB: its OOM killer ends what takes more
echo 16M > /sys/fs/cgroup/oom/memory.max
# the rootless container's root is an overlay
[ -z "$GUEST_OVERLAY" ] || insmod $GUEST_OVERLAY
EOF
chmod 755 "$ROOT/etc/init.d/rcS"

cat > "$ROOT/usr/bin/lazy-holder" <<'EOF'
#!/bin/sh
# Works in a tmpfs that is then unmounted lazily, holding a file of it open
# (descriptor 3).
: > /run/lazy-holder.ready
while :; do sleep 3600; done
EOF
chmod 755 "$ROOT/usr/bin/lazy-holder"

cat > "$ROOT/usr/bin/ns-holder" <<'EOF'
#!/bin/sh
# Lives in a mount namespace of its own, in a tmpfs that only it sees.
mount -t tmpfs ns-private /mnt/ns
echo "seen only in the mount namespace of ns-holder" > /mnt/ns/private.txt
cd /mnt/ns
exec 3< private.txt
while :; do sleep 3600; done
EOF
chmod 755 "$ROOT/usr/bin/ns-holder"

cat > "$ROOT/usr/bin/sample-worker" <<'EOF'
#!/bin/sh
# A worker that waits: its environment and command line carry markers.
while :; do sleep 3600; done
EOF
chmod 755 "$ROOT/usr/bin/sample-worker"

# The guest's own account of itself, written to the second serial port (the
# first is the console, shared with the shell) once the shell runs and the
# server answers. Builtins only, so that the table it prints
# holds no short-lived helper processes.
cat > "$ROOT/usr/sbin/sample-report" <<EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
n=0
have_shell() {
    for f in /proc/[0-9]*/comm; do
        read -r c < "\$f" 2>/dev/null && [ "\$c" = sh ] && return 0
    done
    return 1
}
# the real-size machine's workload first (its files, hashes and processes)
[ ! -x /usr/sbin/sample-load ] || /usr/sbin/sample-load > /run/sample-load.log 2>&1 \
    || { echo "SAMPLE-FAILED the workload failed" > /dev/ttyS1; exit 1; }
# The churn, from here until the machine is stopped. Its children (named
# busy-child) live a few milliseconds: the table below leaves them out.
B=/run/busy
mkdir -p \$B
sample-busy forks \$B </dev/null >/dev/null 2>&1 &
forker=\$!
sample-busy threads \$B </dev/null >/dev/null 2>&1 &
threader=\$!
sh -c 'echo \$\$ > /sys/fs/cgroup/limited/cgroup.procs && exec sample-busy refused /run/busy' \
    </dev/null >/dev/null 2>&1 &
refuser=\$!
modules=
if [ -n "$GUEST_MODULE" ]; then
    sample-busy module \$B $GUEST_MODULE nls_utf8 </dev/null >/dev/null 2>&1 &
    modules=module
    churn="module:\$!"
fi
sample-busy migrate \$B /sys/fs/cgroup/app /sys/fs/cgroup/batch \$forker \$threader \$(pidof sample-worker) \
    </dev/null >/dev/null 2>&1 &
churn="\$churn forks:\$forker threads:\$threader refused:\$refuser migrate:\$!"
sample-busy daemons \$B </dev/null >/dev/null 2>&1 &
daemoner=\$!
sample-busy spin \$B </dev/null >/dev/null 2>&1 &
churn="\$churn daemons:\$daemoner spin:\$!"
sample-busy oom \$B /sys/fs/cgroup/oom </dev/null >/dev/null 2>&1 &
oomer=\$!
sample-busy pool \$B 1024 </dev/null >/dev/null 2>&1 &
churn="\$churn oom:\$oomer pool:\$!"
container=
if grep -qw overlay /proc/filesystems; then
    sample-busy container \$B 1000 $CT_LOWER $CT_STAGE /usr/bin/ct-init </dev/null >/dev/null 2>/run/container.err &
    container=container
    churn="\$churn container:\$!"
fi
# gone PID: the process has ended (a zombie not yet reaped has too, but for
# a leader whose other thread is in execve: it is a zombie for a moment
# while the kernel hands its PID to that thread, and the process lives on;
# its threads are listed first, so that its state is read after)
gone() {
    for t in /proc/\$1/task/*; do [ "\${t##*/}" = "\$1" ] || [ "\${t##*/}" = "*" ] || return 1; done
    stat=
    read -r stat 2>/dev/null < /proc/\$1/stat || return 0
    set -- \${stat##*) }
    [ "\$1" = Z ]
}
# A churn process that ends has failed (each runs until the machine stops):
# the report says so at once, with what the kernel logged of its end while
# the log still holds it (the OOM churn's reports soon push it out).
churn_ended() {
    for entry in \$churn; do
        pid=\${entry#*:}
        gone \$pid || continue
        # once more a moment later: the wait below would never end on a
        # process that lives
        sleep 1
        gone \$pid || continue
        wait \$pid
        status=\$?
        echo "SAMPLE-FAILED the churn's \${entry%%:*} process (pid \$pid) ended with status \$status"
        dmesg | grep -e "Killed process \$pid (" -e "oom-kill:.*,pid=\$pid," || true
        return 0
    done
    return 1
}
# count MODE KEY: the KEY=value the churn MODE wrote last (0 before)
count() {
    v=0
    line=
    [ ! -f \$B/\$1.count ] || read -r line < \$B/\$1.count
    for kv in \$line; do [ "\${kv%%=*}" != "\$2" ] || v=\${kv#*=}; done
    echo \$v
}
busy_counts() {
    for m in forks threads refused migrate daemons spin execs reaper creds dethread bursts ptrace sessions vforks \
            oom pool \$modules \$container; do
        line=
        [ ! -f \$B/\$m.count ] || read -r line < \$B/\$m.count
        echo "\$1 \$m \$line"
    done
}
n=0
until [ \$(count forks forks) -ge 16 ] && [ \$(count threads threads) -ge 16 ] \
        && [ \$(count refused refused) -ge 1 ] && [ \$(count migrate moves) -ge 8 ] \
        && [ \$(count daemons daemons) -ge 2 ] && [ \$(count spin rounds) -ge 1 ] \
        && [ \$(count oom kills) -ge 1 ] && [ \$(count pool touched_pages) -ge 1 ] \
        && { [ -z "\$container" ] || [ \$(count container ready) -ge 1 ]; } \
        && { [ -z "\$modules" ] || [ \$(count module unloaded) -ge 2 ]; }; do
    n=\$((n + 1))
    [ \$n -lt 600 ] || { echo "SAMPLE-FAILED the churn did not run: \$(busy_counts at)" > /dev/ttyS1; exit 1; }
    [ \$(( n % 25 )) != 0 ] || echo "SAMPLE-WAITING \$(busy_counts at | tr '\n' ' ')" > /dev/ttyS1
    ! churn_ended > /dev/ttyS1 || exit 1
    if [ -n "\$container" ] && [ -f \$B/container.count ] && [ \$(count container ready) = 0 ]; then
        echo "SAMPLE-FAILED the container did not start: \$(cat /run/container.err)" > /dev/ttyS1
        exit 1
    fi
    sleep 0.2
done
# Then an exec storm of short jobs, the orphans of double forks adopted by a
# child subreaper, a daemon whose threads change their credentials in a
# loop, a process whose non-leader threads exec again and again, threads
# started in bursts, a tracer attaching to its sibling and detaching,
# sessions, process groups and namespaces that come and go, vfork and
# CLONE_PARENT children: started once the rest runs, as under software
# emulation they would keep the daemons' forker (nice 19) from its first
# daemon for minutes.
sample-busy execs \$B </dev/null >/dev/null 2>&1 &
execer=\$!
sample-busy reaper \$B </dev/null >/dev/null 2>&1 &
reaper=\$!
sample-busy creds \$B </dev/null >/dev/null 2>&1 &
creder=\$!
busy-dethread dethread \$B </dev/null >/dev/null 2>&1 &
dethreader=\$!
sample-busy bursts \$B </dev/null >/dev/null 2>&1 &
burster=\$!
sample-busy ptrace \$B </dev/null >/dev/null 2>&1 &
ptracer=\$!
sample-busy sessions \$B </dev/null >/dev/null 2>&1 &
sessioner=\$!
sample-busy vforks \$B </dev/null >/dev/null 2>&1 &
vforker=\$!
churn="\$churn execs:\$execer reaper:\$reaper creds:\$creder dethread:\$dethreader bursts:\$burster"
churn="\$churn ptrace:\$ptracer sessions:\$sessioner vforks:\$vforker"
until [ \$(count execs execs) -ge 64 ] && [ \$(count reaper adopted) -ge 8 ] && [ \$(count creds threads) -ge 1 ] \
        && [ \$(count dethread execs) -ge 8 ] && [ \$(count bursts bursts) -ge 4 ] \
        && [ \$(count ptrace attaches) -ge 2 ] && [ \$(count ptrace seizes) -ge 2 ] \
        && [ \$(count sessions unshares) -ge 4 ] && [ \$(count sessions moves) -ge 4 ] \
        && [ \$(count vforks siblings) -ge 4 ]; do
    n=\$((n + 1))
    [ \$n -lt 900 ] || { echo "SAMPLE-FAILED the churn did not run: \$(busy_counts at)" > /dev/ttyS1; exit 1; }
    [ \$(( n % 25 )) != 0 ] || echo "SAMPLE-WAITING \$(busy_counts at | tr '\n' ' ')" > /dev/ttyS1
    ! churn_ended > /dev/ttyS1 || exit 1
    sleep 0.2
done
until have_shell && wget -q -O /dev/null http://127.0.0.1:$HTTP_PORT/ 2>/dev/null; do
    n=\$((n + 1))
    [ \$n -lt 1200 ] || { echo "SAMPLE-FAILED shell or server did not start" > /dev/ttyS1; exit 1; }
    sleep 0.2
done
sleep 1
at_report=\$(busy_counts report)
signals=
container_rows=
{
    echo "SAMPLE-PS-BEGIN"
    for d in /proc/[0-9]*; do
        pid=\${d#/proc/}
        read -r comm < "\$d/comm" 2>/dev/null || continue
        read -r stat < "\$d/stat" 2>/dev/null || continue
        rest=\${stat##*) }
        set -- \$rest
        ppid=\$2
        # the churn's short-lived children, also those not yet renamed
        case \$comm in busy-child|busy-daemon|busy-oom|busy-middle|busy-orphan) continue ;; esac
        case \$ppid in "\$forker"|"\$refuser"|"\$daemoner"|"\$oomer") continue ;; esac
        # the exec storm (its workers and their jobs, before and after the
        # exec) and the double forks' jobs: copies of busy-jobs not yet
        # renamed, and the orphans the reaper adopted
        case \$comm in busy-exec|true|date|usleep) continue ;; esac
        [ "\$comm" = busy-jobs ] && [ "\$ppid" != "\$reaper" ] && continue
        [ "\$ppid" = "\$reaper" ] && [ "\$comm" != busy-jobs ] && continue
        # the session children (busy-group lives on), the vfork and
        # CLONE_PARENT children, before and after their exec or rename
        case \$comm in busy-session|busy-cparent|busy-sibling) continue ;; esac
        [ "\$ppid" = "\$sessioner" ] && [ "\$comm" != busy-group ] && continue
        [ "\$ppid" = "\$vforker" ] && continue
        # blocked, ignored and caught signals (fields 32 to 34), but of those
        # that start threads all the time: the C library blocks every signal
        # while it starts one
        case \$pid in
            "\$threader"|"\$refuser"|"\$dethreader"|"\$burster") ;;
            *) signals="\$signals\$pid \${30} \${31} \${32}
" ;;
        esac
        uid=?
        nspid=
        while read -r key value more; do
            case \$key in
                Uid:) uid=\$value ;;
                NSpid:) nspid=\${more:-\$value}; nspid=\${nspid##*[!0-9]} ;;
            esac
        done < "\$d/status"
        printf '%s\t%s\t%s\t%s\n' "\$pid" "\$ppid" "\$uid" "\$comm"
        # the container's processes: root in its user namespace, host uid 200000
        [ "\$uid" != 200000 ] || container_rows="\$container_rows\$pid	\$nspid	\$uid	\$comm
"
    done
    echo "SAMPLE-PS-END"
    echo "SAMPLE-SIGNALS-BEGIN"
    printf '%s' "\$signals"
    echo "SAMPLE-SIGNALS-END"
    echo "SAMPLE-BOUND-BEGIN"
    for f in /srv/shared/outside.txt /srv/shared/inner/deep/bound.txt /mnt/bound/deep/bound.txt \
             /mnt/kept/kept.txt; do
        sha256sum "\$f"
    done
    echo "SAMPLE-BOUND-END"
    echo "SAMPLE-COVERED-BEGIN"
    sha256sum /etc/app.conf /srv/stack/upper.txt /srv/stack/lower.txt 2>&1
    echo "SAMPLE-COVERED-END"
    echo "SAMPLE-CONTAINER-BEGIN"
    printf '%s' "\$container_rows"
    echo "SAMPLE-CONTAINER-END"
    if [ -n "\$container" ]; then
        echo "SAMPLE-OVERLAY-BEGIN"
        echo "lowerdir=$CT_LOWER"
        read -r image < \$B/container.image
        echo "\$image"
        echo "SAMPLE-OVERLAY-END"
    fi
    echo "SAMPLE-MOUNTINFO-BEGIN"
    while read -r line; do echo "\$line"; done < /proc/self/mountinfo
    echo "SAMPLE-MOUNTINFO-END"
    if [ -f /run/sample-hashes.txt ]; then
        echo "SAMPLE-HASH-BEGIN"
        while read -r line; do echo "\$line"; done < /run/sample-hashes.txt
        echo "SAMPLE-HASH-END"
    fi
    while read -r addr type name _; do
        if [ "\$name" = "_text" ]; then echo "SAMPLE-TEXT \$addr"; break; fi
    done < /proc/kallsyms
    echo "SAMPLE-BUSY-BEGIN"
    echo "\$at_report"
    busy_counts ready
    echo "SAMPLE-BUSY-END"
    echo "SAMPLE-READY"
} > /dev/ttyS1
while :; do sleep 3600; done
EOF
chmod 755 "$ROOT/usr/sbin/sample-report"

if [ "$LOAD" = 1 ]; then
# The real-size machine's workload: files in the page cache (tmpfs, so every
# page stays there) made from one random seed, a few large and many small,
# one sparse; each is read back once, as a reader of files would, and its
# SHA-256 kept for the report. Then a few dozen long-lived processes.
cat > "$ROOT/usr/sbin/sample-load" <<'EOF'
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
set -e
D=/srv/data
mkdir -p $D/large $D/small $D/logs
dd if=/dev/urandom of=/run/seed bs=1M count=8 2>/dev/null
for n in 16 32 64 96 128; do
    { echo "large file of $n MiB"; i=0; while [ $i -lt $n ]; do cat /run/seed; i=$((i + 8)); done; } > $D/large/blob-$n.bin
done
i=0
while [ $i -lt 400 ]; do
    dd if=/run/seed of=$D/small/file-$i.dat bs=4096 skip=$((i * 3)) count=$((1 + i % 24)) 2>/dev/null
    i=$((i + 1))
done
i=0
while [ $i -lt 200 ]; do echo "line $i of the sample log: worker queue status ok"; i=$((i + 1)); done > $D/logs/app.log
dd if=/run/seed of=$D/sparse.img bs=1M seek=40 count=1 2>/dev/null
cp /bin/busybox $D/busybox.copy
rm -f /run/seed
cat $D/large/* $D/small/* > /dev/null
(cd / && find srv/data -type f | sort | while read -r f; do sha256sum "$f"; done) > /run/sample-hashes.txt
i=0
while [ $i -lt 30 ]; do
    setsid /usr/bin/load-worker --slot $i </dev/null >/dev/null 2>&1 &
    i=$((i + 1))
done
sleep 2
EOF
chmod 755 "$ROOT/usr/sbin/sample-load"
cat > "$ROOT/usr/bin/load-worker" <<'EOF'
#!/bin/sh
# A long-lived worker of the real-size machine, with a child that sleeps.
while :; do sleep 3600; done
EOF
chmod 755 "$ROOT/usr/bin/load-worker"
fi

cat > "$ROOT/srv/www/index.html" <<'EOF'
<html><body><h1>tarvelin sample machine</h1></body></html>
EOF
cat > "$ROOT/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
rootless:x:1000:1000:rootless container user:/nonexistent:/bin/false
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
EOF
cat > "$ROOT/etc/group" <<'EOF'
root:x:0:
rootless:x:1000:
nogroup:x:65534:
EOF
find "$ROOT" -exec touch -h -d @1767225600 {} +
(cd "$ROOT" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc -R 0:0 --quiet) \
    | gzip -9n > "$INITRD"
say "initramfs: $(du -k "$INITRD" | cut -f1) KiB"

# ------------------------------------------------------------- boot + dump
RUN=$DIR/run
[ "$LIVE" = 0 ] || RUN=$WORK/run
rm -rf "$RUN"
mkdir -p "$RUN"
# the monitor reads a file name between double quotes, with no escapes
case $RUN$LIVE_DIR in *[\"\\]*|*$'\n'*) fail "the monitor cannot be given a path holding \" or \\: $RUN" ;; esac
CONSOLE=$RUN/console.log
REPORT=$RUN/report.log
MON=$RUN/monitor
mkfifo "$MON.in" "$MON.out"
: > "$CONSOLE"
: > "$REPORT"
: > "$RUN/monitor.log"
# no_timer_check: under software emulation on a busy host the kernel's check
# that the timer interrupt reaches the IO-APIC can time out and panic the boot.
CMDLINE="console=ttyS0,115200 panic=-1 loglevel=4 no_timer_check"
case $ACCEL in
    kvm) ACCEL_ARGS=(-accel kvm) ;;
    tcg) ACCEL_ARGS=(-accel tcg) ;;
    # QEMU takes the first accelerator of the list that starts
    # /dev/kvm alone is not enough: without the CPU's virtualisation (a
    # nested guest whose host does not pass it on), a KVM guest may start
    # and never boot
    *) if (exec 7<>/dev/kvm) 2>/dev/null && grep -qwE 'vmx|svm' /proc/cpuinfo; then
           ACCEL_ARGS=(-accel kvm -accel tcg)
       else
           ACCEL_ARGS=(-accel tcg)
       fi ;;
esac
QEMU_ARGS=(-machine q35 "${ACCEL_ARGS[@]}" -cpu max,la57=off -m "$RAM_MB" -smp "$CPUS"
           -display none -vga none -nic none -no-reboot
           -kernel "$VMLINUZ" -initrd "$INITRD" -append "$CMDLINE")
say "booting under QEMU (${ACCEL_ARGS[*]}): KASLR on, $RAM_MB MiB, $CPUS vCPUs, no network"
qemu-system-x86_64 "${QEMU_ARGS[@]}" \
    -serial "file:$CONSOLE" -serial "file:$REPORT" \
    -chardev "pipe,id=mon0,path=$MON" -mon chardev=mon0,mode=readline \
    </dev/null >"$RUN/qemu.out" 2>&1 &
QPID=$!
cleanup() {
    kill "$QPID" 2>/dev/null || true
    [ "$LIVE" = 0 ] || rm -rf "$WORK"
}
trap cleanup EXIT
# Both ends are opened read-write so that neither open waits for QEMU.
exec 3<>"$MON.in" 4<>"$MON.out"
monitor() { printf '%s\n' "$*" >&3; }
# What the monitor answered, without the echo of what was typed.
monitor_answers() { grep -av '^(qemu)' "$RUN/monitor.log" | tr -d '\r' >&2 || true; }
# monitor_sync SECONDS: asks for the machine's status after the commands sent
# so far and waits, at most SECONDS, until the monitor answers it (it answers
# in order: every command before it is done). Everything the monitor said is
# added to monitor.log; its lines since the last sync are in MONITOR_LINES,
# the status ("running", "paused" ...) in MONITOR_STATUS. Fails when QEMU
# ended or did not answer in time.
MONITOR_LINES=()
MONITOR_STATUS=
monitor_sync() {
    local limit=$(( SECONDS + $1 )) line
    MONITOR_LINES=()
    MONITOR_STATUS=
    monitor "info status"
    while :; do
        line=
        if IFS= read -r -t 1 line <&4; then
            line=${line%$'\r'}
            printf '%s\n' "$line" >> "$RUN/monitor.log"
            MONITOR_LINES+=("$line")
            case $line in
                *"VM status: "*) MONITOR_STATUS=${line##*VM status: }; MONITOR_STATUS=${MONITOR_STATUS%% *}; return 0 ;;
            esac
        else
            [ -z "$line" ] || printf '%s' "$line" >> "$RUN/monitor.log"
            kill -0 "$QPID" 2>/dev/null || return 1
            [ "$SECONDS" -lt "$limit" ] || return 1
        fi
    done
}

tb=$(date +%s)
last=
while ! grep -q '^SAMPLE-READY' "$REPORT" 2>/dev/null; do
    kill -0 "$QPID" 2>/dev/null || { tail -20 "$CONSOLE" >&2; cat "$RUN/qemu.out" >&2; fail "QEMU ended early"; }
    if grep -q '^SAMPLE-FAILED' "$REPORT"; then
        tail -20 "$CONSOLE" >&2
        sleep 1   # the rest of the guest's account
        sed -n '/^SAMPLE-FAILED/,$p' "$REPORT" | tr -d '\r' | head -40 >&2
        fail "the guest could not start its processes"
    fi
    now=$(date +%s)
    [ $(( now - tb )) -lt "$BOOT_TIMEOUT" ] || { tail -20 "$CONSOLE" >&2; fail "the guest was not ready after ${BOOT_TIMEOUT}s"; }
    if [ $(( (now - tb) % 10 )) -eq 0 ] && [ "$last" != "$now" ]; then
        say "waiting for the guest to boot and start its processes ($(( now - tb ))s)$(grep -a '^SAMPLE-WAITING' "$REPORT" | tail -1 | tr -d '\r' | sed 's/^SAMPLE-WAITING/:/')"
        last=$now
    fi
    sleep 1
done
t_ready=$(date +%s)

# Which accelerator runs the guest, and its RAM ranges as QEMU maps them:
# the aliases ram-below-4g and ram-above-4g of pc.ram in the memory tree
# (q35 keeps RAM below 4 GiB up to about 2.75 GiB; above that, 2 GiB stay
# low and the rest starts at 4 GiB).
monitor "info kvm"
monitor_sync 60 || { monitor_answers; fail "QEMU's monitor did not answer"; }
ACCEL_USED=tcg
for line in "${MONITOR_LINES[@]}"; do
    case $line in *"kvm support: enabled"*) ACCEL_USED=kvm ;; esac
done
monitor "info mtree"
monitor_sync 60 || { monitor_answers; fail "QEMU's monitor did not answer"; }
RANGES=()
for line in "${MONITOR_LINES[@]}"; do
    if [[ $line =~ ^[[:space:]]*([0-9a-f]{16})-([0-9a-f]{16})\ .*:\ alias\ (ram-(below|above)-4g)\ @pc\.ram ]]; then
        RANGES+=("$(( 16#${BASH_REMATCH[1]} )) $(( 16#${BASH_REMATCH[2]} )) ${BASH_REMATCH[3]}")
    fi
done
# each alias is listed once per address space that shows the system memory
mapfile -t RANGES < <(printf '%s\n' "${RANGES[@]}" | sort -n -u -k1,1)
[ ${#RANGES[@]} -gt 0 ] && [ -n "${RANGES[0]}" ] || { monitor_answers; fail "no RAM range (ram-below-4g) in QEMU's memory tree"; }
say "guest ready after $(( t_ready - tb ))s under $ACCEL_USED; RAM ranges: $(for r in "${RANGES[@]}"; do set -- $r; printf '%s 0x%x-0x%x; ' "$3" "$1" "$2"; done)"

# save_ranges IMAGE LOG PIECES GAP: saves every RAM range into IMAGE (file
# offset = physical address, holes zero), each in PIECES parts of equal size
# (a multiple of 4 KiB), in ascending physical address, GAP seconds apart,
# one pmemsave each, waiting for each to be done; LOG gets a line per piece
# and the copy's start, end and window.
save_ranges() {
    local image=$1 log=$2 pieces=$3 gap=$4 first last size step at end piece=0 t0 t1 start=
    local parts=()
    rm -f "$image"
    for r in "${RANGES[@]}"; do
        set -- $r
        first=$1; last=$2
        size=$(( last - first + 1 ))
        step=$(( (size + pieces - 1) / pieces ))
        step=$(( (step + 4095) / 4096 * 4096 ))
        echo "range=0x$(printf %x "$first")-0x$(printf %x "$last") name=$3 pieces=$(( (size + step - 1) / step ))" >> "$log"
        for (( at = first; at <= last; at += step )); do
            end=$(( at + step - 1 ))
            [ "$end" -le "$last" ] || end=$last
            piece=$(( piece + 1 ))
            if [ "$piece" -gt 1 ] && [ "$gap" != 0 ]; then sleep "$gap"; fi
            t0=$EPOCHREALTIME
            [ -n "$start" ] || start=$t0
            monitor "pmemsave $at $(( end - at + 1 )) \"$RUN/piece-$piece.bin\""
            monitor_sync $(( 120 + (end - at) / 4194304 )) || { monitor_answers; fail "QEMU's monitor did not save piece $piece"; }
            t1=$EPOCHREALTIME
            printf 'piece=%d phys=0x%x-0x%x start=%s end=%s\n' "$piece" "$at" "$end" "$t0" "$t1" >> "$log"
            parts+=("$at $piece")
        done
    done
    echo "copy_start=$start copy_end=$t1 window_s=$(awk -v a="$start" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')" >> "$log"
    for p in "${parts[@]}"; do
        set -- $p
        [ -s "$RUN/piece-$2.bin" ] || { monitor_answers; fail "QEMU wrote no piece $2"; }
        dd if="$RUN/piece-$2.bin" of="$image" bs=1M oflag=seek_bytes seek="$1" conv=notrunc,sparse status=none
        rm -f "$RUN/piece-$2.bin"
    done
    set -- ${RANGES[-1]}
    truncate -s $(( $2 + 1 )) "$image"
}
# describe KIND: the lines every log of this machine starts with
describe() {
    echo "# $1 of the tarvelin sample machine (scripts/make-sample-dump.sh)"
    echo "kind=$1"
    echo "accel=$ACCEL_USED"
    echo "cpus=$CPUS"
    echo "ram_mb=$RAM_MB"
    echo "kernel_package=$KERNEL_PKG $KPKG_VERSION"
    echo "kaslr_text=$(sed -n 's/^SAMPLE-TEXT //p' "$REPORT" | tr -d '\r')"
}

if [ "$LIVE" = 1 ]; then
    say "copying the running machine: ${LIVE_SPECS[*]}, $LIVE_COPIES time(s) over, into $LIVE_DIR"
    sleep "$SETTLE"
    k=0
    for (( round = 1; round <= LIVE_COPIES; ++round )); do
        for spec in "${LIVE_SPECS[@]}"; do
            k=$(( k + 1 ))
            pieces=${spec%%:*}
            gap=${spec#*:}
            [ "$k" = 1 ] || sleep 1
            name=$(printf '%s-%02d-%sp-%ss' "$LIVE_NAME" "$k" "$pieces" "$gap")
            { describe "live copy (pmemsave while the vCPUs ran)"; echo "pieces_per_range=$pieces"; echo "gap_s=$gap"
              echo "image=$name.raw"; } > "$RUN/$name.log"
            save_ranges "$RUN/$name.raw" "$RUN/$name.log" "$pieces" "$gap"
            monitor_sync 10 || fail "QEMU's monitor did not answer"
            [ "$MONITOR_STATUS" = running ] || fail "the machine is $MONITOR_STATUS, not running, after copy $k"
            mv "$RUN/$name.raw" "$LIVE_DIR/$name.raw"
            mv "$RUN/$name.log" "$LIVE_DIR/$name.log"
            say "live copy $name: $(sed -n 's/^copy_start=.* window_s=//p' "$LIVE_DIR/$name.log") s"
        done
    done
    monitor stop
    monitor_sync 60 || fail "QEMU's monitor did not stop the machine"
    [ "$MONITOR_STATUS" = paused ] || fail "the machine is $MONITOR_STATUS after stop"
    name=$LIVE_NAME-stopped
    { describe "stopped copy (pmemsave of the paused machine, after the live copies)"; echo "image=$name.raw"; } > "$RUN/$name.log"
    save_ranges "$RUN/$name.raw" "$RUN/$name.log" 1 0
    monitor quit
    for _ in $(seq 1 50); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
    mv "$RUN/$name.raw" "$LIVE_DIR/$name.raw"
    mv "$RUN/$name.log" "$LIVE_DIR/$name.log"
    tr -d '\r' < "$REPORT" > "$LIVE_DIR/$LIVE_NAME-guest.log"
    cleanup
    trap - EXIT
    say "done: $k live copies and $name.raw in $LIVE_DIR"
    exit 0
fi

say "stopping the guest and saving its memory"
monitor stop
# file names quoted: the monitor would read an unquoted /path as a division
monitor "dump-guest-memory \"$RUN/sample.elf\""
monitor_sync $(( 600 + RAM_MB / 8 )) || { monitor_answers; fail "QEMU's monitor did not finish the dump"; }
[ "$MONITOR_STATUS" = paused ] || { monitor_answers; fail "the machine is $MONITOR_STATUS after stop"; }
: > "$RUN/sample.log"
save_ranges "$RUN/sample.raw" "$RUN/sample.log" 1 0
monitor quit
for _ in $(seq 1 50); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
cleanup
trap - EXIT
exec 3>&- 4>&-
td=$(date +%s)
[ -s "$RUN/sample.elf" ] && [ -s "$RUN/sample.raw" ] || { monitor_answers; fail "QEMU wrote no dump"; }
say "saved in $(( td - t_ready ))s: ELF core $(( $(stat -c %s "$RUN/sample.elf") >> 20 )) MiB, raw image $(( $(stat -c %s "$RUN/sample.raw") >> 20 )) MiB"

# ---------------------------------------------------------------- results
mkdir -p "$DIR/guest"
tr -d '\r' < "$CONSOLE" > "$DIR/guest/console.log"
tr -d '\r' < "$REPORT" > "$DIR/guest/report.log"
sed -n '/^SAMPLE-PS-BEGIN/,/^SAMPLE-PS-END/{/^SAMPLE-PS-/d;p}' "$DIR/guest/report.log" > "$DIR/guest/processes.tsv"
sed -n 's/^SAMPLE-TEXT //p' "$DIR/guest/report.log" > "$DIR/guest/text.txt"
rm -f "$DIR/guest/hashes.txt"
if [ "$LOAD" = 1 ]; then
    sed -n '/^SAMPLE-HASH-BEGIN/,/^SAMPLE-HASH-END/{/^SAMPLE-HASH-/d;p}' "$DIR/guest/report.log" > "$DIR/guest/hashes.txt"
    [ -s "$DIR/guest/hashes.txt" ] || fail "the guest printed no file hashes (see $DIR/guest/report.log)"
fi
[ -s "$DIR/guest/processes.tsv" ] || fail "the guest printed no process table (see $DIR/guest/report.log)"
sed -n '/^SAMPLE-BOUND-BEGIN/,/^SAMPLE-BOUND-END/{/^SAMPLE-BOUND-/d;p}' "$DIR/guest/report.log" > "$DIR/guest/bound.txt"
sed -n '/^SAMPLE-MOUNTINFO-BEGIN/,/^SAMPLE-MOUNTINFO-END/{/^SAMPLE-MOUNTINFO-/d;p}' "$DIR/guest/report.log" \
    > "$DIR/guest/mountinfo.txt"
sed -n '/^SAMPLE-COVERED-BEGIN/,/^SAMPLE-COVERED-END/{/^SAMPLE-COVERED-/d;p}' "$DIR/guest/report.log" \
    > "$DIR/guest/mounted-over.txt"
sed -n '/^SAMPLE-BUSY-BEGIN/,/^SAMPLE-BUSY-END/{/^SAMPLE-BUSY-/d;p}' "$DIR/guest/report.log" > "$DIR/guest/busy.txt"
sed -n '/^SAMPLE-SIGNALS-BEGIN/,/^SAMPLE-SIGNALS-END/{/^SAMPLE-SIGNALS-/d;p}' "$DIR/guest/report.log" \
    > "$DIR/guest/signals.tsv"
sed -n '/^SAMPLE-CONTAINER-BEGIN/,/^SAMPLE-CONTAINER-END/{/^SAMPLE-CONTAINER-/d;p}' "$DIR/guest/report.log" \
    > "$DIR/guest/container.tsv"
sed -n '/^SAMPLE-OVERLAY-BEGIN/,/^SAMPLE-OVERLAY-END/{/^SAMPLE-OVERLAY-/d;p}' "$DIR/guest/report.log" \
    > "$DIR/guest/overlay.txt"
mv "$RUN/sample.elf" "$DIR/sample.elf"
mv "$RUN/sample.raw" "$DIR/sample.raw"
{
    echo "recipe=$RECIPE"
    echo "kernel_requested=$REQUESTED_PKG"
    echo "kernel_package=$KERNEL_PKG"
    echo "kernel_package_version=$KPKG_VERSION"
    echo "qemu=$(qemu-system-x86_64 --version | head -1)"
    echo "qemu_args=${QEMU_ARGS[*]}"
    echo "busybox=$("$BUSYBOX" 2>&1 | head -1)"
    echo "ram_mb=$RAM_MB"
    echo "cpus=$CPUS"
    echo "accel=$ACCEL_USED"
    echo "boot_s=$(( t_ready - tb ))"
    echo "dump_s=$(( td - t_ready ))"
    echo "made=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
} > "$DIR/sample.info.tmp"
mv "$DIR/sample.info.tmp" "$DIR/sample.info"
say "processes in the guest:"
awk -F'\t' '$2 != 2 && $1 != 2 {printf "    %5s  %s\n", $1, $4}' "$DIR/guest/processes.tsv" | sort -n
say "done: $DIR/sample.raw and $DIR/sample.elf"
