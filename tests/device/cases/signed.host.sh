# A kernel and program package signed with the recorder's trusted key, the
# same package unsigned, and the signed one with a payload byte changed.
python3 "$SRC/tests/device/stage.py" "$OVERLAY" --signed --slot 3:300000:3 --slot 4:700001:4
