#!/usr/bin/env bash
# The long run: the demo's drive repeated back to back for HOURS (48 unless given) and rendered
# offline by kora-klang --replay, as fast as the machine mixes, with the demo's tyre and wind
# loops played from disk (KORA_STREAM_THRESHOLD below their size). It passes when the run ends
# with status 0, every looped sound still playing in the last update pass, and nothing said of
# waves played from disk running dry. Prints the time it took, the rendering speed and the peak
# memory. Not part of the tests: 48 hours take some minutes and a few hundred megabytes for the
# drive.
#
#   bench/soak.sh [HOURS] [BUILD]      BUILD: the build folder, build/ unless given
set -euo pipefail

hours=${1:-48}
build=${2:-build}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/kora-demo-server" --write-drive "$work/once.csv" >/dev/null
# The drive is 120 seconds long: each repetition starts 120 seconds after the one before.
awk -F, -v hours="$hours" '
    NR == 1 { print; next }
    { line[++n] = $0; t[n] = $1 }
    END {
        repeats = int(hours * 3600 / 120 + 0.999999)
        for (r = 0; r < repeats; ++r)
            for (i = 1; i <= n; ++i) {
                rest = substr(line[i], index(line[i], ",") + 1)
                printf "%.6f,%s\n", t[i] + 120 * r, rest
            }
    }' "$work/once.csv" >"$work/drive.csv"

sounds=$(grep -o '<sound name="[^"]*" looped="True"' "$bin/demo.xml" | sed 's/<sound name="\([^"]*\)".*/\1/')
streamed=$(($(stat -c %s "$bin/demo/tyres.wav") < $(stat -c %s "$bin/demo/wind.wav") ?
             $(stat -c %s "$bin/demo/tyres.wav") - 1024 : $(stat -c %s "$bin/demo/wind.wav") - 1024))

start=$(date +%s.%N)
status=0
KORA_STREAM_THRESHOLD=$streamed /usr/bin/time -f '%M' -o "$work/rss" \
    "$bin/kora-klang" --set "$bin/demo.xml" --replay "$work/drive.csv" --trace \
    2>"$work/stderr" | tail -n 50 >"$work/last" || status=$?
end=$(date +%s.%N)

last=$(awk 'END { print $1 }' "$work/last")
failed=0
for s in $sounds; do
    playing=$(awk -v pass="$last" -v s="$s" '$1 == pass && $2 == s { print $6 }' "$work/last")
    echo "$s: playing $playing in the last pass ($last)"
    [ "$playing" = 1 ] || failed=1
done
if grep -q 'had no data' "$work/stderr"; then
    failed=1
fi
sed 's/^/  /' "$work/stderr"
awk -v h="$hours" -v s="$start" -v e="$end" -v kb="$(cat "$work/rss")" 'BEGIN {
    printf "%g hours rendered in %.1f s (%.0f times real time), peak memory %.0f MiB\n",
           h, e - s, h * 3600 / (e - s), kb / 1024 }'
if [ "$status" != 0 ] || [ "$failed" != 0 ]; then
    echo "soak FAILED (status $status)"
    exit 1
fi
echo "soak passed"
