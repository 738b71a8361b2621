#!/usr/bin/env bash
# scripts/trial on a package built as docs/package.md builds one (kernel and
# program images, the recorder's device build as the package's update tool),
# in the guest of ARCH: the installing run's summary names the package's
# images in the kernel and program partitions with their CRC-32, the reboot
# and exit status 0; on a recorder whose installed version is newer the
# refused run's summary shows status 254 and the kernel partition untouched.
# The trial's staging refuses a target that is not a run folder of the VM's.
#   trial_test.sh x86_64|armhf      exit 0 passed, 1 failed, 77 skipped
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
ARCH=${1:?usage: trial_test.sh x86_64|armhf}
case $ARCH in
armhf) PRESET=armhf-device CACHE=$SRC/build/vm-armhf ;;
x86_64) PRESET=device CACHE=$SRC/build/vm ;;
*) echo "trial_test: unknown architecture $ARCH" >&2; exit 2 ;;
esac
if [ -f "$CACHE/skip-reason" ]; then echo "trial_test: SKIP: $(cat "$CACHE/skip-reason")"; exit 77; fi
fail=0
pass() { echo "ok $*"; }
bad() { echo "not ok $*"; fail=1; }
expect_line() { # NAME FILE REGEX
    if grep -Eq -- "$3" "$2"; then pass "$1"; else bad "$1: no line matching '$3'"; fi
}

mkdir -p "$SRC/build/trial"
work=$(mktemp -d "$SRC/build/trial/test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The staging refuses a folder outside the VM's run folders, writing nothing.
mkdir "$work/elsewhere"
host_script=$SRC/scripts/trial.d/trial.host.sh
if OVERLAY=$work/elsewhere SRC=$SRC CACHE=$CACHE TRIAL_PKG=$work TRIAL_WORDS=all TRIAL_INSTALLED=B1 \
    TRIAL_PRESET=$PRESET bash "$host_script" >"$work/refused.out" 2>&1; then
    bad staging-refuses-other-target
elif [ -n "$(ls -A "$work/elsewhere")" ] || ! grep -q 'refusing to stage' "$work/refused.out"; then
    bad "staging-refuses-other-target: $(cat "$work/refused.out")"
else
    pass staging-refuses-other-target
fi

# The package, as the author's guide builds it.
[ -f "$SRC/build/$PRESET/build.ninja" ] || (cd "$SRC" && cmake --preset "$PRESET" >/dev/null)
(cd "$SRC" && cmake --build --preset "$PRESET" --target update >/dev/null)
mkdir -p "$work/pkg"
head -c 300000 /dev/urandom >"$work/uImage"
head -c 700000 /dev/urandom >"$work/program.img"
(cd "$work" && "$SRC/build/sandbox/pkgtool" build -o pkg/Program.bin --head-inner KPLQW714T268M55-R2 \
    --head-pub B1234P05 --compat 'NVR-7816-B$NVR-7816-C' \
    --slot 3=uImage --slot 4=program.img --slot 8="$SRC/build/$PRESET/update" >/dev/null)
crc() { python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$1"; }

# name | installed version | exit status | summary lines (regular expressions)
cases=(
"installs|B1234P04|0|^   /dev/mtd4 +kernel +0x00800000 +slot 3 \(uImage, 300000 bytes\): the same bytes +$(crc "$work/uImage")\$
^   /dev/mtd5 +program +0x[0-9a-f]+ +slot 4 \(program.img, 700000 bytes\): the same bytes +$(crc "$work/program.img")\$
^   /dev/mtd1 +uboot +0x000c0000 +erased
^   /dev/mtd2 +env .* a boot environment that fw_printenv reads
^== reboot: requested \(3 SIGTERMs to init
^   update record \| Upgraded Verion: KPLQW714T268M55-R2\$
^== exit status of update: 0\$
^trial: update exited 0; 2 of the package's 2 flash images are in their partitions byte for byte\$"
"refused-older|B3118P05|254|^   /dev/mtd4 +kernel +0x00800000 +erased \(not slot 3, uImage\)
^   \| .*Local version bigger than or equal as update version, not need update!
^== exit status of update: 254\$
^trial: update exited 254; 0 of the package's 2 flash images are in their partitions byte for byte\$"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name installed want rest <<<"${c%%$'\n'*}"
    st=0
    "$SRC/scripts/trial" --arch "$ARCH" --installed "$installed" "$work/pkg" >"$work/$name.out" 2>&1 || st=$?
    cat "$work/$name.out"
    if [ "$st" = "$want" ]; then pass "$name-status"; else bad "$name-status: $st, expected $want"; fi
    printf '%s\n' "$rest" >"$work/re"
    tail -n +2 <<<"$c" >>"$work/re"
    n=0
    while IFS= read -r re; do
        n=$((n + 1))
        expect_line "$name-summary-$n" "$work/$name.out" "$re"
    done <"$work/re"
done
[ "$fail" = 0 ] && echo "trial_test: passed" || echo "trial_test: FAILED"
exit "$fail"
