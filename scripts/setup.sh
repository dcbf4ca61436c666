#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running tarvelin need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake pkg-config clang jq ccache
    libgtest-dev libgmock-dev googletest
    libfuse3-dev fuse3
    libfmt-dev nlohmann-json3-dev
    liblzma-dev xz-utils libsnappy-dev libyara-dev yara
    curl python3 gdb binutils
    qemu-system-x86 busybox-static cpio
)

# One query for all of them (the scripts that call this run it every time).
installed=" $( { dpkg-query -W -f='${Package}:${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true; } \
    | awk -F: '$2 == "install ok installed" {printf "%s ", $1}')"
missing=()
for p in "${PACKAGES[@]}"; do
    [[ $installed == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
