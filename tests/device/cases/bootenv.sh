#!/bin/sh
# The boot environment of the device build on the real partitions: the CRC
# rewrite of both copies (mtd2, mtd7) checked with fw_printenv, and -fix
# through the real /dev/hal_nvram of the board module.
. /usr/lib/vm/lib.sh
needs_vmcall bootenv
P=/sys/module/upd_board/parameters

# The staged backup copy carries a wrong CRC; a release before "22": 512 KiB.
# A copy whose CRC matches neither size is rewritten from the valid main
# copy's variables (never given a CRC over its own bytes); the valid main copy
# already has the right size and stays.
echo "/dev/mtd7 0x0 0x80000 0x20000" > /tmp/back.config
check back-crc-wrong-before sh -c '! fw_printenv -c /tmp/back.config >/dev/null 2>&1'
back0=$(md5sum < /dev/mtd7)
vmcall envcrc B3118P06 > /tmp/out 2>&1; st=$?
cat /tmp/out
check envcrc-status [ $st = 0 ]
expect_env envcrc-main /dev/mtd2
expect_text envcrc-back-written-from-main /tmp/out 'written from'
check envcrc-back-rewritten [ "$(md5sum < /dev/mtd7)" != "$back0" ]
expect_env envcrc-back-made-valid /dev/mtd7
fw_printenv -c /tmp/back.config > /tmp/back.env 2>&1
check envcrc-back-has-mains-variables sh -c '! grep -q copy= /tmp/back.env'
echo "/dev/mtd2 0x0 0x80000 0x20000" > /tmp/main.config
fw_printenv -c /tmp/main.config > /tmp/main.env 2>&1
check envcrc-main-keeps-own-variables sh -c '! grep -q copy= /tmp/main.env'
# With a valid backup (here also the main copy copied over by the flashcp
# applet, as it is) both copies move to 128 KiB, one after the other, each
# with one CRC that also holds for 512 KiB (the boot loader still installed
# reads that size).
dd if=/dev/mtd2 of=/tmp/main.img bs=131072 count=4 2>/dev/null
update flashcp /tmp/main.img /dev/mtd7 > /tmp/out 2>&1
check envcrc-back-restored sh -c 'fw_printenv -c /tmp/back.config >/dev/null 2>&1'
vmcall envcrc B3123P01 > /tmp/out 2>&1; st=$?
cat /tmp/out
check envcrc-128k-status [ $st = 0 ]
echo "/dev/mtd2 0x0 0x20000 0x20000" > /tmp/main128.config
check envcrc-128k-main sh -c 'fw_printenv -c /tmp/main128.config | grep -qx bootdelay=1'
check envcrc-128k-also-512k sh -c 'fw_printenv -c /tmp/main.config | grep -qx bootdelay=1'
echo "/dev/mtd7 0x0 0x20000 0x20000" > /tmp/back128.config
check envcrc-128k-back sh -c 'fw_printenv -c /tmp/back128.config | grep -qx bootdelay=1'
check envcrc-128k-back-also-512k sh -c 'fw_printenv -c /tmp/back.config | grep -qx bootdelay=1'

# -fix 1: slave_bootcmd moves to the 0x9 memory map, one set request.
sets0=$(cat $P/nvram_sets)
update -fix 1 > /tmp/out 2>&1; st=$?
cat /tmp/out
check fix-status [ $st = 0 ]
check fix-value grep -qxF 'slave_bootcmd:sf probe 0;sf read 0x91000000  0x100000 0x300000;sf read 0x92000000  0x400000 0x800000;bootm 0x91000000 0x92000000' /proc/nvram
check fix-one-set [ "$(cat $P/nvram_sets)" = $((sets0 + 1)) ]
expect_text fix-success /tmp/out 'success to update env'
# Again: nothing to fix, nothing written.
update -fix 1 > /tmp/out 2>&1; st=$?
check fix-again-status [ $st = 0 ]
check fix-again-no-set [ "$(cat $P/nvram_sets)" = $((sets0 + 1)) ]
expect_text fix-again-correct /tmp/out 'nothing to fix up.'
# The device refuses the get request: -2 and the error text of the kernel.
echo get > $P/nvram_fail
update -fix 0 > /tmp/out 2>&1; st=$?
echo > $P/nvram_fail
check fix-get-refused-status [ $st = 254 ]
expect_text fix-get-refused-message /tmp/out 'Failed to get nvram value of slave_bootcmd, errno(Input/output error)'
expect_text fix-get-refused-fails /tmp/out 'Failed to update main env'
