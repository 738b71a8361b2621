#!/usr/bin/env bash
# The recorder is ARMv7 (armhf). The package code must build for it without
# warnings, and the CRC path it takes there (the sliced table) must equal the
# bytewise reference: built with the cross compiler, run under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")/../.."
CXX=arm-linux-gnueabihf-g++
out=build/package-armhf
mkdir -p "$out"
# The project's warning list (cmake/warnings.cmake) for GCC on a 32-bit
# target, and -Wnull-dereference, which the package code passes (the
# tree's tests do not: a false positive inside libstdc++'s string).
read -ra warnings < <(cmake -DCMAKE_CXX_COMPILER_ID=GNU -DCMAKE_SIZEOF_VOID_P=4 -P cmake/print-warnings.cmake)
flags=(-std=c++20 -O2 -march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard -fno-exceptions -fno-rtti -Werror
       "${warnings[@]}" -Wnull-dereference -Isrc -DUPDATE_DEFAULT_PASSWORD='"x"')
for src in src/package/*.cpp; do
    "$CXX" "${flags[@]}" -c "$src" -o "$out/$(basename "$src" .cpp).o"
done
"$CXX" "${flags[@]}" -static tests/armhf/crc_check.cpp src/package/crc.cpp -o "$out/crc_check"
qemu-arm "$out/crc_check"
