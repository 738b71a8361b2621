#!/usr/bin/env bash
# Benchmark of the flash applets in the device tier's VM (not a test):
# this tool's flashcp against mtd-utils' flashcp on the CFI NOR chip (1 MiB),
# its flash_eraseall against mtd-utils' flash_erase on the whole NAND
# chip (128 MiB, 1024 blocks, one bad). Prints the best times and the ratios (own / mtd-utils).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$HERE/vm.sh" prepare
"$HERE/vm.sh" run "$HERE/bench/flash_bench.sh" | grep -E '^(note|ok|not ok|vm:)'
