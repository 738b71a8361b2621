#!/bin/sh
# NOR unlock (profile 3) on the real CFI chip as /dev/mtd0, and the JFFS2
# collector housekeeping with a mounted JFFS2 file system.
#vm NOR_FIRST=1
. /usr/lib/vm/lib.sh
needs_vmcall nor-unlock
check nor-is-mtd0 grep -q "^mtd0: $NOR_MTD_COLUMNS " /proc/mtd
mtdprobe lock /dev/mtd0 0 0x400000 > /dev/null
vmcall unlock 3 > /tmp/out 2>&1; st=$?
cat /tmp/out
check unlock-status [ $st = 0 ]
expect_text unlock-success /tmp/out 'unlock flash success!'
# After the unlock the whole chip takes an erase and a write.
check unlocked-erase sh -c '[ "$(mtdprobe erase /dev/mtd0 0 0x400000)" = rc=0 ]'
check unlocked-write sh -c '[ "$(mtdprobe write /dev/mtd0 0x3ff000 4096)" = rc=4096 ]'

# JFFS2 on the NAND custom partition (mtd9 here, after NOR mtd0 and the
# NAND chip mtd1): its collector thread.
/opt/mtd/flash_erase -q /dev/mtd9 0 0
if mount -t jffs2 mtd9 /mnt 2>/tmp/mnt.err; then
    sleep 1
    check gc-thread-running grep -qx jffs2_gcd_mtd9 /proc/[0-9]*/comm
    vmcall killgc > /tmp/out 2>&1
    expect_text kill-cmd-0 /tmp/out 'kill cmd killall -9 jffs2_gcd_mtd0'
    expect_text kill-cmd-12 /tmp/out 'kill cmd killall -9 jffs2_gcd_mtd12'
    sleep 1
    check gc-thread-stopped sh -c '! grep -qx jffs2_gcd_mtd9 /proc/[0-9]*/comm'
    umount /mnt
else
    notok jffs2-mount "$(cat /tmp/mnt.err) $(dmesg | tail -n 3 | tr "\n" " ")"
fi
