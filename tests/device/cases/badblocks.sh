#!/bin/sh
# Bad blocks are counted before the first erase, on the real NAND stack:
# mtd4 (kernel, 8 MiB, 64 blocks of 128 KiB) has its blocks 60-62 bad (chip
# blocks 162-164), so 61 are good. The partition writer refuses an image of
# 63 blocks with nothing erased and writes one of 61 around the bad blocks;
# flashcp refuses a range that is not whole pages or covers a bad block; an
# update run with the 63-block kernel (badblocks.host.sh) ends failed through
# the tool's reboot with the old kernel in place (badblocks.sigterm.sh).
#vm NAND_BADBLOCKS=162,163,164
#vm BOARD_TYPE=NVR-7816-B
#vm UBOOT_REV=UB58-2019.07
. /usr/lib/vm/lib.sh
needs_vmcall badblocks
B=131072
head -c 300000 /dev/urandom >/tmp/old
head -c $((63 * B)) /dev/urandom >/tmp/big
head -c $((61 * B)) /tmp/big >/tmp/fits

# old_kernel: mtd4 erased and holding /tmp/old.
old_kernel() {
    /opt/mtd/flash_erase -q /dev/mtd4 0 0 2>/dev/null
    /opt/mtd/nandwrite -q -p /dev/mtd4 /tmp/old
}

old_kernel
vmcall write /dev/mtd4 /tmp/big 2 0 $((63 * B)) 0 >/tmp/out 2>&1; st=$?
cat /tmp/out
check writer-63-blocks-status [ $st = 255 ]
expect_text writer-63-blocks-refused /tmp/out 'image of 8257536 bytes needs 63 good blocks, /dev/mtd4 has 61, nothing erased'
check writer-63-blocks-nothing-run sh -c '! grep -q "flash_eraseall\|nandwrite" /tmp/out'
expect_image writer-63-blocks-old-kept /dev/mtd4 /tmp/old

vmcall write /dev/mtd4 /tmp/fits 2 0 $((61 * B)) 0 >/tmp/out 2>&1; st=$?
check writer-61-blocks-status [ $st = 0 ]
expect_text writer-61-blocks-skip /tmp/out 'Skipping bad block at 0x00780000'
/opt/mtd/nanddump -q --bb=skipbad -f /tmp/dump /dev/mtd4 2>/dev/null
head -c $((61 * B)) /tmp/dump >/tmp/got
check writer-61-blocks-bytes cmp -s /tmp/fits /tmp/got

# flashcp on NAND: whole pages and good blocks only, refused before its erase.
old_kernel
update flashcp -l 1000 /tmp/old /dev/mtd4 >/tmp/out 2>/tmp/err; st=$?
cat /tmp/err
check flashcp-part-page-status [ $st = 1 ]
check flashcp-part-page-message grep -qx 'update: 1000 bytes are not whole pages of /dev/mtd4 (2048 bytes a page)' /tmp/err
expect_image flashcp-part-page-old-kept /dev/mtd4 /tmp/old
mtdprobe write /dev/mtd4 $((59 * B)) 2048 0x00 >/dev/null
update flashcp -l $((2 * B)) -o $((59 * B)) /tmp/big /dev/mtd4 >/tmp/out 2>/tmp/err; st=$?
cat /tmp/err
check flashcp-bad-block-status [ $st = 1 ]
check flashcp-bad-block-message grep -qx "update: $((2 * B)) bytes at 0x760000 cover bad blocks of /dev/mtd4 (1 of 2)" /tmp/err
mtd_dump /dev/mtd4 $((59 * B)) 2048 /tmp/b59
if all_ff /tmp/b59; then notok flashcp-bad-block-nothing-erased "block 59 was erased"; else ok flashcp-bad-block-nothing-erased; fi

# The update run: refused before the first erase, then the tool's reboot.
old_kernel
: >/tmp/standin-calls.log
echo expect-reset >&3
echo expect-sigterms 3 >&3
update -local /pkg uImage >/tmp/update.out 2>&1
st=$?
sleep 10
notok update-reboots "update returned $st without ending the VM"
