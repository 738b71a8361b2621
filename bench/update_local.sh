#!/usr/bin/env bash
# Benchmark (not a test): "update -local DIR all -wait" on a fresh sandbox
# board against a plain copy of the same image bytes into the same emulated
# partition files; peak RSS of the update run; stripped size of the device
# binary. The tool's fixed sleeps are shortened with UPDATE_SLEEP_SCALE=0.01 (the watch loop then
# polls every 10 ms; a run with -wait sleeps nowhere else).
# Usage: bench/update_local.sh [RUNS]   (builds the sandbox and device presets)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake --preset sandbox >/dev/null && cmake --build --preset sandbox -j "$(nproc)" >/dev/null
cmake --preset device >/dev/null && cmake --build --preset device -j "$(nproc)" >/dev/null
bin=build/sandbox

work=$(mktemp -d /tmp/sbXXXXXX)
trap 'rm -rf "$work"' EXIT
# Slot -> device and size (MiB) of a full-size "all" package for profile 7.
declare -A dev=([3]=mtd4 [4]=mtd5 [5]=mtd6 [12]=mtd10 [13]=mtd11)
declare -A mib=([3]=6 [4]=64 [5]=6 [12]=2 [13]=6)
mkdir -p "$work/pkg/img"
args=()
for s in "${!dev[@]}"; do
    head -c "$((mib[$s] * 1048576))" /dev/urandom > "$work/pkg/img/$s"
    args+=(--slot "$s=$work/pkg/img/$s")
done
"$bin/pkgtool" build -o "$work/pkg/Program.bin" --head-inner KPLQW714T268M55-R1.2.4 --head-pub B3118P06 \
    --compat 'NVR-7816-B' "${args[@]}" >/dev/null
total=0
for s in "${!dev[@]}"; do total=$((total + mib[$s])); done

now() { date +%s.%N; }

# Board variants: "raw" as mkboard makes it; "fast" with the process-scanning
# stand-ins (pidof walks /proc in shell, killall is called 13 times) replaced
# by trivial ones, as the board's own tools are. Both record the time spent
# in the nandwrite stand-in (the emulated flash write) in .board/nandwrite.t.
make_board() {
    tools/mkboard "$1" >/dev/null
    local nw="$1/usr/sbin/nandwrite"
    mv "$nw" "$nw.orig"
    printf '%s\n' '#!/bin/sh' 't0=$(date +%s%N)' '"$0.orig" "$@"; st=$?' \
        'echo "$(( $(date +%s%N) - t0 ))" >> "$UPDATE_SANDBOX/.board/nandwrite.t"' 'exit $st' > "$nw"
    chmod +x "$nw"
    if [ "$2" = fast ]; then
        printf '#!/bin/sh\nexit 1\n' > "$1/bin/pidof"
        printf '#!/bin/sh\nexit 0\n' > "$1/bin/killall"
    fi
}

declare -A best
rss=0
for i in $(seq "$runs"); do
    for kind in raw fast; do
        b="$work/b$i$kind"
        make_board "$b" "$kind"
        t0=$(now)
        UPDATE_SANDBOX="$b" UPDATE_SLEEP_SCALE=0.01 /usr/bin/time -v -o "$work/time" \
            "$bin/update" -local "$work/pkg" all -wait >/dev/null 2>&1
        t1=$(now)
        u=$(echo "$t1 - $t0" | bc)
        w=$(awk '{ s += $1 } END { printf "%.3f", s / 1e9 }' "$b/.board/nandwrite.t")
        r=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
        [ "$r" -gt "$rss" ] && rss=$r
        echo "run $i ($kind board): update ${u}s, of which ${w}s in the emulated nandwrite; peak RSS ${r} KiB"
        [ -z "${best[$kind]:-}" ] || [ "$(echo "$u < ${best[$kind]}" | bc)" = 1 ] && best[$kind]=$u
        rm -rf "$b"
    done
    # The plain copy: the same bytes into the same (fresh) partition files.
    c="$work/c$i"
    tools/mkboard "$c" >/dev/null
    t2=$(now)
    for s in "${!dev[@]}"; do
        dd if="$work/pkg/img/$s" of="$c/dev/${dev[$s]}" conv=notrunc status=none
    done
    t3=$(now)
    k=$(echo "$t3 - $t2" | bc)
    echo "run $i: plain copy ${k}s"
    [ -z "${best[copy]:-}" ] || [ "$(echo "$k < ${best[copy]}" | bc)" = 1 ] && best[copy]=$k
    rm -rf "$c"
done
cp build/device/update "$work/update.stripped" && strip "$work/update.stripped"
size=$(stat -c %s "$work/update.stripped")
echo "images: ${total} MiB in ${#dev[@]} partitions"
ratio() { echo "scale=2; $1 / ${best[copy]}" | bc; }
echo "best plain copy: ${best[copy]}s"
echo "best update -local all -wait, raw board: ${best[raw]}s, ratio $(ratio "${best[raw]}") (goal <= 1.5)"
echo "best update -local all -wait, fast stand-ins: ${best[fast]}s, ratio $(ratio "${best[fast]}")"
echo "peak RSS of the update run: ${rss} KiB (goal <= 8192)"
echo "stripped device binary: ${size} bytes (goal <= 262144)"
