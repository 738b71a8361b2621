#!/bin/sh
# A complete "update -local /pkg all" of the device build, from a package
# built with the package tool, ending through the tool's own reboot: the
# checks run when init receives the tool's first SIGTERM
# (update_all.sigterm.sh).
#vm BOARD_TYPE=NVR-7816-B
#vm UBOOT_REV=UB58-2019.07
#append root=/dev/mtdblock5 rootfstype=yaffs2
. /usr/lib/vm/lib.sh
# The tool's reboot: SIGTERM to init after 6, 2 and 1 seconds, then "r"
# into /proc/rmc/test.
echo expect-reset >&3
echo expect-sigterms 3 >&3
update -local /pkg all > /tmp/update.out 2>&1
st=$?
# The tool has written "r" to /proc/rmc/test, which resets the VM shortly after.
sleep 10
notok update-reboots "update returned $st without ending the VM"
