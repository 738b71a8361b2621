#!/usr/bin/env bash
# The trial's staging on the host (run by tests/device/vm.sh before the boot,
# with $OVERLAY, $SRC and $CACHE set; scripts/trial exports the TRIAL_*
# values): the recorder's state of the device tier (tests/device/stage.py),
# the installed version, the package, its slot table and the words, and the
# current device build of update. It writes into $OVERLAY only, and only
# when that is a run folder that vm.sh created under $CACHE/runs: any other
# target (a host path such as /) is refused before anything is written.
set -euo pipefail
: "${OVERLAY:?}" "${CACHE:?}" "${SRC:?}" "${TRIAL_PKG:?}" "${TRIAL_WORDS:?}" "${TRIAL_INSTALLED:?}" "${TRIAL_PRESET:?}"
refuse() { echo "trial: refusing to stage into $OVERLAY: not a run folder of $CACHE/runs" >&2; exit 1; }
ov=$(realpath -e "$OVERLAY" 2>/dev/null) || refuse
runs=$(realpath -e "$CACHE/runs" 2>/dev/null) || refuse
case $ov in
"$runs"/*/*) [ -d "$ov" ] || refuse ;;
*) refuse ;;
esac

python3 "$SRC/tests/device/stage.py" "$ov"
printf 'PUB:%s\nINN:KPLQW714T268M55-R1.2.3\nBUILD:2026-01-15 10:20:30\n' "$TRIAL_INSTALLED" >"$ov/test/board/version"
mkdir -p "$ov/pkg" "$ov/test/trial"
cp "$TRIAL_PKG/Program.bin" "$ov/pkg/Program.bin"
printf '%s\n' "$TRIAL_WORDS" >"$ov/test/trial/words"
# "N LENGTH OFFSET NAME" of each image of the package.
"$SRC/build/sandbox/pkgtool" inspect "$ov/pkg/Program.bin" 2>/dev/null |
    sed -n 's/^slot\.\([0-9]*\): name=\(.*\) length=\([1-9][0-9]*\) offset=\([0-9]*\) .*/\1 \3 \4 \2/p' \
        >"$ov/test/trial/slots" || true
# The device build as it is now (the initramfs holds the one of the last
# prepare), installed as the recorder's image build installs it.
DESTDIR=$ov cmake --install "$SRC/build/$TRIAL_PRESET" >/dev/null
[ -x "$ov/usr/bin/update" ] || { echo "trial: cmake --install did not install /usr/bin/update" >&2; exit 1; }
