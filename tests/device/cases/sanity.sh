#!/bin/sh
# The VM itself: layout 7 on nandsim, the NOR chip, the board's files and
# device, the device build of update reading them.
#vm NAND_BADBLOCKS=3
. /usr/lib/vm/lib.sh

note "$(tr '\n' ';' < /proc/mtd)"
check mtd0-is-whole-chip grep -q '^mtd0: 08000000 00020000 ' /proc/mtd
n=1
for name in uboot env config kernel program ActiveX backenv custom uboot_slave kernel_slave program_slave; do
    [ "$(mtd_by_name "$name")" = "/dev/mtd$n" ] || { notok layout7-roles "mtd$n is not $name"; cat /proc/mtd; break; }
    n=$((n + 1))
done
[ "$n" = 12 ] && ok layout7-roles
check nor-chip grep -q "^mtd12: $NOR_MTD_COLUMNS " /proc/mtd
check board-type grep -qx NVR-TEST-16 /proc/board_type
check uboot-rev grep -qx U-Boot-2010.06-test /proc/uboot_rev
printf 'MAC_ADDRESS=00:11:22:33:44:55\nslave_bootcmd=sf probe 0\n' > /proc/nvram
check proc-nvram grep -qx 'MAC_ADDRESS:00:11:22:33:44:55' /proc/nvram
check hal-nvram-node test -c /dev/hal_nvram

out=$(update -v 2>&1); st=$?
echo "$out"
if [ $st = 0 ] && echo "$out" | grep -q 'NVR-TEST-16'; then ok update-v-board-type; else notok update-v-board-type "status $st: $out"; fi

# mtd-utils on the real stack: erase the kernel partition, read it back.
/opt/mtd/flash_erase -q /dev/mtd4 0 0
nanddump -q -l 0x40000 -f /tmp/k.bin /dev/mtd4 2>/dev/null || /opt/mtd/nanddump -q -l 0x40000 -f /tmp/k.bin /dev/mtd4
check flash-erase-reads-ff all_ff /tmp/k.bin
