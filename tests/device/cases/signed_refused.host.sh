# The signed package of signed.host.sh, its tampered copy carrying the device
# build as its update tool.
python3 "$SRC/tests/device/stage.py" "$OVERLAY" --signed --tool --slot 3:300000:3 --slot 4:700001:4
