# standin_range FILE OFFSET LENGTH: cuts LENGTH bytes from OFFSET of FILE
# into a temporary file named by $STANDIN_RANGE; fails when FILE is short.
standin_range() {
    STANDIN_RANGE=$(mktemp /tmp/standin.XXXXXX) || return 1
    tail -c +$(($2 + 1)) "$1" 2>/dev/null | head -c "$3" > "$STANDIN_RANGE"
    if [ "$(stat -c %s "$STANDIN_RANGE")" != "$(($3))" ]; then
        echo "$(basename "$0"): $1 holds no $3 bytes at offset $2" >&2
        rm -f "$STANDIN_RANGE"
        return 1
    fi
}
