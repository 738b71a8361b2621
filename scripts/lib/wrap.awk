# Wraps each input line at word boundaries only: lines of at most WIDTH
# characters (default 100) where the words allow, a word longer than that on
# a line of its own, never cut; each output line starts with PREFIX.
#   awk -v WIDTH=100 -v PREFIX='   | ' -f scripts/lib/wrap.awk
BEGIN { if (WIDTH == "") WIDTH = 100 }
{
    n = split($0, w, / +/)
    out = ""
    for (i = 1; i <= n; i++) {
        if (w[i] == "") continue
        if (out != "" && length(out) + 1 + length(w[i]) > WIDTH) {
            print PREFIX out
            out = w[i]
        } else {
            out = out == "" ? w[i] : out " " w[i]
        }
    }
    print PREFIX out
}
