#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running tarvelin need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev googletest
    libfuse3-dev fuse3
    libfmt-dev nlohmann-json3-dev
    liblzma-dev xz-utils libsnappy-dev libyara-dev
    curl python3 gdb binutils
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
