#!/usr/bin/env bash
# Benchmarks in the device tier's VM (not tests), one boot each:
# - bench/flash_bench.sh: this tool's flashcp against mtd-utils' flashcp on
#   the CFI NOR chip (1 MiB), its flash_eraseall against mtd-utils'
#   flash_erase on the whole NAND chip (128 MiB, 1024 blocks, one bad);
# - bench/e2e_bench.sh: a whole "update -local DIR all -wait" against
#   mtd-utils' flash_erase + nandwrite of the same images (8, 32, 64 MiB),
#   and the start-up of "update -h" against "flashcp -h"; one line
#   "figure: NAME RATIO" each (update's median time over mtd-utils').
# The whole-update boot counts guest time in executed instructions (QEMU's
# -icount shift=0: one instruction one nanosecond), so that its figures do not
# move with the host's load, on an x86-64 CPU model with SSSE3 and PCLMULQDQ
# (QEMU's default qemu64 has neither, which no x86-64 CPU of the last fifteen
# years lacks). UPDATE_BENCH_QEMU_ARGS replaces those options ("" for wall
# time on the default model, where the package CRC takes the table path, as
# on the recorder's ARM CPU). UPDATE_BENCH_BEFORE_BIN names an earlier device
# build whose runs join the whole-update rounds ("-before" figures).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$HERE/vm.sh" prepare
"$HERE/vm.sh" run "$HERE/bench/flash_bench.sh" | grep -E '^(note|ok|not ok|vm:)'
args=${UPDATE_BENCH_QEMU_ARGS--icount shift=0,sleep=off -cpu qemu64,+ssse3,+pclmulqdq}
# A build to compare with (UPDATE_BENCH_BEFORE_BIN) brings packages of its own.
[ -n "${UPDATE_BENCH_BEFORE_BIN:-}" ] && args="$args -m 1024"
UPDATE_VM_QEMU_ARGS=$args UPDATE_VM_TIMEOUT=${UPDATE_VM_TIMEOUT:-1200} "$HERE/vm.sh" run "$HERE/bench/e2e_bench.sh" |
    grep -E '^(figure|note|not ok|vm:)'
