#!/bin/sh
# Benchmark (not a test), one VM run: this tool's applets against mtd-utils
# on the same devices. Each figure is the best of $REPS runs in alternating
# order, in seconds of guest time (/proc/uptime); the guest runs under TCG,
# so only the ratios mean anything.
#vm NAND_BADBLOCKS=500
. /usr/lib/vm/lib.sh
REPS=5
NOR=/dev/mtd12
now() { cut -d' ' -f1 /proc/uptime; }
# run_best VAR COMMAND...: one timed run; VAR keeps the best time so far.
run_best() {
    _var=$1; shift
    _t0=$(now)
    "$@" > /dev/null 2>&1 || { notok "$_var" "failed: $*"; return 1; }
    _t1=$(now)
    eval "_old=\${$_var:-}"
    eval "$_var=$(awk -v a="$_t0" -v b="$_t1" -v best="$_old" 'BEGIN { d = b - a; if (best == "" || d < best) best = d; print best }')"
}
ratio() { awk -v a="$2" -v b="$3" -v n="$1" 'BEGIN { if (b > 0) printf "ratio %s %.2f (%s s / %s s)\n", n, a / b, a, b; else print "ratio " n " n/a" }'; }
startup() { update flashcp -h; /opt/mtd/flashcp -h; return 0; }

head -c 1048576 /dev/urandom > /tmp/img1m
# Start-up of each program alone (usage and exit), for reference.
for i in $(seq $REPS); do
    run_best T_own_start sh -c 'update flashcp -h; true'
    run_best T_mtd_start sh -c '/opt/mtd/flashcp -h; true'
done
# Alternating order, best of REPS each.
for i in $(seq $REPS); do
    run_best T_own_flashcp update flashcp -l 1048576 -o 0 /tmp/img1m $NOR
    run_best T_mtd_flashcp /opt/mtd/flashcp /tmp/img1m $NOR
    run_best T_mtd_flashcp /opt/mtd/flashcp /tmp/img1m $NOR
    run_best T_own_flashcp update flashcp -l 1048576 -o 0 /tmp/img1m $NOR
done
head -c 1048576 $NOR | cmp -s - /tmp/img1m && ok flashcp-result
for i in $(seq $REPS); do
    run_best T_own_eraseall update flash_eraseall /dev/mtd0
    run_best T_mtd_erase /opt/mtd/flash_erase /dev/mtd0 0 0
    run_best T_mtd_erase /opt/mtd/flash_erase /dev/mtd0 0 0
    run_best T_own_eraseall update flash_eraseall /dev/mtd0
done
note "start-up own $T_own_start s, mtd-utils $T_mtd_start s"
note "$(ratio flashcp-nor-1MiB "$T_own_flashcp" "$T_mtd_flashcp")"
note "$(ratio flash_eraseall-nand-128MiB "$T_own_eraseall" "$T_mtd_erase")"
ok bench
