#!/usr/bin/env bash
# The device tier's virtual machine: the stock Debian kernel under QEMU (TCG
# only), real MTD (nandsim NAND with layout 7's partitions, a CFI NOR chip on
# QEMU's system flash), the tier's board-support module, and the device build
# of update in an initramfs.
#
#   vm.sh [--arch ARCH] prepare   build the kernel image, modules and base
#                                 initramfs
#   vm.sh [--arch ARCH] run CASE  boot once for tests/device/cases/CASE.sh (or
#                                 a path); exit 0 (all passed), 1 (a failure),
#                                 77 (everything skipped)
#
# ARCH is x86_64 (the default: linux-image-amd64, the device preset) or armhf
# (the recorder's architecture: qemu-system-arm -M virt -cpu cortex-a15 with
# Debian's armmp kernel and QEMU's own device tree, the armhf-device preset;
# the armhf packages are package files that scripts/setup.d/vm-armhf.sh
# fetched into tests/device/cache/armhf).
#
# A case is a shell script run inside the VM (helpers: rootfs/lib.sh). Lines
# "#vm NAME=VALUE" at its top set VM options (rootfs/vm.conf), "#timeout N"
# the boot's time limit. A companion
# CASE.host.sh, when present, runs on the host first with $OVERLAY (the
# overlay root to fill) and $SRC, $CACHE set.
#
# Environment: UPDATE_VM_CACHE (default build/vm, build/vm-armhf),
# UPDATE_DEVICE_BIN (default: the device preset's update, installed with
# "cmake --install" into the initramfs), UPDATE_VM_TIMEOUT (seconds per
# boot, default 240), UPDATE_VM_KEEP=1 keeps the run folder (and prints it),
# UPDATE_VM_QEMU_ARGS more QEMU options (split at blanks).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
ARCH=x86_64
if [ "${1:-}" = --arch ]; then ARCH=${2:-}; shift 2 || true; fi
case $ARCH in
x86_64) CACHE=${UPDATE_VM_CACHE:-$SRC/build/vm}; PRESET=device ;;
armhf) CACHE=${UPDATE_VM_CACHE:-$SRC/build/vm-armhf}; PRESET=armhf-device ;;
*) echo "vm: unknown architecture '$ARCH' (x86_64 or armhf)" >&2; exit 2 ;;
esac
BUILD=$SRC/build/$PRESET
DEBS=$SRC/tests/device/cache/armhf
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

# Modules NAME... and their dependencies, dependencies first, each once
# (from the module tree under $MODBASE, / for the host's own).
MODBASE=/
module_order() {
    local kver=$1; shift
    local -A seen=()
    local out=()
    visit() {
        local m=$1 d
        [ -n "${seen[$m]:-}" ] && return
        seen[$m]=1
        for d in $(modinfo -b "$MODBASE" -k "$kver" -F depends "$m" | tr ',' ' '); do visit "$d"; done
        out+=("$m")
    }
    local m
    for m in "$@"; do visit "$m"; done
    echo "${out[@]}"
}

