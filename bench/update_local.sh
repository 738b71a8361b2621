#!/usr/bin/env bash
# Benchmark (not a test): "update -local DIR all -wait" on a fresh sandbox
# board against a plain copy of the same image bytes, in 1 MiB blocks, into
# the same partition files; peak RSS of the update run; stripped size of the
# device binary. Runs are interleaved; figures are medians. The ratio is
# split into what the sandbox itself costs (the emulated flash write inside
# the nandwrite stand-in, and the process-scanning stand-ins pidof and
# killall, which the board's own tools do in C) and what is left for the
# tool. The tool's fixed sleeps are shortened with UPDATE_SLEEP_SCALE=0.01
# (the watch loop then polls every 10 ms; a run with -wait sleeps nowhere
# else).
# Usage: bench/update_local.sh [RUNS]   (builds the sandbox and device presets;
# UPDATE_BENCH_BUILD=DIR times DIR/update and DIR/pkgtool instead)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake --preset sandbox >/dev/null && cmake --build --preset sandbox -j "$(nproc)" >/dev/null
cmake --preset device >/dev/null && cmake --build --preset device -j "$(nproc)" >/dev/null
bin=${UPDATE_BENCH_BUILD:-build/sandbox} # another build tree to compare with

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

declare -A times
rss=0
add() { times[$1]="${times[$1]:-} $2"; }
median() { tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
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
        add "$kind" "$u"
        add "nw$kind" "$w"
        rm -rf "$b"
    done
    # The plain copy: the same bytes into the same (fresh) partition files,
    # in 1 MiB blocks.
    c="$work/c$i"
    tools/mkboard "$c" >/dev/null
    t2=$(now)
    for s in "${!dev[@]}"; do
        dd if="$work/pkg/img/$s" of="$c/dev/${dev[$s]}" bs=1M conv=notrunc status=none
    done
    t3=$(now)
    k=$(echo "$t3 - $t2" | bc)
    echo "run $i: plain copy ${k}s"
    add copy "$k"
    rm -rf "$c"
done
cp build/device/update "$work/update.stripped" && strip "$work/update.stripped"
size=$(stat -c %s "$work/update.stripped")
copy=$(median copy) raw=$(median raw) fast=$(median fast) nw=$(median nwfast)
r() { awk -v c="$copy" "BEGIN { printf \"%.2f\", ($1) / c }"; }
echo "images: ${total} MiB in ${#dev[@]} partitions, medians of $runs interleaved runs"
printf 'plain copy (1 MiB blocks): %.3fs\n' "$copy"
printf 'update -local all -wait, raw board: %.3fs, ratio %s\n' "$raw" "$(r "$raw")"
printf 'update -local all -wait, fast stand-ins: %.3fs, ratio %s\n' "$fast" "$(r "$fast")"
echo "  of the raw ratio: emulated flash write (nandwrite stand-in) $(r "$nw")," \
    "process-scanning stand-ins (pidof, killall) $(r "$raw - $fast"), the tool and the rest $(r "$fast - $nw")"
echo "peak RSS of the update run: ${rss} KiB (goal <= 8192)"
echo "stripped device binary: ${size} bytes (goal <= 262144)"
