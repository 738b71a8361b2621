#!/usr/bin/env bash
# armhf cross build: the target's libraries from Debian multiarch (armhf
# architecture added to dpkg). Installs only what is missing.
set -euo pipefail

# libc6 and libstdc++6 of armhf are the run-time libraries of the test
# programs under qemu-arm.
pkgs=(libc6-dev:armhf libstdc++6:armhf libcurl4-openssl-dev:armhf libmxml-dev:armhf libsodium-dev:armhf zlib1g-dev:armhf
      libgtest-dev:armhf)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt run instead of failing on its lock.
apt_opts=(-q -o DPkg::Lock::Timeout=600)
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "setup: adding the armhf architecture"
    $SUDO dpkg --add-architecture armhf
fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get "${apt_opts[@]}" update
# The armhf libraries must match the versions of their host twins, so apt may
# bring host libraries (libc6, libssl3, ...) up to the same release.
$SUDO apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
