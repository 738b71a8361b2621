# Helpers of the case scripts inside the test VM. Results go to descriptor 3,
# the second serial port, one line each:
#   ok NAME | not ok NAME: REASON | skip NAME: REASON | note TEXT
#   expect-reset        the VM must end through /proc/rmc/test
#   expect-sigterms N   init must have received N SIGTERMs
# The VM's settings (rootfs/vm.conf, the case's #vm lines): NOR_SIZE and
# NOR_ERASE give the NOR device's geometry, 4 KiB erase blocks on the x86-64
# guest, 256 KiB on the ARM one.
. /etc/vm.conf
[ -f /etc/vm.local ] && . /etc/vm.local
# The /proc/mtd columns of the NOR device: size and erase size.
NOR_MTD_COLUMNS=$(printf '%08x %08x' $((NOR_SIZE)) $((NOR_ERASE)))
ok() { echo "ok $*" >&3; echo "[vm] ok $*"; }
notok() { _n=$1; shift; echo "not ok $_n: $*" >&3; echo "[vm] not ok $_n: $*"; }
skip() { _n=$1; shift; echo "skip $_n: $*" >&3; echo "[vm] skip $_n: $*"; }
note() { echo "note $*" >&3; echo "[vm] note $*"; }

# check NAME COMMAND...: ok when the command succeeds.
check() {
    _n=$1; shift
    if "$@"; then ok "$_n"; else notok "$_n" "failed: $*"; fi
}

# Modules in dependency order, with the parameters from /etc/vm.conf.
vm_insmod() {
    _m=$1; shift
    [ -d "/sys/module/$_m" ] && return 0
    insmod "/lib/modules/vm/$_m.ko" "$@" || { echo "insmod $_m failed" >&2; return 1; }
}
vm_load_nor() {
    for _m in $VM_MODULES_NOR; do vm_insmod "$_m" || return 1; done
    vm_insmod upd_nor base="$NOR_BASE" size="$NOR_CHIP" width="$NOR_WIDTH" part="$NOR_PART"
}
# NOR_FIRST=1 makes the NOR chip /dev/mtd0 (the NAND chip and its
# partitions follow as mtd1..mtd12).
vm_load_modules() {
    if [ "${NOR_FIRST:-0}" = 1 ]; then vm_load_nor || return 1; fi
    for _m in $VM_MODULES_NAND; do vm_insmod "$_m" || return 1; done
    # shellcheck disable=SC2086
    vm_insmod nandsim id_bytes="$NAND_ID_BYTES" ${NAND_BADBLOCKS:+badblocks=$NAND_BADBLOCKS} || return 1
    vm_insmod upd_nandparts || return 1
    if [ "${NOR:-1}" = 1 ] && [ "${NOR_FIRST:-0}" != 1 ]; then vm_load_nor || return 1; fi
    for _m in $VM_MODULES_EXTRA; do vm_insmod "$_m" || return 1; done
    # BOARD_MODULE=0: a machine that is not a recorder (no /proc/board_type,
    # no /dev/hal_nvram, no /proc/rmc/test).
    if [ "${BOARD_MODULE:-1}" = 1 ]; then
        vm_insmod upd_board board_type="$BOARD_TYPE" uboot_rev="$UBOOT_REV" || return 1
    fi
}

# The MTD device whose name in /proc/mtd is $1 (prints /dev/mtdN).
mtd_by_name() {
    sed -n "s/^\(mtd[0-9]*\): .* \"$1\"\$/\/dev\/\1/p" /proc/mtd | head -n 1
}

# mtd_dump DEV OFFSET LENGTH OUT: LENGTH bytes of DEV from OFFSET, read in
# whole pages (NAND reads need no alignment, but dd in pages is fast).
mtd_dump() {
    _first=$(($2 / 2048))
    _skip=$(($2 % 2048))
    _len=$(($3)) # head takes no 0x numbers
    _count=$(((_skip + _len + 2047) / 2048))
    dd if="$1" bs=2048 skip="$_first" count="$_count" 2>/dev/null | tail -c +$((_skip + 1)) | head -c "$_len" > "$4"
}

# True when every byte of FILE is 0xFF. Counted, not substituted: the shell
# drops NUL bytes from a command substitution, so 0x00 would pass as 0xFF.
all_ff() {
    [ "$(tr -d '\377' < "$1" | head -c 1 | wc -c)" -eq 0 ]
}

# expect_image NAME DEV IMAGE: DEV starts with IMAGE's bytes, erased after.
expect_image() {
    _sz=$(stat -c %s "$3")
    mtd_dump "$2" 0 "$_sz" /tmp/.got
    mtd_dump "$2" "$_sz" 64 /tmp/.tail 2>/dev/null
    if ! cmp -s /tmp/.got "$3"; then
        notok "$1" "$2 does not hold $3"
    elif ! all_ff /tmp/.tail; then
        notok "$1" "$2 is written past the image"
    else
        ok "$1"
    fi
}

# expect_erased NAME DEV: the first 4 KiB of DEV are erased (not written).
expect_erased() {
    mtd_dump "$2" 0 4096 /tmp/.got
    if all_ff /tmp/.got; then ok "$1"; else notok "$1" "$2 was written"; fi
}

# expect_env NAME DEV: fw_printenv accepts the environment copy on DEV.
expect_env() {
    echo "$2 0x0 0x80000 0x20000" > /tmp/.fw_env.config
    if fw_printenv -c /tmp/.fw_env.config > /tmp/.env 2>&1 && grep -q '^bootdelay=1$' /tmp/.env; then
        ok "$1"
    else
        notok "$1" "fw_printenv refuses $2: $(head -n 2 /tmp/.env)"
    fi
}

# expect_text NAME FILE TEXT: FILE contains the fixed TEXT.
expect_text() {
    if grep -qF -- "$3" "$2"; then ok "$1"; else notok "$1" "$2 lacks '$3'"; fi
}

# needs_vmcall: skips the case when the device build has no vmcall.
needs_vmcall() {
    command -v vmcall >/dev/null && return 0
    skip "$1" "the device build has no vmcall (tests/device/vmcall.cpp)"
    exit 0
}

# vm_restage_tmp: binds what the initramfs staged under /tmp back over the
# file system now mounted on /tmp, each entry at its own path.
vm_restage_tmp() {
    for _e in /.staged-tmp/* /.staged-tmp/.[!.]*; do
        [ -e "$_e" ] || continue
        _n=/tmp/${_e##*/}
        if [ -d "$_e" ]; then mkdir -p "$_n"; else : >"$_n"; fi
        mount -o bind "$_e" "$_n" || return 1
    done
}
