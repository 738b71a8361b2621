# Shared by the sandbox board's stand-ins: record a call in the calls file,
# with the sandbox root stripped so that it reads as on the board.
standin_record() {
    _line=$1
    shift
    for _a in "$@"; do _line="$_line $_a"; done
    printf '%s\n' "$_line" | sed "s|$UPDATE_SANDBOX||g" >> "$UPDATE_SANDBOX/calls.log"
}

# Exit status requested for this tool by the test: the file
# .board/fail-<tool> holds "N STATUS [SKIP]": after SKIP calls that pass, the
# next N calls exit with STATUS.
standin_status() {
    _f="$UPDATE_SANDBOX/.board/fail-$1"
    [ -f "$_f" ] || return 0
    read -r _n _st _skip < "$_f" || return 0
    if [ "${_skip:-0}" -gt 0 ]; then
        echo "$_n $_st $((_skip - 1))" > "$_f"
        return 0
    fi
    [ "${_n:-0}" -gt 0 ] || return 0
    echo "$((_n - 1)) $_st" > "$_f"
    return "${_st:-1}"
}
