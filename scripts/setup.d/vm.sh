#!/usr/bin/env bash
# Device tier (tests/device): the VM needs a static BusyBox, but the Debian
# package busybox-static conflicts with the busybox package that the sandbox
# board uses. Its package file is fetched (not installed) into the tier's
# cache, from which tests/device/vm.sh takes the binary.
set -euo pipefail
cd "$(dirname "$0")/../.."
cache=tests/device/cache
if ! ls "$cache"/busybox-static_*.deb >/dev/null 2>&1; then
    mkdir -p "$cache"
    echo "setup: fetching the busybox-static package file (about 1 MB) into $cache for the x86-64 guest"
    (cd "$cache" && apt-get download -q busybox-static) ||
        { apt-get update -q && (cd "$cache" && apt-get download -q busybox-static); } ||
        echo "setup.d/vm.sh: could not fetch busybox-static; the device tier will skip" >&2
fi
