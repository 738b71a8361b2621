#!/bin/sh
# A forced full run of the device build on a tampered signed package (the
# device build as its update tool), with a trusted key installed: refused
# before anything is erased or extracted, then the reboot of a failed run;
# the checks run on its first SIGTERM (signed_refused.sigterm.sh).
#vm BOARD_TYPE=NVR-7816-B
#vm UBOOT_REV=UB58-2019.07
. /usr/lib/vm/lib.sh
echo expect-reset >&3
update -local /pkg-tampered all -force > /tmp/update.out 2>&1
st=$?
sleep 10
notok update-reboots "update returned $st without ending the VM"
