# An "all" package: kernel, program, activex, slave kernel and program.
python3 "$SRC/tests/device/stage.py" "$OVERLAY" \
    --slot 3:300000:3 --slot 4:700001:4 --slot 5:100003:5 --slot 12:50000:12 --slot 13:60007:13
