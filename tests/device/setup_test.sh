#!/usr/bin/env bash
# scripts/setup fetches the ARM guest's package files only when asked
# ("scripts/setup vm-armhf", as the tier's prepare step and scripts/trial
# ask), and "scripts/setup demo" looks at the demo's packages alone. Runs a
# copy of the scripts in a folder of its own with apt-get, apt-cache,
# dpkg-query and dpkg replaced by stand-ins that record their calls and
# install or fetch nothing.
#   setup_test.sh BUILD_DIR      exit 0 passed, 1 failed
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "$(realpath -e "${1:?usage: setup_test.sh BUILD_DIR}")/setup-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp -r "$SRC/scripts/setup" "$SRC/scripts/setup.d" "$SRC/scripts/packages.d" "$work/tree/scripts/"
for tool in apt-get apt-cache dpkg-query dpkg; do
    cat >"$work/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls.log"
case "$tool \$*" in
"dpkg-query "*) printf 'install ok installed' ;;
"dpkg --print-foreign-architectures") echo armhf ;;
"apt-cache depends linux-image-armmp:armhf") echo '  Depends: linux-image-6.1.0-99-armmp:armhf' ;;
esac
STUB
    chmod +x "$work/bin/$tool"
done
# The stand-ins, never the real tools: nothing may be installed or fetched.
for tool in apt-get apt-cache dpkg-query dpkg; do
    [ "$(PATH=$work/bin:$PATH command -v "$tool")" = "$work/bin/$tool" ] ||
        { echo "not ok: the stand-in of $tool is not found first"; exit 1; }
done
fail=0
# name | words | regular expressions the calls must match (+) or not (-)
cases=(
"plain||-armmp|-linux-source|-apt-cache depends|+dpkg-query .* qemu-system-arm\$|+apt-get download -q busybox-static"
"demo|demo|-qemu-system-arm|-busybox-static|-^apt-get|+dpkg-query .* cmake\$"
"vm-armhf|vm-armhf|+apt-cache depends linux-image-armmp:armhf|+apt-get download .*linux-image-6.1.0-99-armmp:armhf"
)
for c in "${cases[@]}"; do
    IFS='|' read -r -a f <<<"$c"
    : >"$work/calls.log"
    # shellcheck disable=SC2086
    PATH=$work/bin:$PATH bash "$work/tree/scripts/setup" ${f[1]} >"$work/out" 2>&1 || { echo "not ok ${f[0]}: setup failed"; cat "$work/out"; fail=1; }
    for re in "${f[@]:2}"; do
        if [ "${re:0:1}" = + ]; then
            grep -Eq -- "${re:1}" "$work/calls.log" && echo "ok ${f[0]}: called $re" ||
                { echo "not ok ${f[0]}: no call matching '${re:1}'"; fail=1; }
        else
            grep -Eq -- "${re:1}" "$work/calls.log" && { echo "not ok ${f[0]}: a call matching '${re:1}'"; fail=1; } ||
                echo "ok ${f[0]}: no call $re"
        fi
    done
done
grep -q "about 205 MiB" "$work/out" && echo "ok vm-armhf: says what it fetches" ||
    { echo "not ok vm-armhf: does not say what it fetches"; cat "$work/out"; fail=1; }
exit "$fail"
