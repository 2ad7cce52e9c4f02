#!/usr/bin/env bash
# Builds the receive path's libFuzzer target with clang and runs it for 30 seconds. Seeds: the
# value streams in corpus/ (CSV as kora-klang --record-values writes it), each turned by fuzz_seed
# into the frames a server sends: the greeting's and the request's replies, then one CMD_DATA
# message per moment. Usage: fuzz.sh CLANGXX WORKDIR. New inputs and any crash go to WORKDIR,
# never into the source tree. Non-zero when the fuzzer finds a crash, a hang, a failed check or a
# sanitizer report.
set -euo pipefail
clangxx=${1:?clang++ path}
work=${2:?work directory}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
# The libraries the receive path reaches, whole, so that a new file in one of them needs no
# change here; the operating-system unit (thread priority over D-Bus) is not among them.
sources=()
for f in "$root"/link/*.cpp "$root"/audio/*.cpp "$root"/audio/*/*.cpp "$root"/audio/*/*/*.cpp \
         "$root"/net/*.cpp "$root"/os/*.cpp "$root"/sound/*.cpp "$root"/xml/*.cpp; do
  [ "$(basename "$f")" = uSystem.cpp ] || sources+=("$f")
done
# shellcheck disable=SC2046
"$clangxx" -std=c++20 -O1 -g -fPIC -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root" \
  $(pkg-config --cflags Qt6Network sdl2 sndfile libpulse) \
  "${sources[@]}" "$here/fuzz_datalink.cpp" \
  $(pkg-config --libs Qt6Network sdl2 sndfile libpulse) -o "$work/fuzz_datalink"

# Byte 0 of an input seeds its cut points; the rest is what the server sends.
"$clangxx" -std=c++20 -O1 -Wall -Wextra -Werror -I "$root" \
  "$root/link/uWireFormat.cpp" "$root/sound/uDriveFile.cpp" "$here/fuzz_seed.cpp" -o "$work/fuzz_seed"
for csv in "$here"/corpus/*.csv; do
  "$work/fuzz_seed" "$csv" >"$work/seeds/$(basename "$csv" .csv).bin"
done

# The first corpus folder receives what the fuzzer finds; the seeds are only read.
"$work/fuzz_datalink" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"
