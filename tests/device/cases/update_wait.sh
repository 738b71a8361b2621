#!/bin/sh
# Two runs of the device build that do not reboot (-wait), on an other root:
# a u-boot update confirmed on standard input (boot loader through
# nandwrite_mboot, the slave boot loader, both environment CRCs rewritten),
# then "all" from a package carrying the tool itself, which hands over to
# /tmp/busybox on the run's own copy of the package in /tmp/updatepkg.
#vm BOARD_TYPE=NVR-7816-B
#vm UBOOT_REV=UB58-2019.07
. /usr/lib/vm/lib.sh

printf 'y\r' | update -local /pkg u-boot -loop -wait > /tmp/u.out 2>&1; st=$?
cat /tmp/u.out
check uboot-status [ $st = 0 ]
expect_image uboot /dev/mtd1 /test/img/slot0.img
expect_image slave-uboot /dev/mtd9 /test/img/slot11.img
expect_text uboot-mboot /tmp/standin-calls.log 'nandwrite_mboot -g 4096 -l 200000 -m /tmp/updatepkg/Program.bin'
expect_text uboot-success /tmp/u.out 'update uboot success!'
expect_env uboot-env-main /dev/mtd2
expect_env uboot-env-back /dev/mtd7
expect_erased uboot-kernel-untouched /dev/mtd4

update -local /pkg all -wait > /tmp/a.out 2>&1; st=$?
check all-status [ $st = 0 ]
expect_image kernel /dev/mtd4 /test/img/slot3.img
expect_image program /dev/mtd5 /test/img/slot4.img
expect_image activex /dev/mtd6 /test/img/slot5.img
expect_image slave-kernel /dev/mtd10 /test/img/slot12.img
expect_image slave-program /dev/mtd11 /test/img/slot13.img
expect_text program-p /tmp/standin-calls.log 'nandwrite -p /dev/mtd5 -g '
expect_text handover /var/log/update.log ']Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local /tmp/updatepkg/ all '
check private-copy-gone [ ! -e /tmp/updatepkg ]
check all-success-once [ "$(grep -o 'update all success!' /tmp/a.out | wc -l)" = 1 ]
check all-no-reboot-line sh -c '! grep -q "System reboot now" /tmp/a.out'
check rate-100 grep -qx 100 /tmp/update_rate.log
check no-sigterm [ ! -e /tmp/.sigterm.1 ]
