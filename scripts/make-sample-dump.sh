#!/usr/bin/env bash
# make-sample-dump.sh: make a real memory dump of a small Linux machine to try
# tarvelin on, from Debian's packages alone.
#
#   scripts/make-sample-dump.sh [--dir DIR] [--kernel-pkg PKG] [--ram SIZE] [--force]
#   scripts/make-sample-dump.sh [--ram SIZE] --print-dir   (where it is kept)
#
# It downloads a Debian kernel image package with apt (only the package
# registry is needed), builds a busybox initramfs that starts a handful of
# ordinary processes (a shell on the console, a web server on port 8080, a
# worker with markers in its environment and command line, a system logger),
# boots it under QEMU in software emulation (TCG, KASLR on, 256 MiB, no
# network), waits until the processes run, stops the machine and saves its
# memory through QEMU's monitor twice: an ELF core (dump-guest-memory) and a
# raw image (file offset = physical address).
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
# overlay. The churn and the container's set-up are scripts/sample-busy.c,
# built here with the host's compiler (cc -static).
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

DIR=
KERNEL_PKG=${TARVELIN_SAMPLE_KERNEL_PKG:-$DEFAULT_KERNEL_PKG}
BOOT_TIMEOUT=${TARVELIN_SAMPLE_BOOT_TIMEOUT:-600}
FORCE=0
PRINT_DIR=0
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
        --force) FORCE=1; shift ;;
        --print-dir) PRINT_DIR=1; shift ;;
        -h|--help) sed -n '2,81p' "$SCRIPT" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "make-sample-dump: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
if [ -z "$DIR" ]; then
    DIR=$(default_dir)
    [ "$RAM_MB" = 256 ] || DIR=$DIR-${RAM_MB}M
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

# One maker at a time per folder (a test and run-sample.sh may run together).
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
        && grep -qx "ram_mb=$RAM_MB" "$DIR/sample.info"
}
if [ "$FORCE" = 0 ] && sample_ready; then
    say "sample dump ready in $DIR (made earlier; --force makes it again)"
    exit 0
fi
# a new sample may hold another kernel: the ISF converted from the old one goes
rm -rf "$DIR/sample.info" "$DIR/symbols"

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

# -------------------------------------------------------------- initramfs
BUILD=$DIR/build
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
# gone PID: the process has ended (a zombie not yet reaped has too)
gone() {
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
    for m in forks threads refused migrate daemons spin oom pool \$modules \$container; do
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
    ! churn_ended > /dev/ttyS1 || exit 1
    if [ -n "\$container" ] && [ -f \$B/container.count ] && [ \$(count container ready) = 0 ]; then
        echo "SAMPLE-FAILED the container did not start: \$(cat /run/container.err)" > /dev/ttyS1
        exit 1
    fi
    sleep 0.2
done
until have_shell && wget -q -O /dev/null http://127.0.0.1:$HTTP_PORT/ 2>/dev/null; do
    n=\$((n + 1))
    [ \$n -lt 600 ] || { echo "SAMPLE-FAILED shell or server did not start" > /dev/ttyS1; exit 1; }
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
        case \$comm in busy-child|busy-daemon|busy-oom) continue ;; esac
        case \$ppid in "\$forker"|"\$refuser"|"\$daemoner"|"\$oomer") continue ;; esac
        # blocked, ignored and caught signals (fields 32 to 34), but of those
        # that start threads all the time: the C library blocks every signal
        # while it starts one
        [ "\$pid" = "\$threader" ] || [ "\$pid" = "\$refuser" ] || signals="\$signals\$pid \${30} \${31} \${32}
"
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
rm -rf "$RUN"
mkdir -p "$RUN"
CONSOLE=$RUN/console.log
REPORT=$RUN/report.log
MON=$RUN/monitor
mkfifo "$MON.in" "$MON.out"
: > "$CONSOLE"
: > "$REPORT"
# no_timer_check: under software emulation on a busy host the kernel's check
# that the timer interrupt reaches the IO-APIC can time out and panic the boot.
CMDLINE="console=ttyS0,115200 panic=-1 loglevel=4 no_timer_check"
QEMU_ARGS=(-machine q35 -accel tcg -cpu max,la57=off -m "$RAM_MB" -smp 2
           -display none -vga none -nic none -no-reboot
           -kernel "$VMLINUZ" -initrd "$INITRD" -append "$CMDLINE")
