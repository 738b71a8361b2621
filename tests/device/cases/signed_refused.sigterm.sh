#!/bin/sh
# Runs in init on the tool's first SIGTERM: nothing of the package was used.
. /usr/lib/vm/lib.sh
cat /tmp/update.out
expect_text refused-message /tmp/update.out 'package refused: bad signature (key '
expect_text failed-line /tmp/update.out 'Update failed. System reboot soon...'
expect_erased kernel-untouched /dev/mtd4
expect_erased program-untouched /dev/mtd5
expect_erased activex-untouched /dev/mtd6
check no-tool [ ! -e /tmp/busybox ]
check no-write sh -c '! grep -q nandwrite /tmp/standin-calls.log 2>/dev/null'
sync
