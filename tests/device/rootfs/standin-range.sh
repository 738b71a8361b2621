# standin_range FILE OFFSET LENGTH: cuts LENGTH bytes from OFFSET of FILE
# into a temporary file named by $STANDIN_RANGE; fails when FILE is short.
standin_range() {
    STANDIN_RANGE=$(mktemp /tmp/standin.XXXXXX) || return 1
    # One dd in 1 MiB blocks: under TCG a tail | head pipe copies ten times
    # slower, which the whole-update benchmark would count against the tool.
    dd if="$1" of="$STANDIN_RANGE" bs=1M iflag=skip_bytes,count_bytes skip="$(($2))" count="$(($3))" 2>/dev/null
    if [ "$(stat -c %s "$STANDIN_RANGE")" != "$(($3))" ]; then
        echo "$(basename "$0"): $1 holds no $3 bytes at offset $2" >&2
        rm -f "$STANDIN_RANGE"
        return 1
    fi
}
