#!/usr/bin/env bash
# Builds the XML reader's libFuzzer target with clang and runs it for 30 seconds on the seed
# corpus. Usage: fuzz.sh CLANGXX WORKDIR. New inputs and any crash go to WORKDIR, never into the
# source tree. Non-zero when the fuzzer finds a crash, a hang or a sanitizer report.
set -euo pipefail
clangxx=${1:?clang++ path}
work=${2:?work directory}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
# The reader, and the checker with the libraries it reaches, whole, so that a new file in one of
# them needs no change here; the operating-system unit (thread priority over D-Bus) is not among
# them.
sources=()
for f in "$root"/xml/*.cpp "$root"/sound/*.cpp "$root"/audio/*.cpp "$root"/audio/*/*.cpp \
         "$root"/audio/*/*/*.cpp "$root"/os/*.cpp; do
  [ "$(basename "$f")" = uSystem.cpp ] || sources+=("$f")
done
# shellcheck disable=SC2046
"$clangxx" -std=c++20 -O1 -g -fPIC -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root" \
  $(pkg-config --cflags Qt6Core sdl2 sndfile libpulse) \
  "${sources[@]}" "$here/fuzz_vxxml.cpp" \
  $(pkg-config --libs Qt6Core sdl2 sndfile libpulse) -o "$work/fuzz_vxxml"

# The first corpus folder receives what the fuzzer finds; the seeds are only read.
TMPDIR="$work/tmp" "$work/fuzz_vxxml" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus"
