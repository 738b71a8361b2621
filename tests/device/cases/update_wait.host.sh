# u-boot, kernel, program, activex, slave images, and the device build as
# the package's update tool.
python3 "$SRC/tests/device/stage.py" "$OVERLAY" --tool \
    --slot 0:200000:20 --slot 3:300000:3 --slot 4:700001:4 --slot 5:100003:5 \
    --slot 11:30000:11 --slot 12:50000:12 --slot 13:60007:13
