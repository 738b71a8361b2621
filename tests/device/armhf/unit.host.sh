#!/usr/bin/env bash
# The armhf test programs' tests that skip under qemu-user (they need a
# target program to exec another one, or vfork as the kernel does it): the
# armhf preset's programs, the tool, its helpers and the sandbox board's
# tools at their build paths, with their libraries, python3 for mkboard, dash as /bin/sh, bash and sleep.
set -euo pipefail
build=$SRC/build/armhf
# (built by vm.sh --arch armhf prepare)
[ -x "$build/update" ] || { echo "unit.host.sh: no armhf build in $build" >&2; exit 1; }
vm=("$SRC/tests/device/vm.sh" --arch armhf stage "$OVERLAY")

# "PROGRAM FILTER" lines: every test whose body begins by skipping under
# emulation or whose fixture skips in its set-up (UT_NativeOnly); UPDATE_UNIT_SHARD=I/N keeps every N-th of them from the I-th
# (several boots share the work).
python3 - "$SRC/tests/unit" "$build" "${UPDATE_UNIT_SHARD:-1/1}" "$OVERLAY/test/unit.skip" \
    >"$OVERLAY/test/unit.list" <<'PY'
import os, re, sys
src, build, shard, skipfile = sys.argv[1:]
first, count = (int(x) for x in shard.split("/"))
seen = 0
# A test skips under emulation when its body begins with the skip, or when
# its fixture's set-up holds it: the fixture is built on UT_NativeOnly, or
# its class body holds the skip, or it derives from such a fixture.
head = re.compile(r'^TEST(?:_F)?\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*\{', re.M)
fixture = re.compile(r'^class\s+(\w+)\s*:\s*public\s+(?:::)?testing::Test\b(.*?)(?=^class\s|^TEST)', re.M | re.S)
derived = re.compile(r'^class\s+(\w+)\s*:\s*public\s+(?:::)?(\w+)', re.M)
skips = []
for f in sorted(os.listdir(src)):
    if not f.endswith("_test.cpp"):
        continue
    text = open(os.path.join(src, f)).read()
    # A campaign is hundreds of runs, minutes natively: far too long for TCG.
    campaign = "ctest-labels:" in text.split("\n", 1)[0] and "campaign" in text.split("\n", 1)[0]
    held = {m.group(1) for m in fixture.finditer(text) if "UT_SKIP_UNDER_EMULATION(" in m.group(2)}
    for m in derived.finditer(text):
        if m.group(2) == "UT_NativeOnly" or m.group(2) in held:
            held.add(m.group(1))
    tests = []
    for m in head.finditer(text):
        end = text.find("\nTEST", m.end())
        body = text[m.end():end if end >= 0 else len(text)]
        if not (body.lstrip().startswith("UT_SKIP_UNDER_EMULATION(") or m.group(1) in held):
            continue
        if seen % count == first - 1:
            name = m.group(1) + "." + m.group(2)
            # The fast clock's watch limit assumes a native CPU: under TCG
            # the watch passes take longer than the tools they watch.
            if "runFastClock(" in body:
                skips.append(f[:-4] + "." + name + " the fast clock's watch limit assumes a native CPU, not TCG")
            elif campaign:
                skips.append(f[:-4] + "." + name + " a campaign of hundreds of runs, minutes natively, hours under TCG")
            else:
                tests.append(name)
        seen += 1
    if tests:
        print(os.path.join(build, "tests", f[:-4]), ":".join(tests))
open(skipfile, "w").write("".join(t + "\n" for t in skips))
PY
[ -s "$OVERLAY/test/unit.list" ] || { echo "no test skips under emulation" >"$OVERLAY/test/SKIP"; exit 0; }
while read -r prog _; do "${vm[@]}" "$prog"; done <"$OVERLAY/test/unit.list"
for f in update pkgtool boardtool; do "${vm[@]}" "$build/$f"; done
# Libraries the tests load in place of the real ones.
for f in "$build"/tests/fakes/*/*.so.*; do "${vm[@]}" "$f"; done
mkdir -p "$OVERLAY$SRC/tools" "$OVERLAY$SRC/tests/support"
cp -r "$SRC/tools/mkboard" "$OVERLAY$SRC/tools/"
cp -r "$SRC/tests/support/standins" "$OVERLAY$SRC/tests/support/"
"${vm[@]}" python3
"${vm[@]}" sh
"${vm[@]}" /bin/bash
"${vm[@]}" /bin/sleep
