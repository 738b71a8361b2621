#!/usr/bin/env bash
# Benchmarks in the device tier's VM (not tests), one boot each:
# - bench/flash_bench.sh (x86-64 guest): this tool's flashcp against
#   mtd-utils' flashcp on the CFI NOR chip (1 MiB), its flash_eraseall
#   against mtd-utils' flash_erase on the whole NAND chip (128 MiB, 1024
#   blocks, one bad);
# - bench/e2e_bench.sh: a whole "update -local DIR all -wait" against
#   mtd-utils' flash_erase + nandwrite of the same images (8, 32, 64 MiB),
#   and the start-up of "update -h" against "flashcp -h"; one line
#   "figure: NAME RATIO" each (update's median time over mtd-utils'), the
#   per-byte cost of the update over mtd-utils' (the slope fitted over the
#   three sizes), and in the ARM guest each CRC engine's instructions per
#   byte of a pass (bench/crc_bench --ipb).
#
#   bench.sh [--arch x86_64|armhf]
#
# The whole-update boots count guest time in executed instructions (QEMU's
# -icount shift=0: one instruction one nanosecond), so that their figures do
# not move with the host's load. x86-64: a CPU model with SSSE3 and
# PCLMULQDQ (QEMU's default qemu64 has neither, which no x86-64 CPU of the
# last fifteen years lacks). armhf: one boot per CPU model of
# UPDATE_BENCH_CPUS (default "cortex-a15 max": NEON without and with the
# crypto extension; the -cpu given last wins over vm.sh's), figures named
# after the model where they depend on it ("slope-armhf-max"); a figure
# that an earlier boot printed is not printed again. UPDATE_BENCH_QEMU_ARGS
# replaces the counting options ("" for wall time). UPDATE_BENCH_BEFORE_BIN
# names an earlier device build (of the same architecture) whose runs join
# the rounds ("-before" figures).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
arch=x86_64
if [ "${1:-}" = --arch ]; then arch=${2:-}; shift 2 || true; fi
vm=("$HERE/vm.sh" --arch "$arch")
"${vm[@]}" prepare
count=${UPDATE_BENCH_QEMU_ARGS--icount shift=0,sleep=off}
seen=$(mktemp)
trap 'rm -f "$seen"' EXIT
# One boot of the whole-update benchmark: QEMU options, then the figures'
# tag and CPU model.
e2e() { # ARGS TAG CPU
    UPDATE_VM_QEMU_ARGS=$1 UPDATE_BENCH_TAG=$2 UPDATE_BENCH_CPU=$3 \
        UPDATE_VM_TIMEOUT=${UPDATE_VM_TIMEOUT:-2400} "${vm[@]}" run "$HERE/bench/e2e_bench.sh" |
        grep -E '^(figure|note|not ok|vm:)' | while IFS= read -r line; do
            case $line in
            figure:*)
                name=${line#figure: }
                name=${name%% *}
                grep -qxF "$name" "$seen" && continue
                echo "$name" >>"$seen"
                ;;
            esac
            printf '%s\n' "$line"
        done
}
if [ "$arch" = armhf ]; then
    export UPDATE_BENCH_CRC_BIN=${UPDATE_BENCH_CRC_BIN:-$SRC/build/armhf-device/crc_bench}
    for cpu in ${UPDATE_BENCH_CPUS:-cortex-a15 max}; do
        e2e "$count -cpu $cpu -m 1024" -armhf "$cpu"
    done
else
    "${vm[@]}" run "$HERE/bench/flash_bench.sh" | grep -E '^(note|ok|not ok|vm:)'
    args="$count -cpu qemu64,+ssse3,+pclmulqdq"
    # A build to compare with brings packages of its own.
    [ -n "${UPDATE_BENCH_BEFORE_BIN:-}" ] && args="$args -m 1024"
    e2e "$args" "" ""
fi
