#!/usr/bin/env bash
# armhf: cross-builds the library, tools and tests in the sandbox board mode
# and runs the unit tests under qemu-arm (ctest label "qemu"), then cross-builds
# the device binary and prints the figures (scripts/figures).
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)

cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$jobs"
ctest --preset armhf -j "$jobs"

cmake --preset armhf-device >/dev/null
cmake --build --preset armhf-device -j "$jobs"
scripts/figures
