# Helpers of the case scripts inside the test VM. Results go to descriptor 3,
# the second serial port, one line each:
#   ok NAME | not ok NAME: REASON | skip NAME: REASON | note TEXT
#   expect-reset        the VM must end through /proc/rmc/test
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
vm_load_modules() {
    for _m in $VM_MODULES_NAND; do vm_insmod "$_m" || return 1; done
    # shellcheck disable=SC2086
    vm_insmod nandsim id_bytes="$NAND_ID_BYTES" ${NAND_BADBLOCKS:+badblocks=$NAND_BADBLOCKS} || return 1
    vm_insmod upd_nandparts || return 1
    if [ "${NOR:-1}" = 1 ]; then
        for _m in $VM_MODULES_NOR; do vm_insmod "$_m" || return 1; done
        vm_insmod upd_nor base="$NOR_BASE" size="$NOR_SIZE" || return 1
    fi
    for _m in $VM_MODULES_EXTRA; do vm_insmod "$_m" || return 1; done
    vm_insmod upd_board board_type="$BOARD_TYPE" uboot_rev="$UBOOT_REV" || return 1
}

# The MTD device whose name in /proc/mtd is $1 (prints /dev/mtdN).
mtd_by_name() {
    sed -n "s/^\(mtd[0-9]*\): .* \"$1\"\$/\/dev\/\1/p" /proc/mtd | head -n 1
}

# Bytes of DEV (length, offset) through mtd-utils' nanddump / plain dd.
mtd_dump() { # DEV OFFSET LENGTH OUT
    dd if="$1" of="$4" bs=2048 skip=$(($2 / 2048)) count=$((($3 + 2047) / 2048)) 2>/dev/null &&
        truncate -s "$3" "$4"
}

# 1 when every byte of FILE is 0xFF.
all_ff() {
    [ -z "$(tr -d '\377' < "$1" | head -c 1)" ]
}
