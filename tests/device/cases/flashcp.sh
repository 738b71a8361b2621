#!/bin/sh
# The flashcp applet of the device build on the real CFI NOR chip (mtd12,
# 4 MiB, 4 KiB erase blocks).
. /usr/lib/vm/lib.sh

if update flashcp 2>&1 | grep -q 'not available'; then
    skip flashcp "the applet is not in this build"
    exit 0
fi
NOR=/dev/mtd12
head -c 300000 /dev/urandom > /tmp/img
# Programmed bytes around the range, which flashcp must leave alone.
mtdprobe write $NOR 0xf000 4096 0x00 >/dev/null
mtdprobe write $NOR 0x42000 4096 0x00 >/dev/null

# 200000 bytes from file offset 4096 to flash offset 0x10000: 49 blocks.
update flashcp -g 4096 -l 200000 -o 0x10000 /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
cat /tmp/err
check write-status [ $st = 0 ]
check write-erase-progress grep -q 'Erasing block: 49/49 (100%)' /tmp/out
dd if=/tmp/img bs=4096 skip=1 2>/dev/null | head -c 200000 > /tmp/want
dd if=$NOR bs=4096 skip=16 count=49 2>/dev/null | head -c 200000 > /tmp/got
check write-bytes cmp -s /tmp/want /tmp/got
dd if=$NOR bs=4096 skip=15 count=1 2>/dev/null | tr -d '\000' > /tmp/before
check write-keeps-before [ ! -s /tmp/before ]
dd if=$NOR bs=4096 skip=66 count=1 2>/dev/null | tr -d '\000' > /tmp/after
check write-keeps-after [ ! -s /tmp/after ]
# The rest of the last block was erased too.
dd if=$NOR bs=1 skip=$((0x10000 + 200000)) count=$((49 * 4096 - 200000)) 2>/dev/null > /tmp/tail
check write-tail-erased all_ff /tmp/tail

# A flash offset off the erase-block grid: the kernel refuses the erase.
update flashcp -l 4096 -o 0x10800 /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
cat /tmp/err
check unaligned-status [ $st = 1 ]
check unaligned-message grep -qx 'update: erase error at 0x10800 on /dev/mtd12 (error Invalid argument)' /tmp/err

# A range past the end of the chip, a file shorter than the range, an offset
# of 2^32: refused before anything is erased (the programmed block at 0xf000
# stays).
update flashcp -l 0x20000 -o 0x3f0000 /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
cat /tmp/err
check past-end-status [ $st = 1 ]
check past-end-message grep -qx 'update: 131072 bytes at 0x3f0000 do not fit /dev/mtd12 (4194304 bytes)' /tmp/err
update flashcp -g 299000 -l 4096 -o 0xf000 /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
check short-read-status [ $st = 1 ]
check short-read-message grep -qx 'update: short read' /tmp/err
update flashcp -l 4096 -o 0x100000000 /tmp/img $NOR > /tmp/out 2> /tmp/err; st=$?
check offset-2g32-status [ $st = 1 ]
check offset-2g32-message grep -qx 'update: -o 0x100000000 is out of range' /tmp/err
dd if=$NOR bs=4096 skip=15 count=1 2>/dev/null | tr -d '\000' > /tmp/before
check refused-erase-nothing [ ! -s /tmp/before ]

# Not an MTD device.
update flashcp -l 16 /tmp/img /tmp/img > /tmp/out 2> /tmp/err; st=$?
check not-mtd grep -qx 'update: /tmp/img is not a MTD flash device' /tmp/err
