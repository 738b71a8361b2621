# Stages the whole-update benchmark: the recorder's state, and for each size
# a package in /pkgN (kernel, program, web archive, slave kernel and program,
# and the device build as the package's update tool) with /pkgN/images
# listing "DEVICE OFFSET LENGTH" of each image inside the package, for the
# mtd-utils side of the comparison. /test/bench.env tells the guest the
# figures' tag and CPU model (UPDATE_BENCH_TAG, UPDATE_BENCH_CPU) and where
# crc_bench is (UPDATE_BENCH_CRC_BIN, armhf: staged at its build path with
# its libraries).
set -euo pipefail
python3 "$SRC/tests/device/stage.py" "$OVERLAY"
pkgtool=$SRC/build/sandbox/pkgtool
[ -x "$pkgtool" ] || pkgtool=$SRC/build/device/pkgtool
# The package's tool: the guest's own build (vm.sh installed it).
tool=${UPDATE_TOOL_BIN:-${UPDATE_DEVICE_BIN:-$SRC/build/device/update}}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# MiB per slot for each size: kernel (3), program (4), web archive (5), slave
# kernel (12), slave program (13).
declare -A plan=([8]="2 3 1 1 1" [32]="4 20 4 2 2" [64]="6 46 6 2 4")
slots=(3 4 5 12 13)
devs=(/dev/mtd4 /dev/mtd5 /dev/mtd6 /dev/mtd10 /dev/mtd11)
for n in 8 32 64; do
    mkdir -p "$OVERLAY/pkg$n"
    read -r -a mib <<<"${plan[$n]}"
    args=()
    for i in "${!slots[@]}"; do
        len=$((mib[i] * 1048576 - 4096 * i - 1000))
        head -c "$len" /dev/urandom >"$tmp/$n.${slots[i]}"
        args+=(--slot "${slots[i]}=$tmp/$n.${slots[i]}")
    done
    "$pkgtool" build -o "$OVERLAY/pkg$n/Program.bin" --head-inner KPLQW714T268M55-R1.2.4 --head-pub B3118P06 \
        --compat 'NVR-7816-B$NVR-7808' "${args[@]}" --slot "8=$tool" >/dev/null
    # Where each image landed (the tool in slot 8 sits between slots 5 and 12).
    "$pkgtool" inspect "$OVERLAY/pkg$n/Program.bin" >"$tmp/inspect"
    : >"$OVERLAY/pkg$n/images"
    for i in "${!slots[@]}"; do
        read -r len offset < <(sed -n "s/^slot\.${slots[i]}: .* length=\([0-9]*\) offset=\([0-9]*\) .*/\1 \2/p" "$tmp/inspect")
        echo "${devs[i]} $offset $len" >>"$OVERLAY/pkg$n/images"
    done
    # UPDATE_BENCH_BEFORE_BIN, an earlier build to compare with in the same
    # rounds: the same images in /pkgN-before with that build as the
    # package's tool (the run hands over to it).
    if [ -n "${UPDATE_BENCH_BEFORE_BIN:-}" ]; then
        mkdir -p "$OVERLAY/pkg$n-before"
        "$pkgtool" build -o "$OVERLAY/pkg$n-before/Program.bin" --head-inner KPLQW714T268M55-R1.2.4 \
            --head-pub B3118P06 --compat 'NVR-7816-B$NVR-7808' "${args[@]}" --slot "8=$UPDATE_BENCH_BEFORE_BIN" >/dev/null
        install -D -m 0755 "$UPDATE_BENCH_BEFORE_BIN" "$OVERLAY/usr/bin/update-before"
    fi
    rm -f "$tmp"/$n.*
done
{
    echo "BENCH_TAG='${UPDATE_BENCH_TAG:-}'"
    echo "BENCH_CPU='${UPDATE_BENCH_CPU:-}'"
    if [ -n "${UPDATE_BENCH_CRC_BIN:-}" ]; then
        "$SRC/tests/device/vm.sh" --arch armhf stage "$OVERLAY" "$UPDATE_BENCH_CRC_BIN"
        echo "CRC_BENCH='$UPDATE_BENCH_CRC_BIN'"
    fi
} >"$OVERLAY/test/bench.env"
