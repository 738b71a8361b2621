#!/bin/sh
# The device build on a machine that is not a recorder: booted without the
# board-support module, so /proc/board_type and /dev/hal_nvram are absent.
# Every update run is refused before it does anything (no relocation, no
# killall, no log, no reboot); -v, -h, -i and the flash applets still work.
# One of the two interfaces is enough to pass the guard: with only a
# /dev/hal_nvram, "-fix 1" goes on to the NVRAM request (and fails there).
#vm BOARD_MODULE=0
. /usr/lib/vm/lib.sh
echo expect-sigterms 0 >&3
check no-board-type test ! -e /proc/board_type
check no-hal-nvram test ! -e /dev/hal_nvram

# A process of the name the update stops ("killall daemon core").
printf '#!/bin/sh\nwhile :; do sleep 1; done\n' > /tmp/daemon
chmod +x /tmp/daemon
/tmp/daemon &
daemon=$!
md5sum /dev/mtd0 > /tmp/flash.before

for args in "-local /pkg all" "-local /pkg all -newword" "-fix 1" "-tftp 10.0.0.2 all -wait"; do
    # shellcheck disable=SC2086
    update $args > /tmp/out 2>&1; st=$?
    cat /tmp/out
    check "refused-status ($args)" [ $st = 255 ]
    check "refused-message ($args)" grep -q 'not a recorder, nothing done' /tmp/out
done
# A refused run returns only after its reboot would have signalled init (the
# reboot waits for it): a moment for init's trap is all that is needed.
sleep 1
check nothing-killed kill -0 $daemon
check no-relocation test ! -e /tmp/memupdate
check no-log test ! -e /var/log/update.log
check no-progress test ! -e /tmp/update_rate.log
check no-standin-calls sh -c '! grep -q . /tmp/standin-calls.log 2>/dev/null'
md5sum /dev/mtd0 > /tmp/flash.after
check flash-untouched cmp -s /tmp/flash.before /tmp/flash.after

for info in -v -h -i; do
    update $info > /tmp/out 2>&1; st=$?
    check "info-works ($info)" [ $st = 0 ]
done
update flash_eraseall /dev/mtd4 > /tmp/out 2>&1; st=$?
cat /tmp/out
check flash-applet-works [ $st = 0 ]

# A stand-in for the NVRAM device (a plain file: its requests fail).
: > /dev/hal_nvram
update -fix 1 > /tmp/out 2>&1; st=$?
cat /tmp/out
rm -f /dev/hal_nvram
check one-interface-passes-guard sh -c '! grep -q "not a recorder" /tmp/out'
check one-interface-reaches-nvram grep -q 'Failed to update main env' /tmp/out
check one-interface-status [ $st = 254 ]
kill $daemon
