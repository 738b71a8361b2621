#!/usr/bin/env bash
# The armhf test programs' tests that skip under qemu-user (they need a
# target program to exec another one, or vfork as the kernel does it): the
# armhf preset's programs, the tool, its helpers and the sandbox board's
# tools at their build paths, with their libraries, python3 for mkboard, dash as /bin/sh, bash and sleep,
# libcurl, and the servers that the download tests start on loopback.
set -euo pipefail
# Everything below writes under $OVERLAY (accounts, PAM stacks, /etc): never
# anywhere but a run's own overlay directory, never the host's root.
case ${OVERLAY:-} in
    */overlay) [ -d "$OVERLAY" ] ;;
    *) false ;;
esac || { echo "unit.host.sh: OVERLAY='${OVERLAY:-}' is not a run's overlay" >&2; exit 1; }
build=$SRC/build/armhf
# (built by vm.sh --arch armhf prepare)
[ -x "$build/update" ] || { echo "unit.host.sh: no armhf build in $build" >&2; exit 1; }
vm=("$SRC/tests/device/vm.sh" --arch armhf stage "$OVERLAY")

# "PROGRAM FILTER" lines: every test whose body begins by skipping under
# emulation or whose fixture skips in its set-up (UT_NativeOnly); UPDATE_UNIT_SHARD=I/N keeps every N-th of them from the I-th
# (several boots share the work), of the campaigns with UPDATE_UNIT_SET=campaign;
# UPDATE_UNIT_EXCLUDE names test suites or single tests (SUITE.NAME),
# blank-separated, left out; UPDATE_UNIT_ONLY, patterns of SUITE.NAME
# (blank-separated), keeps only the tests that match one.
python3 - "$SRC/tests/unit" "$build" "${UPDATE_UNIT_SHARD:-1/1}" "$OVERLAY/test/unit.skip" "${UPDATE_UNIT_SET:-unit}" \
    "${UPDATE_UNIT_EXCLUDE:-}" >"$OVERLAY/test/unit.list" <<'PY'
import fnmatch, os, re, sys
src, build, shard, skipfile, which, exclude = sys.argv[1:]
exclude = set(exclude.split())
only = os.environ.get("UPDATE_UNIT_ONLY", "").split()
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
    # UPDATE_UNIT_SET=campaign: the campaigns' programs alone (boots of their
    # own); otherwise all but them.
    campaign = "ctest-labels:" in text.split("\n", 1)[0] and "campaign" in text.split("\n", 1)[0]
    if campaign != (which == "campaign"):
        continue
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
        if m.group(1) in exclude or m.group(1) + "." + m.group(2) in exclude:
            continue
        if only and not any(fnmatch.fnmatchcase(m.group(1) + "." + m.group(2), p) for p in only):
            continue
        if seen % count == first - 1:
            tests.append(m.group(1) + "." + m.group(2))
        seen += 1
    if tests:
        print(os.path.join(build, "tests", f[:-4]), ":".join(tests))
open(skipfile, "w").write("".join(t + "\n" for t in skips))
PY
# The campaigns (a few hundred update runs each, minutes natively, hours
# under TCG) run every K-th of their points there, from an offset that moves
# on by one each day; UPDATE_CAMPAIGN_STRIDE/OFFSET from the environment
# replace them (1: every point). Their runs' clock is 1/5 there, not 1/50:
# when the host is busy, qemu's guest is not scheduled for tens of seconds
# while the guest's clock goes on (the kernel then reports soft lockups), and
# a bound scaled down too far (the watch's 600 s at 1/20 is 30 s) runs out in
# a run that made no mistake; at 1/5 the watch allows 120 s.
stride=${UPDATE_CAMPAIGN_STRIDE:-24}
{
    echo "export UPDATE_CAMPAIGN_STRIDE=$stride UPDATE_CAMPAIGN_OFFSET=${UPDATE_CAMPAIGN_OFFSET:-$(($(date +%s) / 86400 % stride))}"
    echo "export UPDATE_CAMPAIGN_SLEEP_SCALE=${UPDATE_CAMPAIGN_SLEEP_SCALE:-0.2}"
} >"$OVERLAY/test/unit.env"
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
"${vm[@]}" /usr/lib/arm-linux-gnueabihf/libcurl.so.4
# nginx, tftpd-hpa and vsftpd (through PAM, for a local user that useradd and
# chpasswd make), openssl for the test certificates, mkenvimage for the
# campaigns' environment checks.
"${vm[@]}" --sysroot /usr/sbin/nginx /usr/sbin/in.tftpd /usr/sbin/vsftpd /usr/bin/openssl /etc/ssl/openssl.cnf \
    /usr/sbin/useradd /usr/sbin/userdel /usr/sbin/chpasswd /etc/pam.d/vsftpd /etc/pam.d/chpasswd \
    /lib/arm-linux-gnueabihf/security/{pam_unix,pam_listfile,pam_shells,pam_permit,pam_deny}.so /usr/bin/mkenvimage
# The campaigns copy boards of sparse partition files: GNU cp keeps the
# holes (BusyBox's fills them, and /tmp is a RAM disk).
"${vm[@]}" --sysroot /bin/cp
mkdir -p "$OVERLAY/usr/lib/ssl"
ln -s /etc/ssl/openssl.cnf "$OVERLAY/usr/lib/ssl/openssl.cnf"
# The accounts the servers run as, and the PAM stacks that pam-auth-update
# would make from libpam-runtime's Unix profile.
cat >"$OVERLAY/etc/passwd" <<'EOF'
root:x:0:0:root:/:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
printf 'root:x:0:\nusers:x:100:\nnogroup:x:65534:\n' >"$OVERLAY/etc/group"
printf 'root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n' >"$OVERLAY/etc/shadow"
printf 'root:*::\nusers:*::\nnogroup:*::\n' >"$OVERLAY/etc/gshadow"
chmod 0640 "$OVERLAY/etc/shadow" "$OVERLAY/etc/gshadow"
printf '/bin/sh\n/bin/bash\n' >"$OVERLAY/etc/shells"
pam=$OVERLAY/etc/pam.d
echo 'auth [success=1 default=ignore] pam_unix.so nullok
auth requisite pam_deny.so
auth required pam_permit.so' >"$pam/common-auth"
echo 'account [success=1 new_authtok_reqd=done default=ignore] pam_unix.so
account requisite pam_deny.so
account required pam_permit.so' >"$pam/common-account"
echo 'password [success=1 default=ignore] pam_unix.so obscure yescrypt
password requisite pam_deny.so
password required pam_permit.so' >"$pam/common-password"
echo 'session required pam_unix.so' >"$pam/common-session"
