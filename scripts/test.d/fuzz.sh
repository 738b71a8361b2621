#!/usr/bin/env bash
# Every libFuzzer target for a short run (clang, ASan+UBSan); the corpus
# replays already ran under ctest in the sandbox and asan presets.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/fuzz "${UPDATE_FUZZ_SECONDS:-25}"
