# A kernel image one erase block smaller than mtd4 (63 of its 64 blocks).
python3 "$SRC/tests/device/stage.py" "$OVERLAY" --slot 3:8257536:3
