#!/usr/bin/env bash
# `quillhart mcp receipts` over 100,000 receipts (about 40 MB), against
# `sha256sum` of the same file, and one append at that size. Targets: the
# verification and the append each within 4 times sha256sum's time; and an
# append at that size within 2 times an append to an empty file. The
# receipts are written by the test fixture's generator, which computes the
# chain hashes apart from the program. Needs a Release build:
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLHART_BENCH=ON
#   cmake --build build/rel --target quillhart receipts_append
#   bench/mcp_receipts_bench.sh [build/rel] [COUNT]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/rel}" && pwd)"
count="${2:-100000}"
bin="$build/quillhart"
append="$build/bench/receipts_append"
[ -x "$bin" ] || { echo "no $bin; build quillhart in Release first" >&2; exit 1; }
[ -x "$append" ] || { echo "no $append; build receipts_append (QUILLHART_BENCH=ON)" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/qh-receipts.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" QUILLHART_HOME="$dir/data"
mkdir -p "$HOME" "$QUILLHART_HOME"
file="$QUILLHART_HOME/connector-receipts.jsonl"
python3 "$root/tests/fixtures/mcp/make_receipts.py" bulk "$file" "$count"
bytes=$(stat -c %s "$file")

# One warm-up read each, then one timed run (the target is for one run).
time_ns() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}
sha256sum "$file" >/dev/null
"$bin" mcp receipts --limit 1 >/dev/null
sha_ns=$(time_ns sha256sum "$file")
verify_ns=$(time_ns "$bin" mcp receipts --limit 1)
first_line=$("$bin" mcp receipts --limit 0)
cp "$file" "$dir/before"
append_ms=$("$append" "$file" 1)
after=$("$bin" mcp receipts --limit 0)

# Eight appenders at once, 200 receipts each, into a fresh data home: the
# lock on the file must leave one chain of 1,600.
conc="$dir/concurrent"
mkdir -p "$conc"
for _ in 1 2 3 4 5 6 7 8; do "$append" "$conc/connector-receipts.jsonl" 200 >/dev/null & done
wait
concurrent=$(QUILLHART_HOME="$conc" "$bin" mcp receipts --limit 0)

status=0
awk -v n="$count" -v bytes="$bytes" -v sha="$sha_ns" -v verify="$verify_ns" -v append="$append_ms" \
    -v first="$first_line" -v after="$after" -v concurrent="$concurrent" 'BEGIN {
  printf "%d receipts, %.1f MB\n", n, bytes / 1e6
  printf "sha256sum of the file:              %8.1f ms\n", sha / 1e6
  printf "mcp receipts (verify, print one):   %8.1f ms  (%.2fx sha256sum; target 4x)\n", verify / 1e6, verify / sha
  printf "one receipts_append at this size:   %8.1f ms  (%.2fx sha256sum; target 4x)\n", append, append * 1e6 / sha
  printf "before: %s\nafter:  %s\n8 x 200 concurrent appends: %s\n", first, after, concurrent
  exit (verify <= 4 * sha && append * 1e6 <= 4 * sha) ? 0 : 1
}' || status=1

# An append at this size against one to an empty file (medians of several),
# target 2x: an append reads only the last receipt, not the whole chain.
mkdir -p "$dir/compare"
"$append" --compare "$count" "$dir/compare" || status=1
exit "$status"