# Copies the modules NAME... of the tree under $MODBASE and the tier's own
# ($CACHE/kmod) into the root.
copy_modules() { # ROOT KVER NAME...
    local root=$1 kver=$2 m f; shift 2
    cp "$CACHE"/kmod/*.ko "$root/lib/modules/vm/"
    for m in "$@"; do
        f=$(modinfo -b "$MODBASE" -k "$kver" -F filename "$m")
        case $f in
        *.ko) cp "$f" "$root/lib/modules/vm/$m.ko" ;;
        *.ko.xz) xz -dc "$f" >"$root/lib/modules/vm/$m.ko" ;;
        *.ko.zst) zstd -qdc "$f" >"$root/lib/modules/vm/$m.ko" ;;
        *) die "module $m not found for $kver" ;;
        esac
    done
}

is_static() { ! ldd "$1" >/dev/null 2>&1; }

# The armhf libraries: the multiarch installation's, then those of the
# fetched package files.
ARM_LIBDIRS=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
arm_needed() { arm-linux-gnueabihf-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
arm_find_lib() {
    local d
    for d in "${ARM_LIBDIRS[@]}"; do
        [ -e "$d/$1" ] && { readlink -f "$d/$1"; return 0; }
    done
    return 1
}
# Copies an armhf ELF file's libraries (and theirs) into ROOT's
# /lib/arm-linux-gnueabihf, where the armhf loader looks.
arm_copy_libs() { # ROOT FILE
    local root=$1 lib path
    for lib in $(arm_needed "$2"); do
        [ -e "$root/lib/arm-linux-gnueabihf/$lib" ] && continue
        path=$(arm_find_lib "$lib") || die "no armhf library $lib (needed by $2)"
        install -D -m 0755 "$path" "$root/lib/arm-linux-gnueabihf/$lib"
        arm_copy_libs "$root" "$path"
    done
}

# Copies a program and the shared libraries it needs into the root.
copy_with_libs() { # ROOT FILE DEST
    local root=$1 file=$2 dest=$3 lib
    [ "$file" -ef "$root$dest" ] || install -D -m 0755 "$file" "$root$dest"
    if [ "$ARCH" = armhf ]; then
        arm-linux-gnueabihf-readelf -l "$file" 2>/dev/null | grep -q 'Requesting program interpreter' || return 0
        if [ ! -e "$root/lib/ld-linux-armhf.so.3" ]; then
            install -D -m 0755 "$(arm_find_lib ld-linux-armhf.so.3)" "$root/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3"
            ln -sf arm-linux-gnueabihf/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3"
        fi
        arm_copy_libs "$root" "$file"
        return 0
    fi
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

# Brings the preset's build up to date (the tier never runs a stale binary)
# and installs update the way the recorder's image build does: into the root
# with "cmake --install" and DESTDIR. UPDATE_DEVICE_BIN replaces the build.
install_update() { # ROOT
    local root=$1
    if [ -n "${UPDATE_DEVICE_BIN:-}" ]; then
        [ -x "$UPDATE_DEVICE_BIN" ] || die "no device build at $UPDATE_DEVICE_BIN"
        copy_with_libs "$root" "$UPDATE_DEVICE_BIN" /usr/bin/update
        [ -x "$(dirname "$UPDATE_DEVICE_BIN")/vmcall" ] &&
            copy_with_libs "$root" "$(dirname "$UPDATE_DEVICE_BIN")/vmcall" /usr/bin/vmcall
        return 0
    fi
    if [ ! -f "$BUILD/build.ninja" ]; then
        (cd "$SRC" && cmake --preset "$PRESET" >/dev/null) || die "cannot configure the $PRESET preset"
    fi
    (cd "$SRC" && cmake --build --preset "$PRESET" >"$CACHE/build.log" 2>&1) ||
        { tail -n 40 "$CACHE/build.log" >&2; die "the $PRESET preset does not build"; }
    DESTDIR=$root cmake --install "$BUILD" >/dev/null || die "cmake --install of the $PRESET preset failed"
    [ -x "$root/usr/bin/update" ] || die "cmake --install did not install /usr/bin/update"
    copy_with_libs "$root" "$root/usr/bin/update" /usr/bin/update
    [ -x "$BUILD/vmcall" ] && copy_with_libs "$root" "$BUILD/vmcall" /usr/bin/vmcall
    return 0
}

# The x86-64 guest: the host's linux-image-amd64 with its modules, the
# tier's modules built against linux-headers-amd64, SeaBIOS in system flash
# unit 0 and the NOR chip in unit 1 right below it.
prepare_x86_64() { # ROOT
    local root=$1 kver bb
    command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86 is not installed"
    kver=$(kernel_version)
    [ -n "$kver" ] || skip "linux-image-amd64 is not installed"
    [ -d "/lib/modules/$kver/build" ] || skip "linux-headers-amd64 for $kver is not installed"
    command -v nandwrite >/dev/null || skip "mtd-utils is not installed"
    command -v fw_printenv >/dev/null || skip "libubootenv-tool is not installed"
    bb=$(static_busybox) || skip "no static BusyBox (busybox-static)"
    local bios=/usr/share/seabios/bios-256k.bin
    [ -f "$bios" ] || bios=/usr/share/qemu/bios-256k.bin
    [ -f "$bios" ] || skip "no SeaBIOS image (seabios)"
    rm -f "$CACHE/skip-reason"

    if [ ! -s "$CACHE/vmlinux-$kver" ]; then
        extract_vmlinux "/boot/vmlinuz-$kver" "$CACHE/vmlinux-$kver.tmp"
        mv "$CACHE/vmlinux-$kver.tmp" "$CACHE/vmlinux-$kver"
    fi
    ln -sf "vmlinux-$kver" "$CACHE/kernel"

    rm -rf "$CACHE/kmod"
    cp -r "$HERE/kmod" "$CACHE/kmod"
    make -s -C "/lib/modules/$kver/build" M="$CACHE/kmod" modules >"$CACHE/kmod.log" 2>&1 ||
        { cat "$CACHE/kmod.log" >&2; die "kernel modules failed to build"; }

    cp "$bios" "$CACHE/pflash0.bin"
    local biossize norsize=$((4 << 20))
    biossize=$(stat -c %s "$CACHE/pflash0.bin")

    base_root "$root" "$bb" "$bb"
    local nand nor extra
    nand=$(module_order "$kver" nandsim)
    nor=$(module_order "$kver" physmap cfi_probe cfi_cmdset_0001 cfi_cmdset_0002)
    extra=$(module_order "$kver" jffs2)
    # shellcheck disable=SC2086
    copy_modules "$root" "$kver" $nand $nor $extra
    nand=" $nand "; nand=${nand/ nandsim / }
    guest_tools "$root" "" gcc
    {
        echo "VM_MODULES_NAND='$nand'"
        echo "VM_MODULES_NOR='$nor'"
        echo "VM_MODULES_EXTRA='$extra'"
        printf 'NOR_BASE=0x%x\n' $(((1 << 32) - biossize - norsize))
    } >>"$root/etc/vm.conf"
    echo "$norsize" >"$CACHE/norsize"
    echo "vm: prepared kernel $kver"
}

# The armhf package files, unpacked once into $CACHE/sysroot (again when the
# set of files changes).
arm_sysroot() {
    local sr=$CACHE/sysroot stamp
    stamp=$(cd "$DEBS" && ls -1 ./*.deb | LC_ALL=C sort | tr '\n' ' ')
    if [ "$(cat "$sr.stamp" 2>/dev/null)" != "$stamp" ]; then
        rm -rf "$sr" "$sr.stamp" "$CACHE/cfi-src"
        mkdir -p "$sr"
        local deb
        for deb in "$DEBS"/*.deb; do
            case $deb in */linux-source-*) continue ;; esac
            dpkg-deb -x "$deb" "$sr"
        done
        echo "$stamp" >"$sr.stamp"
    fi
    echo "$sr"
}

