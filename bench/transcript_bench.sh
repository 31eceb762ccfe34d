#!/usr/bin/env bash
# Generates Claude and Codex transcripts of 10 MiB and 200 MiB (and 1 GiB
# with --with-1g) in a temporary directory, then runs each case of
# bench_transcript_bench in its own process, next to `wc -l` on the same
# file as the floor of reading it. Needs a Release build with benchmarks:
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLHART_BENCH=ON
#   cmake --build build/rel --target bench_transcript_bench
#   bench/transcript_bench.sh [--with-1g] [build/rel]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sizes=(10 200)
if [ "${1:-}" = "--with-1g" ]; then
  sizes+=(1024)
  shift
fi
build="${1:-$root/build/rel}"
bin="$build/bench/bench_transcript_bench"
[ -x "$bin" ] || { echo "no $bin; build the benchmarks in Release first" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/qh-transcripts.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
for s in "${sizes[@]}"; do
  python3 "$root/bench/gen_transcripts.py" "$dir" "$s"
done

printf '%-36s %10s %10s %12s\n' "case" "MiB/s" "ms" "peak RSS MiB"
for f in $(ls -S -r "$dir"/*.jsonl); do
  name="$(basename "$f" .jsonl)"
  wc -l "$f" >/dev/null  # warm the page cache
  kib="$( { /usr/bin/time -f '%M' wc -l "$f" >/dev/null; } 2>&1 )"
  start=$(date +%s%N)
  wc -l "$f" >/dev/null
  ns=$(( $(date +%s%N) - start ))
  awk -v n="wc -l/$name" -v m="$(stat -c %s "$f")" -v ns="$ns" -v k="$kib" \
    'BEGIN { printf "%-36s %10.0f %10.1f %12.1f\n", n, m / 1048576 / (ns / 1e9), ns / 1e6, k / 1024 }'
  agent="${name%%-*}"; size="${name#*-}"
  for kind in TokenUsage HandoffExtraction; do
    QH_BENCH_TRANSCRIPTS="$dir" "$bin" --benchmark_filter="^$kind/$agent/${size}MiB/" \
      --benchmark_format=json 2>/dev/null |
      python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    print("%-36s %10.0f %10.1f %12.1f" % (b["name"].split("/iterations")[0], b["bytes_per_second"] / 1048576,
          b["real_time"], b["peak_rss_MiB"]))'
  done
done
