#!/bin/sh
# Benchmark (not a test), one VM boot: a whole "update -local DIR all -wait"
# of the device build against mtd-utils' flash_erase + nandwrite of the same
# images into the same partitions, for 8, 32 and 64 MiB of images; and the
# start-up of "update -h" against mtd-utils' "flashcp -h". Runs of the two
# sides alternate; each figure is the median over $REPS runs in seconds of
# guest time (/proc/uptime). The guest runs under TCG: only the ratios mean
# anything. Prints "figure: NAME RATIO" lines (update over mtd-utils); the
# "-to-last-write" figures end the update's time where its last nandwrite
# ended, which leaves out the end of the run after the last write (the watch
# loops' ticks). mtd-utils' side writes images cut out of the package
# beforehand; the "-cut" figures give it the cut as well, made the way the
# nandwrite stand-in makes it (standin-range: mtd-utils' nandwrite cannot
# write a range of a file), so that both sides do the same work. With
# UPDATE_BENCH_BEFORE_BIN (an earlier device build, staged as update-before
# with packages of its own, /pkgN-before, whose tool it is) its runs join the
# rounds and the "-before" figures give its ratios, for a before-and-after
# comparison in one boot. Each side's result is checked in
# the last round.
#vm BOARD_TYPE=NVR-7816-B
#vm UBOOT_REV=UB58-2019.07
#vm NOR=0
. /usr/lib/vm/lib.sh
REPS=5
now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
median() { echo "$@" | tr ' ' '\n' | grep . | sort -n |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$2" -v b="$3" -v n="$1" 'BEGIN { if (b > 0) printf "figure: %s %.2f\n", n, a / b; else print "figure: " n " n/a" }'; }
figure() { echo "$1" >&3; echo "[vm] $1"; }

# The figures' tag and CPU model, crc_bench (bench/e2e_bench.host.sh).
BENCH_TAG="" BENCH_CPU="" CRC_BENCH=""
[ -f /test/bench.env ] && . /test/bench.env
# Nanoseconds of guest time (the kernel's clock, read from /proc/timer_list;
# /proc/uptime's 10 ms ticks where it is missing).
if grep -q '^now at ' /proc/timer_list 2>/dev/null; then
    now_ns() { sed -n 's/^now at \([0-9]*\) nsecs.*/\1/p;/^now at/q' /proc/timer_list; }
    STARTS=100
else
    now_ns() { awk '{ printf "%.0f\n", $1 * 1e9 }' /proc/uptime; }
    STARTS=1000
fi
# Each engine's instructions per byte of a pass in cache (ARM guest).
if [ -n "$CRC_BENCH" ]; then
    "$CRC_BENCH" --ipb > /tmp/ipb.out 2>&1 || notok crc-ipb "$(tail -n 2 /tmp/ipb.out)"
    note "CRC engines ($BENCH_CPU): $(tr '\n' ' ' < /tmp/ipb.out)"
    while read -r _w _name _ipb; do
        [ "$_w" = engine ] && figure "figure: crc-ipb-$_name $_ipb"
    done < /tmp/ipb.out
fi

# Start-up: $STARTS starts of each program a sample, 7 samples.
starts() { _i=0; while [ $_i -lt $STARTS ]; do "$@" >/dev/null 2>&1; _i=$((_i + 1)); done; }
# Milliseconds between two now_ns readings.
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'; }
S_own="" S_mtd="" S_before=""
for r in 1 2 3 4 5 6 7; do
    t0=$(now_ns); starts update -h; t1=$(now_ns); starts /opt/mtd/flashcp -h; t2=$(now_ns)
    S_own="$S_own $(ms "$t0" "$t1")" S_mtd="$S_mtd $(ms "$t1" "$t2")"
    if [ -x /usr/bin/update-before ]; then
        starts update-before -h; t3=$(now_ns)
        S_before="$S_before $(ms "$t2" "$t3")"
    fi
done
note "start-up, ms of $STARTS starts: update -h$S_own; flashcp -h$S_mtd${S_before:+; the build before$S_before}"
# The loader's share: its own statistics (relocations; time where the
# architecture has a cycle counter it reads).
for _p in update /opt/mtd/flashcp; do
    note "loader, $_p -h: $(LD_DEBUG=statistics "$_p" -h 2>&1 >/dev/null | grep -E 'startup|relocation|loaded objects' | sed 's/^ *[0-9]*: *//' | tr -s ' \t' ' ' | tr '\n' ';')"
done
figure "$(ratio "startup$BENCH_TAG" "$(median $S_own)" "$(median $S_mtd)")"
[ -n "$S_before" ] && figure "$(ratio "startup$BENCH_TAG-before" "$(median $S_before)" "$(median $S_mtd)")"

# mtd-utils' side: erase each partition whole, then write its image.
mtd_write() { # IMAGES_DIR
    while read -r _dev _off _len; do
        /opt/mtd/flash_erase -q "$_dev" 0 0 && /opt/mtd/nandwrite -q -p "$_dev" "$1/${_dev#/dev/}" || return 1
    done < "$1/list"
}
# The same, each image cut out of the package first.
mtd_cut_write() { # PACKAGE_DIR
    while read -r _dev _off _len; do
        /opt/mtd/flash_erase -q "$_dev" 0 0 &&
            /usr/lib/vm/standin-range e2e "$1/Program.bin" "$_off" "$_len" /opt/mtd/nandwrite -q -p "$_dev" || return 1
    done < "$1/images"
}
# Medians per size ("MIB SECONDS" lines) of each side, for the slopes.
: > /tmp/fit.own; : > /tmp/fit.cut; : > /tmp/fit.before
for n in 8 32 64; do
    pkg=/pkg$n
    # The images, cut out of the package once (not timed).
    mkdir -p /tmp/img$n
    cp "$pkg/images" /tmp/img$n/list
    while read -r dev off len; do
        tail -c +$((off + 1)) "$pkg/Program.bin" | head -c "$len" > "/tmp/img$n/${dev#/dev/}"
    done < "$pkg/images"
    U="" L="" M="" C="" B=""
    sides="own mtd cut"
    [ -x /usr/bin/update-before ] && sides="$sides before"
    for r in $(seq $REPS); do
        for side in $sides; do
            t0=$(now)
            case $side in
            own)
                : > /tmp/standin-times.log
                update -local "$pkg" all -wait > /tmp/e2e.out 2>&1 || { notok "e2e-$n-update" "$(tail -n 3 /tmp/e2e.out)"; break 2; }
                U="$U $(elapsed "$t0" "$(now)")"
                L="$L $(elapsed "$t0" "$(tail -n 1 /tmp/standin-times.log)")"
                rm -f /tmp/standin-times.log
                ;;
            mtd)
                mtd_write /tmp/img$n || { notok "e2e-$n-mtd" "mtd-utils failed"; break 2; }
                M="$M $(elapsed "$t0" "$(now)")"
                ;;
            cut)
                mtd_cut_write "$pkg" || { notok "e2e-$n-cut" "mtd-utils failed"; break 2; }
                C="$C $(elapsed "$t0" "$(now)")"
                ;;
            before)
                update-before -local "$pkg-before" all -wait > /tmp/e2e.out 2>&1 || { notok "e2e-$n-before" "$(tail -n 3 /tmp/e2e.out)"; break 2; }
                B="$B $(elapsed "$t0" "$(now)")"
                ;;
            esac
            if [ "$r" = "$REPS" ]; then
                while read -r dev off len; do
                    expect_image "e2e-$n-$side-${dev#/dev/}" "$dev" "/tmp/img$n/${dev#/dev/}"
                done < "$pkg/images"
            fi
        done
        # The next round starts with another side.
        sides="${sides#* } ${sides%% *}"
    done
    rm -rf /tmp/img$n
    note "e2e ${n} MiB: update$U (to its last write$L); flash_erase + nandwrite$M; the same with the cut$C"
    figure "$(ratio "e2e-${n}MiB" "$(median $U)" "$(median $M)")"
    figure "$(ratio "e2e-${n}MiB-to-last-write" "$(median $L)" "$(median $M)")"
    figure "$(ratio "e2e-${n}MiB-cut" "$(median $U)" "$(median $C)")"
    echo "$n $(median $U)" >> /tmp/fit.own
    echo "$n $(median $C)" >> /tmp/fit.cut
    [ -n "$B" ] && echo "$n $(median $B)" >> /tmp/fit.before
    if [ -n "$B" ]; then
        note "e2e ${n} MiB: the build before$B"
        figure "$(ratio "e2e-${n}MiB-before" "$(median $B)" "$(median $M)")"
        figure "$(ratio "e2e-${n}MiB-before-cut" "$(median $B)" "$(median $C)")"
    fi
done
# The per-byte cost: the least-squares slope of time over size (the fixed
# part of a run, start-up and the steps around the writes, falls out), of
# the update over that of mtd-utils paying the same range cut.
slope() { awk '{ n++; x += $1; y += $2; xx += $1 * $1; xy += $1 * $2 }
    END { d = n * xx - x * x; if (n >= 3 && d > 0) { b = (n * xy - x * y) / d; printf "%.6f %.4f\n", b, (y - b * x) / n } }' "$1"; }
fit_own=$(slope /tmp/fit.own) fit_cut=$(slope /tmp/fit.cut) fit_before=$(slope /tmp/fit.before)
note "fits, s per MiB and s fixed: update ${fit_own:-n/a}; mtd-utils with the cut ${fit_cut:-n/a}${fit_before:+; the build before $fit_before}"
cpu_tag=${BENCH_CPU:+-$BENCH_CPU}
figure "$(ratio "slope$BENCH_TAG$cpu_tag" "${fit_own%% *}" "${fit_cut%% *}")"
[ -n "$fit_before" ] && figure "$(ratio "slope$BENCH_TAG$cpu_tag-before" "${fit_before%% *}" "${fit_cut%% *}")"
ok bench
