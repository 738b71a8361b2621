# Both environment copies, each valid under 512 KiB with its own variables,
# as the boot loader saves them: about 6 KiB of variables over several
# pages, zeros to the end of the copy.
python3 "$SRC/tests/device/stage.py" "$OVERLAY"
python3 - "$SRC/tests/device" "$OVERLAY/test/board" <<'PY'
import os, sys, zlib
sys.path.insert(0, sys.argv[1])
import stage
more = ["net%03d=192.168.%d.%d:255.255.255.0:eth%d:tftp" % (i, i // 250, i % 250, i % 2) for i in range(150)]
for name, variables in (("env-main", stage.MAIN_ENV), ("env-back", stage.BACK_ENV)):
    data = b"".join(v.encode() + b"\0" for v in variables + more) + b"\0"
    data += b"\0" * (stage.ENV_SIZE - 4 - len(data))
    image = zlib.crc32(data).to_bytes(4, "little") + data
    with open(os.path.join(sys.argv[2], name + ".img"), "wb") as f:
        f.write(image)
    if name == "env-main":
        # Its head page cut while it was programmed: the second half erased.
        with open(os.path.join(sys.argv[2], "env-torn.img"), "wb") as f:
            f.write(image[:1024] + b"\xff" * 1024 + image[2048:])
PY
