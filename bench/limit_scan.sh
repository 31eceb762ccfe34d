#!/usr/bin/env bash
# Times the usage-limit detector (the limit_scan driver) on generated agent
# output, in a temporary directory:
# - six 200 MiB logs of agent output, each with a few limit lines, read as
#   claude, against `LC_ALL=C grep -c -i -E -f` with the claude and shared
#   signatures written as ERE; target: at most 2x grep on each. "ordinary":
#   words, colour codes and code fences, with words of the signatures (limit,
#   rate, usage, quota, token) in most lines; "plain": the same without them;
#   "mixed": prose whose words hold the signatures' first letters, colour
#   inside lines, bullets, paths, diffs and code; "long": lines of 2 to
#   32 KiB; "short": lines of a dozen bytes at most; "escapes": a progress
#   display redrawing its lines with cursor moves, erasures and titles. The
#   events of each (every limit line, the clock moved on a minute a chunk, in
#   UTC) are counted and digested, to compare one build with another;
# - a stream of redraws without any newline, at 20 and at 200 MiB; target:
#   the same time per MiB at both sizes and a peak RSS under 32 MiB.
# Needs a Release build with benchmarks:
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLHART_BENCH=ON
#   cmake --build build/rel --target limit_scan
#   bench/limit_scan.sh [build/rel]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/rel}"
bin="$build/bench/limit_scan"
[ -x "$bin" ] || { echo "no $bin; build limit_scan in Release first" >&2; exit 1; }
now=1767220000

dir="$(mktemp -d "${TMPDIR:-/tmp}/qh-limit-scan.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
logs="lines plain mixed long short escapes"
for log in $logs; do python3 "$root/bench/gen_agent_log.py" "$log" "$dir/$log.log" 200; done
python3 "$root/bench/gen_agent_log.py" redraws "$dir/redraws-20.log" 20
python3 "$root/bench/gen_agent_log.py" redraws "$dir/redraws-200.log" 200

# Signatures 1 to 3 (claude) and 19 to 26 (every agent) as ERE.
cat >"$dir/claude.ere" <<'ERE'
claude ai usage limit reached
5-hour limit reached
you.ve hit your (weekly|session|daily|opus|sonnet) limit
usage limit reached
rate limit(s|ed)?\b
quota exceeded
(\(429\)|\b429[[:space:]]+too many requests\b|\bhttp[^[:space:]]*[[:space:]]+429\b|\berror[[:space:]]*:?[[:space:]]*429\b|\bstatus[[:space:]]*:?[[:space:]]*429\b)
please log in again
\bauthentication required\b
token (has )?expired
\b401\b[[:space:]:-]*unauthorized\b
ERE

# Best of three wall-clock runs of a command, in nanoseconds. Output goes to
# a file: GNU grep stops at the first match when it writes to /dev/null.
best_ns() {
  local best=0 start ns
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >"$dir/out" 2>&1 || true
    ns=$(( $(date +%s%N) - start ))
    if [ "$best" -eq 0 ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  echo "$best"
}

# Peak resident memory of one run, in KiB.
peak_kib() {
  /usr/bin/time -f '%M' -o "$dir/rss" "$@" >/dev/null 2>&1
  cat "$dir/rss"
}

for log in $logs; do
  cat "$dir/$log.log" >/dev/null  # warm the page cache
  # Every limit line once its minute has passed: the clock moves 61 s a chunk.
  TZ=UTC "$bin" --agent claude --now "$now" --tick 61 "$dir/$log.log" >"$dir/events" 2>/dev/null
  events=$(wc -l <"$dir/events")
  digest=$(sha256sum "$dir/events" | cut -c1-64)
  grep_ns=$(best_ns env LC_ALL=C grep -c -i -E -f "$dir/claude.ere" "$dir/$log.log")
  scan_ns=$(best_ns "$bin" --agent claude --now "$now" "$dir/$log.log")
  awk -v name="$log" -v g="$grep_ns" -v s="$scan_ns" -v e="$events" -v d="${digest:0:16}" 'BEGIN {
    r = s / g
    printf "%-8s 200 MiB: limit_scan %.3f s (%d events, sha256 %s), grep %.3f s, ratio %.2f (target <= 2): %s\n",
      (name == "lines" ? "ordinary" : name), s / 1e9, e, d, g / 1e9, r, (r <= 2 ? "ok" : "MISSED")
  }'
done

small_ns=$(best_ns "$bin" --agent claude --now "$now" "$dir/redraws-20.log")
large_ns=$(best_ns "$bin" --agent claude --now "$now" "$dir/redraws-200.log")
small_mib=$(( $(stat -c %s "$dir/redraws-20.log") / 1048576 ))
large_mib=$(( $(stat -c %s "$dir/redraws-200.log") / 1048576 ))
rss_kib=$(peak_kib "$bin" --agent claude --now "$now" "$dir/redraws-200.log")
awk -v a="$small_ns" -v b="$large_ns" -v ma="$small_mib" -v mb="$large_mib" -v k="$rss_kib" 'BEGIN {
  pa = a / 1e6 / ma; pb = b / 1e6 / mb; d = pb / pa
  printf "redraws without newline: %.2f ms/MiB at %d MiB, %.2f ms/MiB at %d MiB (x%.2f): %s\n",
    pa, ma, pb, mb, d, (d <= 1.25 ? "ok" : "MISSED")
  printf "redraws without newline: peak RSS %.1f MiB (target < 32): %s\n", k / 1024, (k < 32768 ? "ok" : "MISSED")
}'
