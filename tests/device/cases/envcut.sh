#!/bin/sh
# Power cuts of the real environment rewrite (UPDATE_UpdateEnvCrc through
# vmcall, on mtd2 and mtd7): with mtdcut.so preloaded the run is killed
# (SIGKILL) at its flash request N, before the request, after half of it or
# after it, for N = 1, 2, ... until a run ends before request N. After every
# cut: a copy is valid (fw_printenv at 128 or 512 KiB), a copy that was
# invalid and not empty is unchanged unless the other copy was valid (then it
# holds nothing to keep, and once valid it holds the other copy's
# variables), a valid copy holds its own variables (one that was empty those
# of the other copy). A run after the cut then
# ends with 0 and both copies valid under both sizes, under the same rules.
#timeout 480
. /usr/lib/vm/lib.sh
needs_vmcall envcut
REL=B3123P01 # a release of the 128 KiB environment

# restore MAIN BACK: the staged images (env-main, env-back) on mtd2 and mtd7,
# "-" for a copy left erased.
restore() {
    for _e in 2:$1 7:$2; do
        /opt/mtd/flash_erase -q /dev/mtd${_e%%:*} 0 0
        [ "${_e#*:}" = - ] || /opt/mtd/nandwrite -q -p /dev/mtd${_e%%:*} /test/board/${_e#*:}.img
    done
}

# snap TAG: each copy N (2, 7) in /tmp/TAG.N: "S L E", valid under 128 KiB,
# under 512 KiB, empty (its first page erased, valid under neither), 1 or 0;
# its variables (sorted) in TAG.N.vars and, when it is neither valid nor
# empty, its checksum in TAG.N.md5.
snap() {
    for _n in 2 7; do
        _s=0 _l=0 _e=0
        : >/tmp/$1.$_n.vars
        echo "/dev/mtd$_n 0x0 0x20000 0x20000" >/tmp/.c128
        echo "/dev/mtd$_n 0x0 0x80000 0x20000" >/tmp/.c512
        if fw_printenv -c /tmp/.c128 >/tmp/.v 2>/dev/null; then _s=1; sort /tmp/.v >/tmp/$1.$_n.vars; fi
        if fw_printenv -c /tmp/.c512 >/tmp/.v 2>/dev/null; then
            _l=1
            [ $_s = 0 ] && sort /tmp/.v >/tmp/$1.$_n.vars
            [ $_s = 0 ] || sort /tmp/.v | cmp -s - /tmp/$1.$_n.vars || echo "mtd$_n differs by size" >/tmp/$1.$_n.vars
        fi
        mtd_dump /dev/mtd$_n 0 2048 /tmp/.head
        [ $_s$_l = 00 ] && all_ff /tmp/.head && _e=1
        echo "$_s $_l $_e" >/tmp/$1.$_n
        [ $_s$_l$_e != 000 ] || md5sum </dev/mtd$_n >/tmp/$1.$_n.md5
    done
}

# broken FROM TO: what breaks the rules on the way from state FROM to TO
# (nothing when none is broken).
broken() {
    _any=0
    for _n in 2 7; do
        _o=$((9 - _n))
        read -r _s0 _l0 _e0 </tmp/$1.$_n
        read -r _s1 _l1 _e1 </tmp/$2.$_n
        if [ "$_s0$_l0$_e0" = 000 ]; then
            read -r _os0 _ol0 _oe0 </tmp/$1.$_o
            if [ "$_os0$_ol0" != 00 ]; then
                # Written from the valid copy: nothing of its own is kept.
                if [ "$_s1$_l1" != 00 ] && ! cmp -s /tmp/$1.$_o.vars /tmp/$2.$_n.vars; then
                    printf '%s ' "mtd$_n, invalid, was made valid without the variables of mtd$_o;"
                fi
            elif [ "$_s1$_l1" != 00 ]; then
                printf '%s ' "mtd$_n, invalid, was made valid;"
            elif [ "$_e1" = 1 ] || ! cmp -s /tmp/$1.$_n.md5 /tmp/$2.$_n.md5; then
                printf '%s ' "mtd$_n, invalid, was changed;"
            fi
        fi
        [ "$_s1$_l1" = 00 ] && continue
        _any=1
        if [ "$_s0$_l0" != 00 ]; then
            cmp -s /tmp/$1.$_n.vars /tmp/$2.$_n.vars || printf '%s ' "mtd$_n changed its variables;"
        elif [ "$_e0" = 1 ]; then
            cmp -s /tmp/$1.$_o.vars /tmp/$2.$_n.vars || printf '%s ' "mtd$_n has not the variables of mtd$_o;"
        fi
    done
    [ $_any = 1 ] || printf '%s ' "no copy is valid;"
}

# done_right TAG: both copies valid under both sizes, with the boot loader's
# variables.
done_right() {
    for _n in 2 7; do
        [ "$(cat /tmp/$1.$_n)" = "1 1 0" ] || printf '%s ' "mtd$_n is not valid under both sizes ($(cat /tmp/$1.$_n));"
        grep -qx 'bootdelay=1' /tmp/$1.$_n.vars || printf '%s ' "mtd$_n lost bootdelay;"
    done
}

# cuts NAME MAIN BACK: every cut of the rewrite from the state that restore
# MAIN BACK stages (the same each time: its snap is taken once).
cuts() {
    restore "$2" "$3"
    snap a
    n=1
    while :; do
        for mode in before mid after; do
            restore "$2" "$3"
            rm -f /tmp/cut.log
            LD_PRELOAD=/usr/lib/vm/mtdcut.so MTDCUT_AT=$n MTDCUT_MODE=$mode MTDCUT_LOG=/tmp/cut.log \
                vmcall envcrc $REL >/tmp/out 2>&1
            st=$?
            snap b
            if ! grep -q '^cut ' /tmp/cut.log 2>/dev/null; then
                # The run made fewer than n requests: it ran to its end.
                got=$(grep -c ' write \| erase ' /tmp/cut.log 2>/dev/null)
                r="$(broken a b)$(done_right b)"
                [ "$st" = 0 ] || r="status $st: $(tail -n 2 /tmp/out | tr '\n' ' ');$r"
                [ "${got:-0}" = $((n - 1)) ] && [ $n -gt 1 ] || r="$((n - 1)) requests, the shim saw ${got:-0}; $r"
                if [ -z "$r" ]; then ok "$1-uncut"; else notok "$1-uncut" "$r"; fi
                note "$1: $((n - 1)) flash requests: $(sed 's/^[0-9]* //' /tmp/cut.log | tr '\n' ';')"
                return
            fi
            r=$(broken a b)
            [ "$st" = 137 ] || r="status $st, not killed; $r"
            cp /tmp/cut.log /tmp/cut.last
            vmcall envcrc $REL >/tmp/out 2>&1
            st=$?
            snap c
            r="$r$(broken b c)$(done_right c)"
            [ "$st" = 0 ] || r="${r}again: status $st: $(tail -n 2 /tmp/out | tr '\n' ' ')"
            if [ -z "$r" ]; then
                ok "$1-cut-$n-$mode"
            else
                notok "$1-cut-$n-$mode" "$r ($(tail -n 2 /tmp/cut.last | tr '\n' ';') states $(cat /tmp/b.2);$(cat /tmp/b.7))"
            fi
        done
        n=$((n + 1))
        [ $n -le 20 ] || { notok "$1-ends" "more than 20 flash requests"; return; }
    done
}

# Both copies valid under 512 KiB only (the installed boot loader's size),
# each with its own variables: main rewritten first, then the backup.
cuts both env-main env-back
# An empty backup is filled from the main copy first, then the main copy is
# rewritten; an empty main copy likewise from the backup.
cuts back-empty env-main -
cuts main-empty - env-back
# A main copy whose head page was cut while it was programmed (its second
# half erased), beside a valid backup: it is written from the backup's
# variables first, and the backup is rewritten only after it reads back.
cuts main-torn env-torn env-back
