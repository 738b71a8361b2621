#!/bin/sh
# The partition writer of the device build (UPDATE_WriteFlash, profile 7,
# other root) on the real NAND stack through the board's stand-in tools;
# mtd5 (program) has its block 1 bad (chip block 167).
#vm NAND_BADBLOCKS=167
. /usr/lib/vm/lib.sh
needs_vmcall writer
head -c 400000 /dev/urandom > /tmp/pkg

# Program partition: own-applet erase (skipping the bad block), then the
# stand-in nandwrite, which skips it too.
vmcall write /dev/mtd5 /tmp/pkg 2 4096 250000 0 > /tmp/out 2>&1; st=$?
check program-status [ $st = 0 ]
expect_text program-begin /tmp/out 'Begin write flash, mtd:/dev/mtd5'
expect_text program-erase /tmp/out '/tmp/busybox flash_eraseall /dev/mtd5'
expect_text program-skip /tmp/out 'Skipping bad block at 0x00020000'
expect_text program-cmd /tmp/out '/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 250000 -m /tmp/pkg'
expect_text program-over /tmp/out 'Write flash over.'
tail -c +4097 /tmp/pkg | head -c 250000 > /tmp/want
/opt/mtd/nanddump -q --bb=skipbad -l $((0x60000)) -f /tmp/dump /dev/mtd5
head -c 250000 /tmp/dump > /tmp/got
check program-bytes-around-bad-block cmp -s /tmp/want /tmp/got
tail -c +250001 /tmp/dump | head -c 1000 > /tmp/rest
check program-padded-ff all_ff /tmp/rest

# Boot loader on an other root: nandwrite_mboot into /dev/mtd1.
vmcall write /dev/mtd1 /tmp/pkg 2 0 100000 0 > /tmp/out 2>&1; st=$?
check uboot-status [ $st = 0 ]
expect_text uboot-mboot /tmp/out '/usr/sbin/nandwrite_mboot -g 0 -l 100000 -m /tmp/pkg'
expect_text uboot-label /tmp/out 'MTD_BOOTLOAD'
head -c 100000 /tmp/pkg > /tmp/want
expect_image uboot-bytes /dev/mtd1 /tmp/want

# Config on an other root: the configuration files go, the flash stays.
mkdir -p /var/runtime/cfg && echo x > /var/runtime/cfg/a && echo y > /var/runtime/b
mtdprobe write /dev/mtd3 0 2048 0x00 > /dev/null
vmcall write /dev/mtd3 /tmp/pkg 2 0 1000 0 > /tmp/out 2>&1; st=$?
check config-status [ $st = 0 ]
check config-files-removed [ -z "$(ls -A /var/runtime)" ]
mtd_dump /dev/mtd3 0 2048 /tmp/c
if all_ff /tmp/c; then notok config-flash-kept "mtd3 was erased"; else ok config-flash-kept; fi

# A range the file does not hold: the stand-in fails, ten attempts.
vmcall write /dev/mtd4 /tmp/pkg 2 399000 4096 0 > /tmp/out 2>&1; st=$?
check short-file-status [ $st = 255 ]
expect_text short-file-attempt9 /tmp/out 'NAND flash write failed[9].'
expect_text short-file-final /tmp/out 'NAND flash write final failed.'

# The NOR unlock of profile 3 against this NAND chip: the kernel's answer.
vmcall unlock 3 > /tmp/out 2>&1
expect_text nand-unlock-refused /tmp/out 'failed to unlock flash, error Unknown error 524'
vmcall unlock 7 > /tmp/out 2>&1
check nand-profile-no-unlock [ ! -s /tmp/out ]
