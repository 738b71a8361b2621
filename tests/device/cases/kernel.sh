#!/bin/sh
# What the real MTD stack answers to single requests; the sandbox board's
# emulation (src/platform/platform_sandbox.cpp) is held to the same answers.
# mtd4 (kernel, 8 MiB NAND) has its block 2 bad (chip block 104); mtd12 is
# the CFI NOR chip (4 KiB erase blocks on the x86-64 guest, 256 KiB on the
# ARM one).
#vm NAND_BADBLOCKS=104
. /usr/lib/vm/lib.sh

# expect NAME "ANSWER" REQUEST...: mtdprobe's answer to the request.
expect() {
    _n=$1; _want=$2; shift 2
    _got=$(mtdprobe "$@" 2>&1)
    if [ "$_got" = "$_want" ]; then ok "$_n"; else notok "$_n" "$* answered '$_got', expected '$_want'"; fi
}
EINVAL='rc=-1 errno=EINVAL(22)'

expect nand-info 'type=4 flags=0x400 size=0x800000 erasesize=0x20000 writesize=0x800 oobsize=64' info /dev/mtd4
expect nor-info "type=3 flags=0xc00 size=0x400000 erasesize=$(printf 0x%x $((NOR_ERASE))) writesize=0x1 oobsize=0" info /dev/mtd12
expect nand-isbad-bad 'rc=1' isbad /dev/mtd4 0x40000
expect nand-isbad-inside-bad 'rc=1' isbad /dev/mtd4 0x40800
expect nand-isbad-good 'rc=0' isbad /dev/mtd4 0
expect nand-isbad-end "$EINVAL" isbad /dev/mtd4 0x800000
expect whole-chip-sees-bad 'rc=1' isbad /dev/mtd0 0xd00000
expect nor-isbad-answers-good 'rc=0' isbad /dev/mtd12 0
expect nor-isbad-end "$EINVAL" isbad /dev/mtd12 0x400000

expect nand-erase-bad 'rc=-1 errno=EIO(5)' erase /dev/mtd4 0x40000 0x20000
expect nand-erase-unaligned "$EINVAL" erase /dev/mtd4 0x1000 0x20000
expect nand-erase-partial-block "$EINVAL" erase /dev/mtd4 0 0x30000
expect nand-erase-past-end "$EINVAL" erase /dev/mtd4 0x7e0000 0x40000
# A range over the bad block: the blocks before it are erased, then EIO.
mtdprobe write /dev/mtd4 0 0x800 0x00 >/dev/null
mtdprobe write /dev/mtd4 0x60000 0x800 0x00 >/dev/null
expect nand-erase-over-bad 'rc=-1 errno=EIO(5)' erase /dev/mtd4 0 0x80000
mtd_dump /dev/mtd4 0 0x800 /tmp/b0
mtd_dump /dev/mtd4 0x60000 0x800 /tmp/b3
check nand-erase-over-bad-erased-before all_ff /tmp/b0
if all_ff /tmp/b3; then notok nand-erase-over-bad-kept-after "block 3 was erased"; else ok nand-erase-over-bad-kept-after; fi

expect nand-unlock-enotsupp 'rc=-1 errno=ENOTSUPP(524)' unlock /dev/mtd4 0 0x800000
expect nor-unlock-whole 'rc=0' unlock /dev/mtd12 0 0x400000
expect nor-unlock-past-end "$EINVAL" unlock /dev/mtd12 0 0x401000
expect nor-unlock-unaligned "$EINVAL" unlock /dev/mtd12 0x800 0x1000

expect seek-to-end 'rc=8388608' seek /dev/mtd4 0x800000
expect seek-past-end "$EINVAL" seek /dev/mtd4 0x800001
expect nand-write-clipped-at-end 'rc=2048' write /dev/mtd4 0x7ff800 0x1000
expect nand-write-at-end 'rc=-1 errno=ENOSPC(28)' write /dev/mtd4 0x800000 0x800
expect nand-write-unaligned "$EINVAL" write /dev/mtd4 0x100 0x800
expect nand-write-partial-page "$EINVAL" write /dev/mtd4 0x800 0x100
expect nand-read-at-end 'rc=0' read /dev/mtd4 0x800000 0x800
expect nand-read-clipped 'rc=4096' read /dev/mtd4 0x7ff000 0x2000
# Programming only clears bits.
mtdprobe erase /dev/mtd4 0x20000 0x20000 >/dev/null
mtdprobe write /dev/mtd4 0x20000 0x800 0x0f >/dev/null
mtdprobe write /dev/mtd4 0x20000 0x800 0xf0 >/dev/null
check nand-write-clears-bits sh -c '[ "$(dd if=/dev/mtd4 bs=2048 skip=64 count=1 2>/dev/null | tr -d "\000" | wc -c)" = 0 ]'
expect nor-write-unaligned 'rc=3' write /dev/mtd12 1 3
expect nor-write-clipped 'rc=16' write /dev/mtd12 0x3ffff0 0x20
expect nor-erase-unaligned "$EINVAL" erase /dev/mtd12 0x800 0x1000
# Kernel behaviour the sandbox does not copy: a write into a bad NAND block
# is accepted (the emulation refuses it with EIO, so that a tool that does
# not skip bad blocks shows up there).
expect nand-write-bad-block-accepted 'rc=2048' write /dev/mtd4 0x40000 0x800