# The armhf guest: Debian's armmp kernel (zImage, booted with the device tree
# that QEMU generates for -M virt) and its modules, the tier's modules
# cross-built against linux-headers-<version>-armmp with the amd64
# linux-kbuild and arm-linux-gnueabihf-gcc; the NOR chip is the virt
# machine's second flash bank. The kernel carries no CFI NOR drivers: they
# are built from the kernel's source package with the tier's modules.
prepare_armhf() { # ROOT
    local root=$1 sr kver bb
    command -v qemu-system-arm >/dev/null || skip "qemu-system-arm is not installed"
    command -v arm-linux-gnueabihf-gcc >/dev/null || skip "gcc-arm-linux-gnueabihf is not installed"
    command -v qemu-arm-static >/dev/null || skip "qemu-user-static is not installed"
    ls "$DEBS"/linux-image-*-armmp_*.deb >/dev/null 2>&1 ||
        skip "no armhf package files in $DEBS (scripts/setup.d/vm-armhf.sh)"
    rm -f "$CACHE/skip-reason"
    sr=$(arm_sysroot)
    ARM_LIBDIRS+=("$sr/lib/arm-linux-gnueabihf" "$sr/usr/lib/arm-linux-gnueabihf")
    kver=$(ls -1 "$sr/lib/modules" | head -n 1)
    [ -f "$sr/boot/vmlinuz-$kver" ] || die "no armmp kernel image in $sr/boot"
    ln -sf "sysroot/boot/vmlinuz-$kver" "$CACHE/kernel"
    # The package has no module index (its postinst makes one).
    [ -f "$sr/lib/modules/$kver/modules.dep" ] || depmod -b "$sr" "$kver"
    MODBASE=$sr
    local kmaj
    kmaj=$(echo "$kver" | cut -d. -f1,2)

    # The headers refer to the common headers and to linux-kbuild by their
    # installed paths; the unpacked copies point at each other and at the
    # host's linux-kbuild.
    local hdr=$sr/usr/src/linux-headers-$kver common
    common=$(sed -n 's|^include /usr/src/\(linux-headers-[^/]*\)/Makefile$|\1|p' "$hdr/Makefile")
    [ -n "$common" ] || grep -q "^include $sr/" "$hdr/Makefile" || die "unexpected $hdr/Makefile"
    [ -z "$common" ] || sed -i "s|^include /usr/src/|include $sr/usr/src/|" "$hdr/Makefile"
    local kbuild=/usr/lib/linux-kbuild-$kmaj
    [ -d "$kbuild/scripts" ] || skip "linux-kbuild-$kmaj is not installed"
    local d
    for d in "$hdr" "$sr"/usr/src/linux-headers-*-common; do
        ln -sfn "$kbuild/scripts" "$d/scripts"
        [ "$d" = "$hdr" ] || ln -sfn "$kbuild/tools" "$d/tools"
    done

    # CFI NOR sources of this kernel, from linux-source.
    local chips=linux-source-$kmaj/drivers/mtd/chips
    if [ ! -f "$CACHE/cfi-src/$chips/cfi_cmdset_0001.c" ]; then
        local srcdeb
        srcdeb=$(ls -1 "$DEBS"/linux-source-*_all.deb 2>/dev/null | tail -n 1)
        [ -n "$srcdeb" ] || skip "no linux-source package file in $DEBS"
        rm -rf "$CACHE/cfi-src"
        mkdir -p "$CACHE/cfi-src"
        dpkg-deb --fsys-tarfile "$srcdeb" | tar -xO "./usr/src/linux-source-$kmaj.tar.xz" |
            tar -xJ -C "$CACHE/cfi-src" "$chips" || die "no CFI sources in $srcdeb"
    fi
    rm -rf "$CACHE/kmod"
    cp -r "$HERE/kmod" "$CACHE/kmod"
    cp "$CACHE/cfi-src/$chips"/{cfi_util.c,gen_probe.c,cfi_probe.c,cfi_cmdset_0001.c,fwh_lock.h} "$CACHE/kmod/"
    make -s -C "$hdr" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- M="$CACHE/kmod" UPD_CFI=m modules \
        >"$CACHE/kmod.log" 2>&1 || { cat "$CACHE/kmod.log" >&2; die "kernel modules failed to build"; }

    bb=$sr/bin/busybox
    [ -x "$bb" ] || die "no busybox in the busybox-static package"
    base_root "$root" "$bb" "qemu-arm-static $bb"
    local nand nor extra port disk
    nand=$(module_order "$kver" nandsim)
    nor=$(module_order "$kver" physmap)
    extra=$(module_order "$kver" jffs2)
    port=$(module_order "$kver" virtio_mmio virtio_console)
    disk=$(module_order "$kver" brd crc32c_generic ext4)
    # shellcheck disable=SC2086
    copy_modules "$root" "$kver" $nand $nor $extra $port $disk
    nand=" $nand "; nand=${nand/ nandsim / }
    guest_tools "$root" "$sr" arm-linux-gnueabihf-gcc
    # The NOR chip: the first 4 MiB of the 64 MiB bank (256 KiB sectors,
    # two 16-bit chips side by side), as the recorder's NOR partition.
    {
        echo "VM_MODULES_PORT='$port'"
        echo "VM_RESULTS=/dev/vport0p1"
        echo "VM_MODULES_NAND='$nand'"
        echo "VM_MODULES_NOR='cfi_util gen_probe cfi_probe cfi_cmdset_0001 $nor'"
        echo "VM_MODULES_EXTRA='$extra'"
        echo "VM_MODULES_DISK='$disk'"
        echo "NOR_BASE=0x04000000"
        echo "NOR_CHIP=0x04000000"
        echo "NOR_WIDTH=4"
        echo "NOR_PART=0x400000"
        echo "NOR_ERASE=0x40000"
    } >>"$root/etc/vm.conf"
    echo $((64 << 20)) >"$CACHE/norsize"
    echo "vm: prepared kernel $kver (armhf)"
}

