#!/usr/bin/env bash
# The recorder is 32-bit ARM (armhf). The package code must build for it
# without warnings with the target's own baseline (the cross compiler's
# defaults, as the armhf presets build: ARMv7-A, Thumb-2, VFPv3-D16, no
# NEON), and every CRC engine must equal the bytewise reference on each CPU
# model that runs it, with the dispatch taking the fastest: built with the
# cross compiler, run under qemu-arm.
#   cortex-a15, cortex-a7, cortex-a9  NEON: neon-p8
#   max                               ARMv8 with the crypto extension: pmull64
#   cortex-r5f                        ARMv7 with VFPv3-D16 and no NEON: slice16
# (ARMv6 cores such as arm1176 are below the target's baseline: no Thumb-2.)
set -euo pipefail
cd "$(dirname "$0")/../.."
CXX=arm-linux-gnueabihf-g++
out=build/package-armhf
mkdir -p "$out"
# The project's warning list (cmake/warnings.cmake) for GCC on a 32-bit
# target, and -Wnull-dereference, which the package code passes (the
# tree's tests do not: a false positive inside libstdc++'s string).
read -ra warnings < <(cmake -DCMAKE_CXX_COMPILER_ID=GNU -DCMAKE_SIZEOF_VOID_P=4 -P cmake/print-warnings.cmake)
flags=(-std=c++20 -O2 -fno-exceptions -fno-rtti -Werror
       "${warnings[@]}" -Wnull-dereference -Isrc -DUPDATE_DEFAULT_PASSWORD='"x"')
for src in src/package/*.cpp; do
    "$CXX" "${flags[@]}" -c "$src" -o "$out/$(basename "$src" .cpp).o"
done
"$CXX" "${flags[@]}" -static tests/armhf/crc_check.cpp src/package/crc.cpp src/package/crc_arm.cpp -o "$out/crc_check"
for model in cortex-a15:neon-p8 cortex-a7:neon-p8 cortex-a9:neon-p8 max:pmull64 cortex-r5f:slice16; do
    printf '%s: ' "${model%%:*}"
    qemu-arm -cpu "${model%%:*}" "$out/crc_check" "${model#*:}"
done
