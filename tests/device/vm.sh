#!/usr/bin/env bash
# The device tier's virtual machine: the stock Debian kernel under QEMU (TCG
# only), real MTD (nandsim NAND with layout 7's partitions, a CFI NOR chip on
# QEMU's system flash), the tier's board-support module, and the device build
# of update in an initramfs.
#
#   vm.sh prepare          build the kernel image, modules and base initramfs
#   vm.sh run CASE         boot once for tests/device/cases/CASE.sh (or a
#                          path); exit 0 (all passed), 1 (a failure),
#                          77 (everything skipped)
#
# A case is a shell script run inside the VM (helpers: rootfs/lib.sh). Lines
# "#vm NAME=VALUE" at its top set VM options (rootfs/vm.conf). A companion
# CASE.host.sh, when present, runs on the host first with $OVERLAY (the
# overlay root to fill) and $SRC, $CACHE set.
#
# Environment: UPDATE_VM_CACHE (default build/vm), UPDATE_DEVICE_BIN (default
# build/device/update), UPDATE_VM_TIMEOUT (seconds per boot, default 240),
# UPDATE_VM_KEEP=1 keeps the run folder.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
CACHE=${UPDATE_VM_CACHE:-$SRC/build/vm}
UPDATE_BIN=${UPDATE_DEVICE_BIN:-$SRC/build/device/update}
SKIP=77

die() { echo "vm: $*" >&2; exit 1; }
# prepare records why the tier cannot run and succeeds; every case then
# skips with that reason.
skip() {
    # CI installs everything the tier needs (scripts/setup): missing there is
    # a fault, not a reason to skip.
    [ "${CI:-}" = true ] && die "$*"
    echo "vm: SKIP: $*"
    mkdir -p "$CACHE" && echo "$*" >"$CACHE/skip-reason"
    exit 0
}

# Version of the kernel image that linux-image-amd64 installs (not the host's
# running kernel).
kernel_version() {
    local dep
    dep=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null || true)
    dep=${dep%% *}
    dep=${dep#linux-image-}
    if [ -z "$dep" ] || [ ! -d "/lib/modules/$dep" ]; then
        dep=$(ls -1 /lib/modules 2>/dev/null | while read -r v; do
            [ -f "/boot/vmlinuz-$v" ] && echo "$v"; done | sort -V | tail -n 1)
    fi
    echo "$dep"
}

# The bzImage carries an xz stream; QEMU boots the ELF inside it (PVH entry),
# which spares the guest the decompression under TCG.
extract_vmlinux() { # BZIMAGE OUT
    python3 - "$1" "$2" <<'PY'
import lzma, sys
data = open(sys.argv[1], 'rb').read()
magic = b'\xfd7zXZ\x00'
at = data.find(magic)
while at >= 0:
    try:
        out = lzma.LZMADecompressor().decompress(data[at:])
        if out[:4] == b'\x7fELF':
            open(sys.argv[2], 'wb').write(out)
            sys.exit(0)
    except lzma.LZMAError:
        pass
    at = data.find(magic, at + 1)
sys.exit('no xz-compressed ELF kernel in ' + sys.argv[1])
PY
}

# Modules NAME... and their dependencies, dependencies first, each once.
module_order() {
    local kver=$1; shift
    local -A seen=()
    local out=()
    visit() {
        local m=$1 d
        [ -n "${seen[$m]:-}" ] && return
        seen[$m]=1
        for d in $(modinfo -k "$kver" -F depends "$m" | tr ',' ' '); do visit "$d"; done
        out+=("$m")
    }
    local m
    for m in "$@"; do visit "$m"; done
    echo "${out[@]}"
}

is_static() { ! ldd "$1" >/dev/null 2>&1; }

