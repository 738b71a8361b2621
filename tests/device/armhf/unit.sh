#!/bin/sh
# The armhf test programs' tests that qemu-user cannot run, natively on the
# ARM kernel: the tool re-executing itself from /tmp/memupdate, the
# hand-over to /tmp/busybox, the applets as children, a vfork child's exec
# error. One result line per test.
#timeout 1500
. /usr/lib/vm/lib.sh
# Natively: the programs were built with qemu-arm as their emulator.
export HOME=/ TMPDIR=/tmp UPDATE_TEST_EMULATOR=
# The campaigns' sample (unit.host.sh).
. /test/unit.env
# The download tests' servers listen on 127.0.0.1.
ip link set lo up || notok loopback "ip link set lo up failed"
# The confirmation tests talk to the tool through a pseudo-terminal.
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
# The sandbox boards live in /tmp, which must not be a RAM file system (as
# on a build machine): a package there is relocated before the hand-over.
vm_insmod brd rd_nr=1 rd_size=196608
for _m in $VM_MODULES_DISK; do vm_insmod "$_m"; done
mke2fs -q /dev/ram0 && mount -t ext4 /dev/ram0 /tmp && chmod 1777 /tmp ||
    notok tmp-on-ext2 "no ext2 /tmp"
vm_restage_tmp || notok tmp-staged "what was staged under /tmp is not reachable"
while read -r prog filter; do
    name=$(basename "$prog")
    "$prog" --gtest_filter="$filter" --gtest_color=no > "/tmp/$name.out" 2>&1; st=$?
    cat "/tmp/$name.out"
    sed -n 's/.*\[       OK \] \([^ ]*\) (.*/\1/p' "/tmp/$name.out" | while read -r t; do ok "$name.$t"; done
    sed -n 's/.*\[  FAILED  \] \([^ ]*\) (.*/\1/p' "/tmp/$name.out" | while read -r t; do notok "$name.$t" "see the console"; done
    sed -n 's/.*\[  SKIPPED \] \([^ ]*\) (.*/\1/p' "/tmp/$name.out" | while read -r t; do skip "$name.$t" "skipped in the ARM guest"; done
    grep -q '^\[  PASSED  \]' "/tmp/$name.out" || notok "$name" "status $st without a gtest summary"
done < /test/unit.list
while read -r t why; do skip "$t" "$why"; done < /test/unit.skip