# mtd-utils and fw_printenv of the system under SYSROOT ("" for the host's
# own), and mtdprobe, the power-cut shim mtdcut.so (probe/mtdcut.c) and the
# stand-ins' range cut (rootfs/standin-range.c) built with CC. mtd-utils live
# apart so that /usr/sbin holds the board's stand-ins.
guest_tools() { # ROOT SYSROOT CC
    local root=$1 sr=$2 f
    for f in flash_erase flash_eraseall flashcp flash_unlock flash_lock nanddump nandwrite mtdinfo mtd_debug; do
        [ -x "$sr/usr/sbin/$f" ] && copy_with_libs "$root" "$sr/usr/sbin/$f" "/opt/mtd/$f"
    done
    [ -x "$root/opt/mtd/nandwrite" ] || die "no mtd-utils in ${sr:-/}"
    copy_with_libs "$root" "$sr/usr/bin/fw_printenv" /usr/bin/fw_printenv
    "$3" -static -O2 -o "$root/usr/bin/mtdprobe" "$HERE/probe/mtdprobe.c" || die "mtdprobe does not build"
    "$3" -shared -fPIC -O2 -o "$root/usr/lib/vm/mtdcut.so" "$HERE/probe/mtdcut.c" -ldl || die "mtdcut.so does not build"
    "$3" -static -O2 -o "$root/usr/lib/vm/standin-range" "$HERE/rootfs/standin-range.c" ||
        die "standin-range does not build"
}

