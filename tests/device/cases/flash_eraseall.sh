#!/bin/sh
# The flash_eraseall applet of the device build on real flash: a NAND
# partition with a bad block (mtd4 block 2 = chip block 104) and the NOR chip.
#vm NAND_BADBLOCKS=104
. /usr/lib/vm/lib.sh

if update flash_eraseall 2>&1 | grep -q 'not available'; then
    skip flash_eraseall "the applet is not in this build"
    exit 0
fi

# Programmed data in every block of mtd4, the bad block included (the kernel
# accepts writes there).
head -c 131072 /dev/zero > /tmp/zero-block
for b in 0 1 2 3 4 5 6 7 63; do
    mtdprobe write /dev/mtd4 $((b * 131072)) 131072 0x00 >/dev/null
done
update flash_eraseall /dev/mtd4 > /tmp/out 2> /tmp/err; st=$?
cat /tmp/out /tmp/err
check nand-status [ $st = 0 ]
check nand-no-stderr [ ! -s /tmp/err ]
check nand-skip-message grep -q "complete\.update: $" /tmp/out
check nand-skip-line grep -q '^Skipping bad block at 0x00040000$' /tmp/out
check nand-progress-100 grep -q 'Erasing 128 Kibyte @ 800000 - 100% complete.' /tmp/out
# Read back through nanddump, bad blocks left out: every byte erased.
/opt/mtd/nanddump -q --bb=skipbad -f /tmp/mtd4.dump /dev/mtd4
check nand-dump-size [ "$(stat -c %s /tmp/mtd4.dump)" = $((0x800000 - 0x20000)) ]
check nand-dump-all-ff all_ff /tmp/mtd4.dump
# The bad block itself was neither erased nor touched.
dd if=/dev/mtd4 bs=131072 skip=2 count=1 2>/dev/null > /tmp/bad.bin
check nand-bad-block-kept cmp -s /tmp/bad.bin /tmp/zero-block

# NOR: no bad blocks, every erase block erased.
for off in 0 0x1000 0x200000 0x3ff000; do
    mtdprobe write /dev/mtd12 $off 4096 0x00 >/dev/null
done
update flash_eraseall /dev/mtd12 > /tmp/out 2> /tmp/err; st=$?
check nor-status [ $st = 0 ]
check nor-no-skip sh -c '! grep -q Skipping /tmp/out'
check nor-progress-100 grep -q "Erasing $((NOR_ERASE / 1024)) Kibyte @ 400000 - 100% complete." /tmp/out
dd if=/dev/mtd12 of=/tmp/nor.bin bs=65536 2>/dev/null
check nor-all-ff all_ff /tmp/nor.bin

# Not an MTD device / missing device.
update flash_eraseall /dev/null > /tmp/out 2> /tmp/err; st=$?
check not-mtd-status [ $st = 1 ]
check not-mtd-message grep -q '^update: /dev/null: not a char device$\|^update: ioctl 0x80204d01 failed' /tmp/err
update flash_eraseall /dev/mtd99 > /tmp/out 2> /tmp/err; st=$?
check missing-device grep -q "^update: can't open '/dev/mtd99'" /tmp/err
