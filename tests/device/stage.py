#!/usr/bin/env python3
"""Stages a recorder's state into a VM overlay (run on the host by the
CASE.host.sh scripts): the installed versions, both boot-environment copies,
the NVRAM variables, the device capability file and, optionally, a package
built with the package tool whose images are also kept for comparison. The
package's update tool (--tool) is $UPDATE_TOOL_BIN, the guest's own build
(vm.sh sets it), else build/device/update.

  stage.py OVERLAY [--slot N:LEN:SEED ...] [--tool] [--pub V] [--inner V]
                   [--backenv-bad-crc] [--signed]

--signed: a key pair made with the package tool (test/keys), its public key
as the recorder's trusted key (/etc/update/trusted-keys), the package signed
with it, and beside it /pkg-unsigned (the package before signing) and
/pkg-tampered (the signed package with one payload byte changed).

Inside the VM /etc/vm.setup (sourced by init before the case) stores it."""
import argparse
import os
import random
import subprocess
import sys
import zlib

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV_SIZE = 0x80000
MAIN_ENV = ["bootdelay=1", "baudrate=115200",
            "bootcmd=nand read 0x82000000 0xCC0000 0x800000;bootm 0x82000000",
            "ipaddr=192.168.1.10", "serverip=192.168.1.2"]
BACK_ENV = MAIN_ENV + ["copy=backup"]
SLAVE_BOOTCMD = ("sf probe 0;sf read 0x61000000 0x100000 0x300000;"
                 "sf read 0x62000000 0x400000 0x800000;bootm 0x61000000 0x62000000")
NVRAM = ["DEVICE_SERIAL_NUMBER=DS-0123456789", "MAC_ADDRESS=00:1a:2b:3c:4d:5e",
         "BOARD_SERIAL_NUMBER=BS-9876543210", "ACTIVE_CODE=AC-55AA55AA",
         "slave_bootcmd=" + SLAVE_BOOTCMD]


def env_image(variables, bad_crc=False):
    data = b"".join(v.encode() + b"\0" for v in variables) + b"\0"
    data += b"\xff" * (ENV_SIZE - 4 - len(data))
    crc = zlib.crc32(data) ^ (0x5A5A5A5A if bad_crc else 0)
    return crc.to_bytes(4, "little") + data


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


def pkgtool():
    for preset in ("sandbox", "device"):
        p = os.path.join(SRC, "build", preset, "pkgtool")
        if os.access(p, os.X_OK):
            return p
    sys.exit("stage.py: no pkgtool (build the sandbox or device preset)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("overlay")
    ap.add_argument("--slot", action="append", default=[], help="N:LEN:SEED")
    ap.add_argument("--tool", action="store_true", help="the device build as the package's update tool")
    ap.add_argument("--pub", default="B3118P06")
    ap.add_argument("--inner", default="KPLQW714T268M55-R1.2.4")
    ap.add_argument("--compat", default="NVR-7816-B$NVR-7808")
    ap.add_argument("--backenv-bad-crc", action="store_true")
    ap.add_argument("--signed", action="store_true", help="a trusted key, the package signed with it")
    a = ap.parse_args()
    ov = a.overlay

    write(os.path.join(ov, "test/board/version"),
          "PUB:B3118P05\nINN:KPLQW714T268M55-R1.2.3\nBUILD:2026-01-15 10:20:30\n")
    write(os.path.join(ov, "test/board/env-main.img"), env_image(MAIN_ENV))
    write(os.path.join(ov, "test/board/env-back.img"), env_image(BACK_ENV, a.backenv_bad_crc))
    write(os.path.join(ov, "test/board/nvram"), "".join(l + "\n" for l in NVRAM))
    write(os.path.join(ov, "test/board/devcap.xml"),
          '<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n  <ACustomCfg SupportLanguage="3"/>\n'
          '  <CurLanguage>1</CurLanguage>\n</DevCap>\n')
    write(os.path.join(ov, "etc/vm.setup"), """\
# The recorder's state before the case (staged by tests/device/stage.py).
cp /test/board/version /.version
cat /test/board/nvram > /proc/nvram
mkdir -p /var/devcap /var/runtime/log && cp /test/board/devcap.xml /var/devcap/devcap.xml
for _e in 2:env-main 7:env-back; do
    /opt/mtd/flash_erase -q /dev/mtd${_e%%:*} 0 0
    /opt/mtd/nandwrite -q -p /dev/mtd${_e%%:*} /test/board/${_e#*:}.img
done
""")

    if not a.slot and not a.tool:
        return
    cmd = [pkgtool(), "build", "-o", os.path.join(ov, "pkg/Program.bin"), "--head-inner", a.inner,
           "--head-pub", a.pub, "--compat", a.compat]
    os.makedirs(os.path.join(ov, "pkg"), exist_ok=True)
    for item in a.slot:
        n, length, seed = (int(x, 0) for x in item.split(":"))
        rnd = random.Random(seed)
        img = os.path.join(ov, "test/img/slot%d.img" % n)
        write(img, rnd.randbytes(length))
        cmd += ["--slot", "%d=%s" % (n, img)]
    if a.tool:
        tool = os.environ.get("UPDATE_TOOL_BIN") or os.path.join(SRC, "build", "device", "update")
        cmd += ["--slot", "8=" + tool]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    if a.signed:
        sign(ov)


def sign(ov):
    pkg = os.path.join(ov, "pkg/Program.bin")
    keys = os.path.join(ov, "test/keys")
    os.makedirs(keys, exist_ok=True)
    subprocess.run([pkgtool(), "keygen", "--comment", "device-tier", os.path.join(keys, "t.key"),
                    os.path.join(keys, "t.pub")], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(keys, "t.pub")) as f:
        write(os.path.join(ov, "etc/update/trusted-keys"), "# the device tier's key\n" + f.read())
    with open(pkg, "rb") as f:
        unsigned = f.read()
    write(os.path.join(ov, "pkg-unsigned/Program.bin"), unsigned)
    subprocess.run([pkgtool(), "sign", "--key", os.path.join(keys, "t.key"), pkg], check=True,
                   stdout=subprocess.DEVNULL)
    with open(pkg, "rb") as f:
        tampered = bytearray(f.read())
    tampered[4096 + 1000] ^= 0x01
    write(os.path.join(ov, "pkg-tampered/Program.bin"), bytes(tampered))


if __name__ == "__main__":
    main()