# Copies a program and the shared libraries it needs into the root.
copy_with_libs() { # ROOT FILE DEST
    local root=$1 file=$2 dest=$3 lib
    install -D -m 0755 "$file" "$root$dest"
    is_static "$file" && return 0
    for lib in $(ldd "$file" | grep -o '/[^ ]*'); do
        [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
    done
}

static_busybox() {
    local b
    for b in /bin/busybox /usr/bin/busybox; do
        if [ -x "$b" ] && is_static "$b"; then echo "$b"; return; fi
    done
    # busybox-static conflicts with the sandbox's busybox package: its binary
    # is taken from the package file that scripts/setup.d/vm.sh fetched.
    local deb
    deb=$(ls -1 "$SRC"/tests/device/cache/busybox-static_*.deb 2>/dev/null | tail -n 1)
    [ -n "$deb" ] || return 1
    mkdir -p "$CACHE/busybox-static"
    dpkg-deb -x "$deb" "$CACHE/busybox-static"
    for b in "$CACHE"/busybox-static/{bin,usr/bin}/busybox; do
        if [ -x "$b" ] && is_static "$b"; then echo "$b"; return; fi
    done
    return 1
}

prepare() {
    local kver bb root
    command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86 is not installed"
    kver=$(kernel_version)
    [ -n "$kver" ] || skip "linux-image-amd64 is not installed"
    [ -d "/lib/modules/$kver/build" ] || skip "linux-headers-amd64 for $kver is not installed"
    command -v nandwrite >/dev/null || skip "mtd-utils is not installed"
    command -v fw_printenv >/dev/null || skip "libubootenv-tool is not installed"
    bb=$(static_busybox) || skip "no static BusyBox (busybox-static)"
    rm -f "$CACHE/skip-reason"
    if [ -z "${UPDATE_DEVICE_BIN:-}" ]; then
        # The device preset, configured and brought up to date here so that
        # the tier never runs a stale binary.
        if [ ! -f "$SRC/build/device/build.ninja" ]; then
            (cd "$SRC" && cmake --preset device >/dev/null) || die "cannot configure the device preset"
        fi
        (cd "$SRC" && cmake --build --preset device >/dev/null) || die "the device preset does not build"
    fi
    [ -x "$UPDATE_BIN" ] || die "no device build at $UPDATE_BIN (cmake --preset device && cmake --build --preset device)"
    mkdir -p "$CACHE"

    if [ ! -s "$CACHE/vmlinux-$kver" ]; then
        extract_vmlinux "/boot/vmlinuz-$kver" "$CACHE/vmlinux-$kver.tmp"
        mv "$CACHE/vmlinux-$kver.tmp" "$CACHE/vmlinux-$kver"
    fi
    ln -sf "vmlinux-$kver" "$CACHE/vmlinux"

    # The tier's own modules, built against the image's headers.
    rm -rf "$CACHE/kmod"
    cp -r "$HERE/kmod" "$CACHE/kmod"
    make -s -C "/lib/modules/$kver/build" M="$CACHE/kmod" modules >"$CACHE/kmod.log" 2>&1 ||
        { cat "$CACHE/kmod.log" >&2; die "kernel modules failed to build"; }

    # Firmware for QEMU's system flash unit 0; the NOR chip is unit 1 below it.
    local bios=/usr/share/seabios/bios-256k.bin
    [ -f "$bios" ] || bios=/usr/share/qemu/bios-256k.bin
    [ -f "$bios" ] || skip "no SeaBIOS image (seabios)"
    cp "$bios" "$CACHE/pflash0.bin"
    local biossize norsize=$((4 << 20))
    biossize=$(stat -c %s "$CACHE/pflash0.bin")

    root=$CACHE/root
    rm -rf "$root"
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,var/log,mnt,opt/mtd,lib/modules/vm,usr/lib/vm,test}
    install -m 0755 "$bb" "$root/bin/busybox"
    local applet applets
    applets=$("$bb" --list-full) || die "$bb does not run"
    for applet in $applets; do
        [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
    done

    local nand nor extra m f
    nand=$(module_order "$kver" nandsim)
    nor=$(module_order "$kver" physmap cfi_probe cfi_cmdset_0001 cfi_cmdset_0002)
    extra=$(module_order "$kver" jffs2)
    for m in $nand $nor $extra; do
        f=$(modinfo -k "$kver" -F filename "$m")
        case $f in
        *.ko) cp "$f" "$root/lib/modules/vm/$m.ko" ;;
        *.ko.xz) xz -dc "$f" >"$root/lib/modules/vm/$m.ko" ;;
        *.ko.zst) zstd -qdc "$f" >"$root/lib/modules/vm/$m.ko" ;;
        *) die "module $m not found for $kver" ;;
        esac
    done
    cp "$CACHE"/kmod/*.ko "$root/lib/modules/vm/"
    nand=" $nand "; nand=${nand/ nandsim / }

    # mtd-utils live apart so that /usr/sbin holds the board's stand-ins.
    for f in flash_erase flash_eraseall flashcp flash_unlock flash_lock nanddump nandwrite mtdinfo mtd_debug; do
        [ -x "/usr/sbin/$f" ] && copy_with_libs "$root" "/usr/sbin/$f" "/opt/mtd/$f"
    done
    copy_with_libs "$root" "$(command -v fw_printenv)" /usr/bin/fw_printenv
    ln -sf fw_printenv "$root/usr/bin/fw_setenv"
    copy_with_libs "$root" "$UPDATE_BIN" /usr/bin/update
    [ -x "$(dirname "$UPDATE_BIN")/vmcall" ] && copy_with_libs "$root" "$(dirname "$UPDATE_BIN")/vmcall" /usr/bin/vmcall
    for f in nandwrite nandwrite_mboot ubiupdatevol; do
        install -m 0755 "$HERE/rootfs/standins/$f" "$root/usr/sbin/$f"
    done
    for f in loadtools flash_tool; do
        install -m 0755 "$HERE/rootfs/standins/$f" "$root/usr/bin/$f"
    done
    gcc -static -O2 -o "$root/usr/bin/mtdprobe" "$HERE/probe/mtdprobe.c" || die "mtdprobe does not build"
    install -m 0755 "$HERE/rootfs/init" "$root/init"
    install -m 0644 "$HERE/rootfs/lib.sh" "$root/usr/lib/vm/lib.sh"
    install -m 0644 "$HERE/rootfs/standin-range.sh" "$root/usr/lib/vm/standin-range.sh"
    {
        cat "$HERE/rootfs/vm.conf"
        echo "VM_MODULES_NAND='$nand'"
        echo "VM_MODULES_NOR='$nor'"
        echo "VM_MODULES_EXTRA='$extra'"
        printf 'NOR_BASE=0x%x\n' $(((1 << 32) - biossize - norsize))
    } >"$root/etc/vm.conf"
    echo "$norsize" >"$CACHE/norsize"
    echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
    (cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) >"$CACHE/base.cpio.tmp"
    mv "$CACHE/base.cpio.tmp" "$CACHE/base.cpio"
    echo "vm: prepared kernel $kver, $(du -h "$CACHE/base.cpio" | cut -f1) initramfs in $CACHE"
}

run_case() {
    local name=$1 case=$HERE/cases/$1.sh
    if [[ $1 == */* ]]; then
        case=$1
        name=$(basename "$1" .sh)
    fi
    [ -f "$case" ] || die "no case $case"
    if [ -f "$CACHE/skip-reason" ]; then
        echo "vm: SKIP: $(cat "$CACHE/skip-reason")"
        return $SKIP
    fi
    [ -f "$CACHE/base.cpio" ] || die "not prepared (vm.sh prepare)"
    local work
    mkdir -p "$CACHE/runs"
    work=$(mktemp -d "$CACHE/runs/$name.XXXXXX")
    # shellcheck disable=SC2064
    [ "${UPDATE_VM_KEEP:-0}" = 1 ] || trap "rm -rf '$work'" EXIT
    local ov=$work/overlay
    mkdir -p "$ov/test" "$ov/etc"
    install -m 0755 "$case" "$ov/test/run.sh"
    [ -f "${case%.sh}.sigterm.sh" ] && install -m 0755 "${case%.sh}.sigterm.sh" "$ov/test/on_sigterm.sh"
    sed -n 's/^#vm //p' "$case" >"$ov/etc/vm.local"
    local append
    append=$(sed -n 's/^#append //p' "$case" | tr '\n' ' ')
    if [ -f "${case%.sh}.host.sh" ]; then
        OVERLAY=$ov SRC=$SRC CACHE=$CACHE bash "${case%.sh}.host.sh" ||
            { echo "vm: host preparation of $name failed"; return 1; }
    fi
    if [ -f "$ov/test/SKIP" ]; then
        echo "vm: SKIP: $(cat "$ov/test/SKIP")"
        return $SKIP
    fi
    (cd "$ov" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/overlay.cpio"
    cat "$CACHE/base.cpio" "$work/overlay.cpio" >"$work/initrd.cpio"
    # The NOR chip starts erased.
    head -c "$(cat "$CACHE/norsize")" /dev/zero | tr '\0' '\377' >"$work/nor.img"
    local timeout=${UPDATE_VM_TIMEOUT:-240} rc=0 t0 t1
    t0=$(date +%s.%N)
    timeout -k 5 "$timeout" qemu-system-x86_64 -accel tcg -machine pc -m 512 -smp 1 \
        -nographic -no-reboot -nic none -monitor none \
        -serial "file:$work/console.log" -serial "file:$work/results.log" \
        -drive "if=pflash,format=raw,unit=0,readonly=on,file=$CACHE/pflash0.bin" \
        -drive "if=pflash,format=raw,unit=1,file=$work/nor.img" \
        -kernel "$CACHE/vmlinux" -initrd "$work/initrd.cpio" \
        -append "console=ttyS0 loglevel=4 panic=-1 rdinit=/init $append" </dev/null >"$work/qemu.log" 2>&1 || rc=$?
    t1=$(date +%s.%N)
    awk -v n="$name" -v a="$t0" -v b="$t1" -v rc="$rc" 'BEGIN { printf "vm: %s: VM ran %.1f s (qemu status %d)\n", n, b - a, rc }'
    [ "$rc" = 124 ] && echo "vm: $name: the VM did not end within $timeout s"
    local res=$work/results.log
    tr -d '\r' <"$res" >"$res.txt" || true
    cat "$res.txt"
    local failed=0 passed=0 skipped=0
    passed=$(grep -c '^ok ' "$res.txt" || true)
    failed=$(grep -c '^not ok ' "$res.txt" || true)
    skipped=$(grep -c '^skip ' "$res.txt" || true)
    if grep -q '^expect-reset' "$res.txt"; then
        if grep -q "upd_board: rmc test write 'r'" "$work/console.log" && ! grep -q '^end' "$res.txt"; then
            echo "ok vm ended through /proc/rmc/test"; passed=$((passed + 1))
        else
            echo "not ok vm ended through /proc/rmc/test"; failed=$((failed + 1))
        fi
    elif ! grep -q '^end' "$res.txt"; then
        echo "not ok $name: the case did not run to its end"; failed=$((failed + 1))
    fi
    local want got
    want=$(sed -n 's/^expect-sigterms //p' "$res.txt" | head -n 1)
    if [ -n "$want" ]; then
        got=$(grep -c '^sigterm ' "$res.txt" || true)
        if [ "$got" = "$want" ]; then
            echo "ok init received $want SIGTERM"; passed=$((passed + 1))
        else
            echo "not ok init received $got SIGTERM, expected $want"; failed=$((failed + 1))
        fi
    fi
    if [ "$failed" != 0 ] || [ "$passed$skipped" = 00 ]; then
        echo "---- console (last 6000 bytes)"
        tail -c 6000 "$work/console.log" | tr '\r' '\n'
        echo
        echo "vm: $name: $passed passed, $failed failed, $skipped skipped"
        return 1
    fi
    echo "vm: $name: $passed passed, $failed failed, $skipped skipped"
    [ "$passed" = 0 ] && return $SKIP
    return 0
}

case ${1:-} in
prepare) prepare ;;
run) shift; run_case "$@" ;;
*) echo "usage: vm.sh prepare | run CASE" >&2; exit 2 ;;
esac