say "booting under QEMU: software emulation, KASLR on, $RAM_MB MiB, no network"
qemu-system-x86_64 "${QEMU_ARGS[@]}" \
    -serial "file:$CONSOLE" -serial "file:$REPORT" \
    -chardev "pipe,id=mon0,path=$MON" -mon chardev=mon0,mode=readline \
    </dev/null >"$RUN/qemu.out" 2>&1 &
QPID=$!
READER=
cleanup() {
    kill "$QPID" 2>/dev/null || true
    [ -n "$READER" ] && kill "$READER" 2>/dev/null || true
}
trap cleanup EXIT
# Both ends are opened read-write so that neither open waits for QEMU.
exec 3<>"$MON.in" 4<>"$MON.out"
cat <&4 > "$RUN/monitor.log" &
READER=$!
monitor() { printf '%s\n' "$*" >&3; }
# What the monitor answered, without the echo of what was typed.
monitor_answers() { grep -av '^(qemu)' "$RUN/monitor.log" | tr -d '\r' >&2 || true; }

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
        say "waiting for the guest to boot and start its processes ($(( now - tb ))s)"
        last=$now
    fi
    sleep 1
done
t_ready=$(date +%s)
say "guest ready after $(( t_ready - tb ))s; stopping it and saving its memory"

monitor stop
# file names quoted: the monitor would read an unquoted /path as a division
monitor "dump-guest-memory \"$RUN/sample.elf\""
# q35 keeps RAM below 4 GiB up to 2.75 GiB; above that, 2 GiB stay low and
# the rest starts at 4 GiB. The raw image keeps file offset = physical address
# (the gap between is a hole in a sparse file).
RAM_BYTES=$(( RAM_MB * 1024 * 1024 ))
LOW_BYTES=$RAM_BYTES
[ "$RAM_BYTES" -lt $(( 0xb0000000 )) ] || LOW_BYTES=$(( 0x80000000 ))
monitor "pmemsave 0 $LOW_BYTES \"$RUN/sample.raw\""
if [ "$LOW_BYTES" -lt "$RAM_BYTES" ]; then
    monitor "pmemsave $(( 1 << 32 )) $(( RAM_BYTES - LOW_BYTES )) \"$RUN/sample.high\""
fi
monitor "info status"
n=0
until grep -q 'VM status: paused' "$RUN/monitor.log" 2>/dev/null; do
    n=$((n + 1))
    [ $n -lt $(( 600 + RAM_MB / 2 )) ] || { monitor_answers; fail "QEMU's monitor did not finish the dump"; }
    kill -0 "$QPID" 2>/dev/null || { monitor_answers; fail "QEMU ended during the dump"; }
    sleep 0.2
done
monitor quit
for _ in $(seq 1 50); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
cleanup
trap - EXIT
exec 3>&- 4>&-
td=$(date +%s)
[ -s "$RUN/sample.elf" ] && [ -s "$RUN/sample.raw" ] || { monitor_answers; fail "QEMU wrote no dump"; }
if [ -f "$RUN/sample.high" ]; then
    truncate -s $(( 1 << 32 )) "$RUN/sample.raw"
    dd if="$RUN/sample.high" of="$RUN/sample.raw" bs=1M seek=4096 conv=notrunc,sparse status=none
    rm -f "$RUN/sample.high"
fi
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
    echo "boot_s=$(( t_ready - tb ))"
    echo "dump_s=$(( td - t_ready ))"
    echo "made=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
} > "$DIR/sample.info.tmp"
mv "$DIR/sample.info.tmp" "$DIR/sample.info"
say "processes in the guest:"
awk -F'\t' '$2 != 2 && $1 != 2 {printf "    %5s  %s\n", $1, $4}' "$DIR/guest/processes.tsv" | sort -n
say "done: $DIR/sample.raw and $DIR/sample.elf"