# The root both guests share: BusyBox with its applets, init, the case
# helpers and the board's stand-in tools. BUSYBOX_RUN runs BUSYBOX on the
# host (to list its applets).
base_root() { # ROOT BUSYBOX BUSYBOX_RUN
    local root=$1 applet applets
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,var/log,mnt,opt/mtd,lib/modules/vm,usr/lib/vm,test}
    install -m 0755 "$2" "$root/bin/busybox"
    # shellcheck disable=SC2086
    applets=$($3 --list-full) || die "$2 does not run"
    for applet in $applets; do
        [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
    done
    local f
    for f in nandwrite nandwrite_mboot ubiupdatevol; do
        install -m 0755 "$HERE/rootfs/standins/$f" "$root/usr/sbin/$f"
    done
    for f in loadtools flash_tool; do
        install -m 0755 "$HERE/rootfs/standins/$f" "$root/usr/bin/$f"
    done
    install -m 0755 "$HERE/rootfs/init" "$root/init"
    install -m 0644 "$HERE/rootfs/lib.sh" "$root/usr/lib/vm/lib.sh"
    cp "$HERE/rootfs/vm.conf" "$root/etc/vm.conf"
    echo "VM_ARCH=$ARCH" >>"$root/etc/vm.conf"
    echo "root:x:0:0:root:/:/bin/sh" >"$root/etc/passwd"
}

