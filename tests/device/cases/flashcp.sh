#!/bin/sh
# The flashcp applet of the device build on the real CFI NOR chip (mtd12,
# 4 MiB).
. /usr/lib/vm/lib.sh

if update flashcp 2>&1 | grep -q 'not available'; then
    skip flashcp "the applet is not in this build"
    exit 0
fi
NOR=/dev/mtd12
# In erase blocks of E bytes (4 KiB: x86-64 guest, 256 KiB: ARM guest): the
# range starts at block FIRST and covers K blocks, the last one partly.
E=$((NOR_ERASE))
if [ $E = 4096 ]; then FIRST=16; K=49; else FIRST=1; K=3; fi
OFF=$((FIRST * E))
LEN=$(((K - 1) * E + 3392))
IMG=$((4096 + LEN + 96000))
head -c $IMG /dev/urandom > /tmp/img
# Programmed bytes around the range, which flashcp must leave alone.
mtdprobe write $NOR $((OFF - 4096)) 4096 0x00 >/dev/null
AFTER=$(((FIRST + K + 1) * E))
mtdprobe write $NOR $AFTER 4096 0x00 >/dev/null

# LEN bytes from file offset 4096 to flash offset OFF: K blocks.
update flashcp -g 4096 -l $LEN -o $OFF /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
cat /tmp/err
check write-status [ $st = 0 ]
check write-erase-progress grep -q "Erasing block: $K/$K (100%)" /tmp/out
dd if=/tmp/img bs=4096 skip=1 2>/dev/null | head -c $LEN > /tmp/want
dd if=$NOR bs=4096 skip=$((OFF / 4096)) count=$(((LEN + 4095) / 4096)) 2>/dev/null | head -c $LEN > /tmp/got
check write-bytes cmp -s /tmp/want /tmp/got
dd if=$NOR bs=4096 skip=$((OFF / 4096 - 1)) count=1 2>/dev/null | tr -d '\000' > /tmp/before
check write-keeps-before [ ! -s /tmp/before ]
dd if=$NOR bs=4096 skip=$((AFTER / 4096)) count=1 2>/dev/null | tr -d '\000' > /tmp/after
check write-keeps-after [ ! -s /tmp/after ]
# The rest of the last block was erased too.
dd if=$NOR bs=1 skip=$((OFF + LEN)) count=$((K * E - LEN)) 2>/dev/null > /tmp/tail
check write-tail-erased all_ff /tmp/tail

# A flash offset off the erase-block grid: the kernel refuses the erase.
update flashcp -l 4096 -o $((OFF + 0x800)) /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
cat /tmp/err
check unaligned-status [ $st = 1 ]
check unaligned-message grep -qx "update: erase error at $(printf 0x%x $((OFF + 0x800))) on /dev/mtd12 (error Invalid argument)" /tmp/err

# A range past the end of the chip, a file shorter than the range, an offset
# of 2^32: refused before anything is erased (the programmed bytes before the
# range stay).
update flashcp -l $((2 * E)) -o $((NOR_SIZE - E)) /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
cat /tmp/err
check past-end-status [ $st = 1 ]
check past-end-message grep -qx "update: $((2 * E)) bytes at $(printf 0x%x $((NOR_SIZE - E))) do not fit /dev/mtd12 ($((NOR_SIZE)) bytes)" /tmp/err
update flashcp -g $((IMG - 1000)) -l 4096 -o $(((FIRST - 1) * E)) /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
check short-read-status [ $st = 1 ]
check short-read-message grep -qx 'update: short read' /tmp/err
update flashcp -l 4096 -o 0x100000000 /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
check offset-2g32-status [ $st = 1 ]
check offset-2g32-message grep -qx 'update: -o 0x100000000 is out of range' /tmp/err
dd if=$NOR bs=4096 skip=$((OFF / 4096 - 1)) count=1 2>/dev/null | tr -d '\000' > /tmp/before
check refused-erase-nothing [ ! -s /tmp/before ]

# Not an MTD device.
update flashcp -l 16 /tmp/img /tmp/img > /tmp/out 2> /tmp/err; st=$?
check not-mtd grep -qx 'update: /tmp/img is not a MTD flash device' /tmp/err
