#!/bin/sh
# Runs in init on the tool's first SIGTERM: the flash as the update left it.
. /usr/lib/vm/lib.sh
cat /tmp/update.out
# Without -loop the run may hand over: the success lines are left to the
# launched tool, this copy only announces the reboot.
expect_text reboot-line /tmp/update.out 'done!Update success. System reboot now...'
check no-success-lines sh -c '! grep -q "success!" /tmp/update.out'
expect_image kernel /dev/mtd4 /test/img/slot3.img
expect_image program /dev/mtd5 /test/img/slot4.img
expect_image activex /dev/mtd6 /test/img/slot5.img
expect_image slave-kernel /dev/mtd10 /test/img/slot12.img
expect_image slave-program /dev/mtd11 /test/img/slot13.img
expect_erased uboot-untouched /dev/mtd1
expect_erased config-erased /dev/mtd3
expect_erased slave-uboot-untouched /dev/mtd9
# A yaffs2 root: program and ActiveX through "nandwrite -o", the rest "-p".
expect_text program-o /tmp/standin-calls.log 'nandwrite -o /dev/mtd5 -g '
expect_text activex-o /tmp/standin-calls.log 'nandwrite -o /dev/mtd6 -g '
expect_text kernel-p /tmp/standin-calls.log 'nandwrite -p /dev/mtd4 -g '
check rate-100 grep -qx 100 /tmp/update_rate.log
L=/var/log/update.log
expect_text log-start $L ']Start update process: update -local /pkg all '
expect_text log-request $L ']TransType:3, UpdateType:227, ForceFlag:0, remote:, user:admin, password:******'
expect_text log-done $L ']done!'
check record grep -q '^Upgraded Verion: KPLQW714T268M55-R1.2.4$' /var/runtime/log/update_record.log
expect_env env-main /dev/mtd2
expect_env env-back /dev/mtd7
sync
