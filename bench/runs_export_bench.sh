#!/usr/bin/env bash
# `quillhart automation runs export` of 500 runs with 1 MiB of output each,
# against `sqlite3` printing the same records, with the export's peak memory.
# Targets: within 8 times sqlite3's time, under 64 MiB peak resident memory.
# Needs a Release build:
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel --target quillhart
#   bench/runs_export_bench.sh [build/rel] [RUNS] [MIB_PER_RUN]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/rel}" && pwd)"
runs="${2:-500}"
mib="${3:-1}"
bin="$build/quillhart"
[ -x "$bin" ] || { echo "no $bin; build quillhart in Release first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed as the reference" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/qh-runs-export.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" QUILLHART_HOME="$dir/data"
mkdir -p "$HOME" "$dir/project"
cd "$dir/project"
workspace="$(pwd -P)"
# The first export creates the store and finds no runs.
"$bin" automation runs export "$dir/none.jsonl" 2>/dev/null && exit 1
db="$QUILLHART_HOME/tasks/tasks.sqlite3"
python3 "$root/bench/gen_runs_store.py" "$db" "$workspace" "$runs" "$mib"
sql="SELECT record FROM automation_runs WHERE workspace='$workspace' ORDER BY created_at,rowid"

# Each side runs three times after a warm-up; the best time counts. Both
# write their output to a file in the same directory (sqlite3 also to the
# null device, for reference).
best() {
  local out="$1"
  shift
  local best_ns=0
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    "$@" >"$out"
    end=$(date +%s%N)
    local ns=$((end - start))
    if [ "$best_ns" -eq 0 ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
  done
  echo "$best_ns"
}
sqlite3 "$db" "$sql" >/dev/null
"$bin" automation runs export "$dir/out.jsonl" >/dev/null
null_ns=$(best /dev/null sqlite3 "$db" "$sql")
ref_ns=$(best "$dir/ref.txt" sqlite3 "$db" "$sql")
export_ns=$(best /dev/null "$bin" automation runs export "$dir/out.jsonl")
peak_kib=$( { /usr/bin/time -f '%M' "$bin" automation runs export "$dir/out.jsonl" >/dev/null; } 2>&1 )
cmp -s "$dir/out.jsonl" "$dir/ref.txt" && same="identical to" || same="differs from"
lines=$(wc -l <"$dir/out.jsonl")
bytes=$(stat -c %s "$dir/out.jsonl")
awk -v runs="$runs" -v lines="$lines" -v bytes="$bytes" -v ref="$ref_ns" -v null="$null_ns" -v took="$export_ns" \
    -v kib="$peak_kib" -v same="$same" 'BEGIN {
  printf "runs %d, lines written %d, %.0f MiB, %s what sqlite3 printed\n", runs, lines, bytes / 1048576, same
  printf "sqlite3 printing the records to a file: %8.1f ms (to the null device %.1f ms)\n", ref / 1e6, null / 1e6
  printf "automation runs export:                 %8.1f ms (%.2fx; target at most 8x)\n", took / 1e6, took / ref
  printf "export peak resident memory:            %8.1f MiB (target under 64 MiB)\n", kib / 1024
  exit (took <= 8 * ref && kib < 65536) ? 0 : 1
}'
