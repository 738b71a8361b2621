# Both environment copies (the backup with a wrong CRC) and the NVRAM.
python3 "$SRC/tests/device/stage.py" "$OVERLAY" --backenv-bad-crc
