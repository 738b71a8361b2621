#!/bin/sh
# What the real MTD stack answers to single requests (probe).
#vm NAND_BADBLOCKS=104
. /usr/lib/vm/lib.sh
p() { echo "== $*"; r=$(mtdprobe "$@" 2>&1); note "$* -> $r"; }
p info /dev/mtd4
p info /dev/mtd12
p info /dev/mtd2
p isbad /dev/mtd4 0x40000
p isbad /dev/mtd4 0
p isbad /dev/mtd4 0x800000
p isbad /dev/mtd4 0x40001
p isbad /dev/mtd12 0
p isbad /dev/mtd12 0x400000
p erase /dev/mtd4 0x40000 0x20000
p write /dev/mtd4 0 0x800 0x00
p erase /dev/mtd4 0 0x60000
p read /dev/mtd4 0 0x800
dd if=/dev/mtd4 bs=2048 count=1 2>/dev/null | od -An -tx1 | head -n 1
p erase /dev/mtd4 0x1000 0x20000
p erase /dev/mtd4 0x7e0000 0x40000
p erase /dev/mtd4 0 0x30000
p unlock /dev/mtd4 0 0x800000
p lock /dev/mtd4 0 0x20000
p unlock /dev/mtd12 0 0x400000
p unlock /dev/mtd12 0 0x401000
p unlock /dev/mtd12 0x800 0x1000
p lock /dev/mtd12 0 0x1000
p seek /dev/mtd4 0x800000
p seek /dev/mtd4 0x800001
p write /dev/mtd4 0x7ff800 0x1000
p write /dev/mtd4 0x800000 0x800
p write /dev/mtd4 0x100 0x800
p write /dev/mtd4 0x800 0x100
p write /dev/mtd4 0x40000 0x800
p read /dev/mtd4 0x40000 0x800
p read /dev/mtd4 0x800000 0x800
p read /dev/mtd4 0x7ff000 0x2000
p write /dev/mtd4 0x20000 0x800 0x0f
p write /dev/mtd4 0x20000 0x800 0xf0
dd if=/dev/mtd4 bs=2048 skip=64 count=1 2>/dev/null | od -An -tx1 | head -n 1
p erase /dev/mtd12 0x800 0x1000
p erase /dev/mtd12 0 0x1000
p write /dev/mtd12 1 3 0x0f
p write /dev/mtd12 1 3 0xf0
dd if=/dev/mtd12 bs=16 count=1 2>/dev/null | od -An -tx1
p write /dev/mtd12 0x3ffff0 0x20
p read /dev/mtd12 0x3ffff0 0x20
p info /dev/hal_nvram
p isbad /dev/mtd0 0xd00000
ok probe
