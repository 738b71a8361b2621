#!/bin/sh
# The trial inside the guest (scripts/trial): the recorder's state staged by
# trial.host.sh, "update -local /pkg WORDS" with the device build, then what
# each partition holds. The tool's reboot (SIGTERM to init, then "r" into
# /proc/rmc/test) is recorded and not performed, so the summary follows the
# run and its exit status. Lines on descriptor 3: "out"/"log" (the tool's
# console and trace log), "part DEV|NAME|SIZE|WHAT|CRC", "trial-*" values.
#vm BOARD_TYPE=NVR-7816-B
#vm UBOOT_REV=UB58-2019.07
#append root=/dev/mtdblock5 rootfstype=yaffs2
#timeout 1200
. /usr/lib/vm/lib.sh
echo 0 > /sys/module/upd_board/parameters/rmc_reset
words=$(cat /test/trial/words)
# shellcheck disable=SC2086
update -local /pkg $words > /tmp/update.out 2>&1 < /dev/null
st=$?
# (the tool's messages need not end their lines: each file ends with one)
{ cat /tmp/update.out; echo; } | tr '\r' '\n' | grep -v '^Erasing .* complete' | sed '/^$/d; s/^/out /' >&3
{ cat /var/log/update.log; echo; } | sed '/^$/d; s/^/log /' >&3
[ -f /var/runtime/log/update_record.log ] && { cat /var/runtime/log/update_record.log; echo; } |
    sed '/^$/d; s/^/record /' >&3
[ -f /tmp/update_rate.log ] && echo "trial-rate $(cat /tmp/update_rate.log)" >&3
echo "trial-sigterms $(ls /tmp/.sigterm.* 2>/dev/null | wc -l)" >&3
if dmesg | grep -q "upd_board: rmc test write 'r'"; then echo "trial-reboot yes" >&3; else echo "trial-reboot no" >&3; fi

# Profile 7's bindings (src/flash/profile.cpp): the package slot whose image
# the partition takes.
slot_of() {
    case $1 in
    mtd1) echo 0 ;; mtd3) echo 2 ;; mtd4) echo 3 ;; mtd5) echo 4 ;; mtd6) echo 5 ;;
    mtd8) echo 9 ;; mtd9) echo 11 ;; mtd10) echo 12 ;; mtd11) echo 13 ;;
    esac
}
crc() { busybox crc32 < "$1" | cut -d' ' -f1; }
sed -n 's/^\(mtd[0-9]*\): \([0-9a-f]*\) [0-9a-f]* "\(.*\)"$/\1 \2 \3/p' /proc/mtd | while read -r m size name; do
    dev=/dev/$m
    if [ "$m" = mtd0 ] && [ "$size" = 08000000 ]; then
        echo "part $dev|(chip)|0x$size|the whole NAND chip (the partitions below)|-" >&3
        continue
    fi
    s=$(slot_of "$m")
    line=
    [ -n "$s" ] && line=$(grep "^$s " /test/trial/slots)
    if [ -n "$line" ]; then
        set -- $line
        len=$2 off=$3 img=$4
        mtd_dump "$dev" 0 "$len" /tmp/.got
        tail -c +$((off + 1)) /pkg/Program.bin | head -c "$len" > /tmp/.img
        mtd_dump "$dev" "$len" 64 /tmp/.tail
        if cmp -s /tmp/.got /tmp/.img; then
            what="slot $s ($img, $len bytes): the same bytes"
            all_ff /tmp/.tail || what="$what, written past it"
        elif all_ff /tmp/.got; then
            what="erased (not slot $s, $img)"
        else
            what="DIFFERS from slot $s ($img, $len bytes; its crc32 $(crc /tmp/.img))"
        fi
        echo "part $dev|$name|0x$size|$what|$(crc /tmp/.got)" >&3
        continue
    fi
    if [ "$(tr -d '\377' < "$dev" | head -c 1 | wc -c)" -eq 0 ]; then
        echo "part $dev|$name|0x$size|erased|-" >&3
        continue
    fi
    what="written (no image of the package)"
    case $m in
    mtd2|mtd7)
        echo "$dev 0x0 0x80000 0x20000" > /tmp/.fw_env.config
        if fw_printenv -c /tmp/.fw_env.config > /tmp/.env 2>&1; then
            what="a boot environment that fw_printenv reads ($(wc -l < /tmp/.env) variables)"
        else
            what="a boot environment that fw_printenv REFUSES"
        fi ;;
    esac
    echo "part $dev|$name|0x$size|$what|$(crc "$dev")" >&3
done
echo "trial-status $st" >&3
ok trial-ran
