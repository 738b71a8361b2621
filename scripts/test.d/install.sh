#!/usr/bin/env bash
# The image build's install (docs/integration.md): the three commands into
# an image root of our own, then what lands there. One file, /usr/bin/update,
# mode 0755, stripped, an ARM binary that needs no shared library but the C
# library and its loader.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(mktemp -d)
trap 'rm -rf "$ROOT"' EXIT

cmake --preset armhf-device >/dev/null
cmake --build --preset armhf-device --target update
DESTDIR=$ROOT cmake --install build/armhf-device --strip

fail() { echo "install: $*" >&2; exit 1; }
files=$(cd "$ROOT" && find . -type f -o -type l | sort)
[ "$files" = "./usr/bin/update" ] || fail "the install put more or less than usr/bin/update in place: $files"
bin=$ROOT/usr/bin/update
mode=$(stat -c %a "$bin")
[ "$mode" = 755 ] || fail "usr/bin/update has mode $mode, not 755"
readelf -h "$bin" | grep -q 'Machine:.*ARM' || fail "usr/bin/update is not an ARM binary"
! readelf -S "$bin" | grep -q '\.symtab' || fail "usr/bin/update is not stripped"
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "ld-linux-armhf.so.3 libc.so.6 " ] || fail "usr/bin/update needs $needed"
glibc=$(objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
echo "install: usr/bin/update, mode $mode, stripped, $(stat -c %s "$bin") bytes, needs $needed(newest symbol $glibc)"
grep -q "glibc ${glibc#GLIBC_} or newer for the armhf build" docs/integration.md ||
    fail "docs/integration.md does not give glibc ${glibc#GLIBC_} as the armhf build's oldest C library"
