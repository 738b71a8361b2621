#!/bin/sh
# Power cuts of a real image write: the partition writer (UPDATE_WriteFlash
# through vmcall) puts a kernel image into mtd4 over an older, longer one,
# with the tool's own flash_eraseall applet and the board's nandwrite; block
# 1 of mtd4 is bad (chip block 103). mtdcut.so, preloaded into the tool and
# the programs it starts, kills them all (SIGKILL to the process group) at
# flash request N, before it, after half of it or after it, for N from the
# first erase to the last page write and one past it. Every request of a cut
# run goes to mtd4; the write run after it ends with 0 and mtd4 holds the new
# image, erased after it, whatever the cut left there.
#vm NAND_BADBLOCKS=103
. /usr/lib/vm/lib.sh
needs_vmcall imgcut
head -c 400000 /dev/urandom >/tmp/old
head -c 300000 /dev/urandom >/tmp/new

# write_new [NAME=VALUE...]: the write run in that environment; its status
# in $st.
write_new() {
    env "$@" vmcall write /dev/mtd4 /tmp/new 2 0 300000 0 >/tmp/out 2>&1
    st=$?
}

# new_image NAME: mtd4 holds the new image (read around the bad block),
# erased after it.
new_image() {
    /opt/mtd/nanddump -q --bb=skipbad -l $((0x60000)) -f /tmp/dump /dev/mtd4 2>/dev/null
    head -c 300000 /tmp/dump >/tmp/got
    tail -c +300001 /tmp/dump | head -c 4096 >/tmp/rest
    if ! cmp -s /tmp/got /tmp/new; then
        echo "mtd4 does not hold the new image; "
    elif ! all_ff /tmp/rest; then
        echo "mtd4 is written past the new image; "
    fi
}

# The requests of a run that is not cut: every first and last one of a
# kind (erase, page write) and the bad block's neighbours are among the
# cuts below.
/opt/mtd/flash_erase -q /dev/mtd4 0 0 2>/dev/null
rm -f /tmp/count /tmp/log
write_new MTDCUT_COUNT=/tmp/count MTDCUT_LOG=/tmp/log LD_PRELOAD=/usr/lib/vm/mtdcut.so
total=$(cat /tmp/count)
erases=$(grep -c ' erase ' /tmp/log)
check uncut-status [ "$st" = 0 ]
check uncut-requests-on-mtd4 [ -z "$(grep -v ' /dev/mtd4 ' /tmp/log)" ]
check uncut-image [ -z "$(new_image)" ]
note "imgcut: $total flash requests, $erases erases"

for n in 1 2 $((erases - 1)) $erases $((erases + 1)) $((erases + 64)) $((erases + 65)) $((total - 1)) $total $((total + 1)); do
    for mode in before mid after; do
        /opt/mtd/flash_erase -q /dev/mtd4 0 0 2>/dev/null
        /opt/mtd/nandwrite -q -p /dev/mtd4 /tmp/old
        rm -f /tmp/count /tmp/log
        write_new MTDCUT_AT=$n MTDCUT_MODE=$mode MTDCUT_KILL=group MTDCUT_COUNT=/tmp/count \
            MTDCUT_LOG=/tmp/log LD_PRELOAD=/usr/lib/vm/mtdcut.so
        r=
        if grep -q '^cut ' /tmp/log; then
            [ "$st" = 137 ] || r="status $st, not killed; "
        else
            [ $n -gt "$total" ] || r="not cut at $n of $total; "
            [ "$st" = 0 ] || r="${r}uncut status $st; "
        fi
        [ -z "$(grep -v ' /dev/mtd4 \|^cut ' /tmp/log)" ] || r="${r}a request not on mtd4; "
        write_new
        [ "$st" = 0 ] || r="${r}again: status $st: $(tail -n 1 /tmp/out); "
        r="$r$(new_image)"
        if [ -z "$r" ]; then ok "imgcut-$n-$mode"; else notok "imgcut-$n-$mode" "$r"; fi
        [ $n -gt "$total" ] && break
    done
done
