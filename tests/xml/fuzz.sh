#!/usr/bin/env bash
# Builds the XML reader's libFuzzer target with clang and runs it for 30 seconds on the seed
# corpus. Usage: fuzz.sh CLANGXX WORKDIR. New inputs and any crash go to WORKDIR, never into the
# source tree. Non-zero when the fuzzer finds a crash, a hang or a sanitizer report.
set -euo pipefail
clangxx=${1:?clang++ path}
work=${2:?work directory}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

mkdir -p "$work/corpus" "$work/artifacts"
"$clangxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root" \
  "$root/xml/VxXml.cpp" "$here/fuzz_vxxml.cpp" -o "$work/fuzz_vxxml"

# The first corpus folder receives what the fuzzer finds; the seeds are only read.
"$work/fuzz_vxxml" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$here/corpus"
