#!/bin/sh
# Runs in init on the tool's first SIGTERM: the refused run left mtd4 as it
# was.
. /usr/lib/vm/lib.sh
cat /tmp/update.out
expect_text update-refused /tmp/update.out 'needs 63 good blocks, /dev/mtd4 has 61, nothing erased'
check update-no-success sh -c '! grep -q "success!" /tmp/update.out'
check update-nothing-run sh -c '! grep -q "nandwrite" /tmp/standin-calls.log'
expect_image update-old-kernel-kept /dev/mtd4 /tmp/old
check update-rate-failed grep -qx 101 /tmp/update_rate.log
sync