prepare() {
    local root=$CACHE/root
    mkdir -p "$CACHE"
    rm -rf "$root"
    mkdir -p "$root"
    "prepare_$ARCH" "$root"
    if [ "$ARCH" = armhf ]; then
        # The armhf preset's test programs, for the cases that run them
        # (armhf/unit.sh).
        [ -f "$SRC/build/armhf/build.ninja" ] ||
            (cd "$SRC" && cmake --preset armhf >/dev/null) || die "cannot configure the armhf preset"
        (cd "$SRC" && cmake --build --preset armhf >"$CACHE/build.log" 2>&1) ||
            { tail -n 40 "$CACHE/build.log" >&2; die "the armhf preset does not build"; }
    fi
    ln -sf fw_printenv "$root/usr/bin/fw_setenv"
    install_update "$root"
    (cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) >"$CACHE/base.cpio.tmp"
    mv "$CACHE/base.cpio.tmp" "$CACHE/base.cpio"
    echo "vm: $(du -h "$CACHE/base.cpio" | cut -f1) initramfs in $CACHE"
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
    if [ "${UPDATE_VM_KEEP:-0}" = 1 ]; then
        echo "vm: keeping the run folder $work (console.log, results.log, qemu.log, overlay/)"
    else
        # shellcheck disable=SC2064
        trap "rm -rf '$work'" EXIT
    fi
    local ov=$work/overlay
    mkdir -p "$ov/test" "$ov/etc"
    install -m 0755 "$case" "$ov/test/run.sh"
    [ -f "${case%.sh}.sigterm.sh" ] && install -m 0755 "${case%.sh}.sigterm.sh" "$ov/test/on_sigterm.sh"
    sed -n 's/^#vm //p' "$case" >"$ov/etc/vm.local"
    local append
    append=$(sed -n 's/^#append //p' "$case" | tr '\n' ' ')
    if [ -f "${case%.sh}.host.sh" ]; then
        local tool=$CACHE/root/usr/bin/update
        OVERLAY=$ov SRC=$SRC CACHE=$CACHE UPDATE_TOOL_BIN=$tool bash "${case%.sh}.host.sh" ||
            { echo "vm: host preparation of $name failed"; return 1; }
    fi
    if [ -f "$ov/test/SKIP" ]; then
        echo "vm: SKIP: $(cat "$ov/test/SKIP")"
        return $SKIP
    fi
    (cd "$ov" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/overlay.cpio"
    cat "$CACHE/base.cpio" "$work/overlay.cpio" >"$work/initrd.cpio"
    # A case may need longer than a boot's default: "#timeout SECONDS".
    local timeout rc=0 t0 t1
    timeout=${UPDATE_VM_TIMEOUT:-$(sed -n 's/^#timeout //p' "$case" | head -n 1)}
    timeout=${timeout:-240}
    t0=$(date +%s.%N)
    local qemu
    if [ "$ARCH" = armhf ]; then
        # Results come back on a virtio serial port (the virt machine has one
        # UART, the console).
        qemu=(qemu-system-arm -accel tcg -M virt -cpu cortex-a15 -m 512 -smp 1
            -nographic -no-reboot -nic none -monitor none
            -serial "file:$work/console.log"
            -device virtio-serial-device -chardev "file,id=results,path=$work/results.log"
            -device virtserialport,chardev=results,name=results
            -drive "if=pflash,format=raw,unit=1,file=$work/nor.img"
            -kernel "$CACHE/kernel" -initrd "$work/initrd.cpio"
            -append "console=ttyAMA0 loglevel=4 panic=-1 rdinit=/init $append")
    else
        qemu=(qemu-system-x86_64 -accel tcg -machine pc -m 512 -smp 1
            -nographic -no-reboot -nic none -monitor none
            -serial "file:$work/console.log" -serial "file:$work/results.log"
            -drive "if=pflash,format=raw,unit=0,readonly=on,file=$CACHE/pflash0.bin"
            -drive "if=pflash,format=raw,unit=1,file=$work/nor.img"
            -kernel "$CACHE/kernel" -initrd "$work/initrd.cpio"
            -append "console=ttyS0 loglevel=4 panic=-1 rdinit=/init $append")
    fi
    # UPDATE_VM_QEMU_ARGS: more QEMU options, split at blanks (the
    # benchmarks' "-icount shift=0,sleep=off": guest time counts executed
    # instructions, whatever else the host runs).
    if [ -n "${UPDATE_VM_QEMU_ARGS:-}" ]; then
        local -a extra
        read -r -a extra <<<"$UPDATE_VM_QEMU_ARGS"
        qemu+=("${extra[@]}")
    fi
    # A boot whose results port delivered nothing at all (not even the
    # "booted" line, seen on a heavily loaded host) says nothing about the
    # case: it is booted once more, from the same start.
    local attempt
    for attempt in 1 2; do
        # The NOR chip starts erased.
        head -c "$(cat "$CACHE/norsize")" /dev/zero | tr '\0' '\377' >"$work/nor.img"
        rm -f "$work/results.log"
        rc=0
        t0=$(date +%s.%N)
        timeout -k 5 "$timeout" "${qemu[@]}" </dev/null >"$work/qemu.log" 2>&1 || rc=$?
        t1=$(date +%s.%N)
        awk -v n="$name" -v a="$t0" -v b="$t1" -v rc="$rc" 'BEGIN { printf "vm: %s: VM ran %.1f s (qemu status %d)\n", n, b - a, rc }'
        [ -s "$work/results.log" ] || [ "$attempt" = 2 ] || { echo "vm: $name: no results came back; booting once more"; continue; }
        break
    done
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

# Adds an armhf program (stripped, at the same path) and its libraries to a
# case's overlay; "python3": the interpreter with its standard library (the
# sysroot's); "sh": dash as /bin/sh, a shell that looks every command up on
# PATH (BusyBox's runs its own applets for some, past the sandbox board's
# stand-ins); /bin/bash, /bin/sleep: the sysroot's; --sysroot PATH...: any
# of the sysroot's files.
stage() { # ROOT FILE|python3|--sysroot PATH...
    local root=$1 sr=$CACHE/sysroot
    [ "$ARCH" = armhf ] && [ -d "$sr" ] || die "stage: armhf only, after prepare"
    ARM_LIBDIRS+=("$sr/lib/arm-linux-gnueabihf" "$sr/usr/lib/arm-linux-gnueabihf")
    if [ "$2" = sh ]; then
        [ -x "$sr/bin/dash" ] || die "no dash in $sr"
        copy_with_libs "$root" "$sr/bin/dash" /bin/sh
        return 0
    fi
    # The sysroot's files at the same paths, programs and loadable modules
    # (PAM's) with their libraries.
    if [ "$2" = --sysroot ]; then
        local f
        for f in "${@:3}"; do
            [ -f "$sr$f" ] || die "no $f in $sr"
            if arm-linux-gnueabihf-readelf -h "$sr$f" >/dev/null 2>&1; then
                copy_with_libs "$root" "$sr$f" "$f"
                arm_copy_libs "$root" "$sr$f"
            else
                install -D -m 0644 "$sr$f" "$root$f"
            fi
        done
        return 0
    fi
    case $2 in
    /bin/bash|/bin/sleep)
        [ -x "$sr$2" ] || die "no $2 in $sr"
        copy_with_libs "$root" "$sr$2" "$2"
        return 0 ;;
    esac
    if [ "$2" = python3 ]; then
        local py
        py=$(cd "$sr/usr/bin" && ls -1 python3.* | grep -x 'python3\.[0-9]*' | tail -n 1)
        [ -n "$py" ] || die "no python3 in $sr"
        copy_with_libs "$root" "$sr/usr/bin/$py" /usr/bin/python3
        mkdir -p "$root/usr/lib"
        (cd "$sr/usr/lib" && tar -cf - --exclude=test --exclude=pydoc_data --exclude=__pycache__ "$py") |
            tar -xf - -C "$root/usr/lib"
        # Extension modules whose libraries are not there are left out.
        local so lib
        for so in "$root/usr/lib/$py"/lib-dynload/*.so; do
            for lib in $(arm_needed "$so"); do
                arm_find_lib "$lib" >/dev/null || { rm -f "$so"; continue 2; }
            done
            arm_copy_libs "$root" "$so"
        done
        return 0
    fi
    copy_with_libs "$root" "$2" "$2"
    # (a library's own libraries too: libcurl's)
    arm_copy_libs "$root" "$2"
    arm-linux-gnueabihf-strip "$root$2"
}

case ${1:-} in
prepare) prepare ;;
run) shift; run_case "$@" ;;
stage) shift; stage "$@" ;;
*) echo "usage: vm.sh [--arch x86_64|armhf] prepare | run CASE" >&2; exit 2 ;;
esac
