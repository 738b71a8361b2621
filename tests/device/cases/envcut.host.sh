# Both environment copies, each valid under 512 KiB with its own variables.
python3 "$SRC/tests/device/stage.py" "$OVERLAY"
