#!/bin/sh
# With a trusted key installed, the device build refuses a tampered and an
# unsigned package (forced too; check-only runs, which end without the
# reboot of a failed run), then installs the signed one.
# signed_refused.sh is a full run on the tampered package.
#vm BOARD_TYPE=NVR-7816-B
#vm UBOOT_REV=UB58-2019.07
. /usr/lib/vm/lib.sh

check keys-installed [ -s /etc/update/trusted-keys ]

update -local /pkg-tampered uImage program -c -force > /tmp/t.out 2>&1; st=$?
cat /tmp/t.out
check tampered-status [ $st = 252 ]
expect_text tampered-message /tmp/t.out 'package refused: bad signature (key '

update -local /pkg-unsigned uImage program -c -force > /tmp/u.out 2>&1; st=$?
cat /tmp/u.out
check unsigned-status [ $st = 255 ]
expect_text unsigned-message /tmp/u.out 'package refused: unsigned'
expect_erased refused-kernel-untouched /dev/mtd4
expect_erased refused-program-untouched /dev/mtd5

update -local /pkg uImage program -wait > /tmp/s.out 2>&1; st=$?
cat /tmp/s.out
check signed-status [ $st = 0 ]
expect_text signed-message /tmp/s.out 'package signature good: key '
expect_image kernel /dev/mtd4 /test/img/slot3.img
expect_image program /dev/mtd5 /test/img/slot4.img
check no-sigterm [ ! -e /tmp/.sigterm.1 ]
