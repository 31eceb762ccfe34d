#!/usr/bin/env bash
# Times the terminal supervisor against the floors its work is measured by,
# each ratio from one run, in a temporary directory:
# - 256 MiB of agent output relayed by `quillhart codex` to a terminal,
#   against `script -qfec` relaying the same program; target: at most 1.25x;
# - a 4 MiB paste typed into the agent through `quillhart codex`, against
#   the same paste through `script`; target: at most 2x;
# - one usage pass over a 200 MiB claude transcript and a cost ledger of
#   50,000 lines, against `wc -l` of both files; target: at most 2x.
# Both terminals are driven by bench/pty_drive.py. Needs a Release build:
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLHART_BENCH=ON
#   cmake --build build/rel --target quillhart usage_pass
#   bench/supervisor_bench.sh [build/rel]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/rel}"
qh="$build/quillhart"
pass="$build/bench/usage_pass"
[ -x "$qh" ] && [ -x "$pass" ] || { echo "no $qh or $pass; build them in Release first" >&2; exit 1; }
drive="$root/bench/pty_drive.py"

dir="$(mktemp -d "${TMPDIR:-/tmp}/qh-supervisor.XXXXXX")"
sleeper=""
trap '[ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/qh" "$dir/work" "$dir/codex"
export HOME="$dir/home" QUILLHART_HOME="$dir/qh" CODEX_HOME="$dir/codex" CLAUDE_CONFIG_DIR="$dir/claude"

# The agent: answers the version probe, then floods its terminal or reads a
# paste in raw mode, as the bench case asks.
cat >"$dir/agent" <<'AGENT'
#!/bin/sh
[ "${1:-}" = --version ] && { echo "codex-cli 1.0.0"; exit 0; }
case "$BENCH_CASE" in
  flood) exec cat "$BENCH_FLOOD" ;;
  paste) stty raw -echo; echo ready; head -c "$BENCH_PASTE" >/dev/null; echo done ;;
esac
AGENT
chmod +x "$dir/agent"
export QUILLHART_CODEX_BIN="$dir/agent"

python3 - "$dir/flood.txt" <<'PY'
import sys
line = b"".join(b"%-78s\n" % (b"output line %d of a busy agent" % i) for i in range(1024))
with open(sys.argv[1], "wb") as f:
    for _ in range(256 * 1024 * 1024 // len(line)):
        f.write(line)
PY
cat "$dir/flood.txt" >/dev/null

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-34s %10s %10s %8s  (target %s)\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
printf '%-34s %10s %10s %8s\n' "case" "quillhart" "floor" "ratio"

cd "$dir/work"
export BENCH_CASE=flood BENCH_FLOOD="$dir/flood.txt"
q=$(python3 "$drive" flood "$qh" codex | cut -d' ' -f1)
s=$(python3 "$drive" flood script -qfec "$dir/agent" /dev/null | cut -d' ' -f1)
row "256 MiB of output (s)" "$q" "$s" "1.25"

export BENCH_CASE=paste BENCH_PASTE=$((4 * 1024 * 1024))
q=$(python3 "$drive" paste "$BENCH_PASTE" "$qh" codex | cut -d' ' -f1)
s=$(python3 "$drive" paste "$BENCH_PASTE" script -qfec "$dir/agent" /dev/null | cut -d' ' -f1)
row "4 MiB paste (s)" "$q" "$s" "2"

# The usage pass: a 200 MiB claude session of this workspace, a ledger of
# 50,000 records of today, caps high enough that nothing is paused.
python3 "$root/bench/gen_transcripts.py" "$dir" 200 >/dev/null
project="$(printf '%s' "$dir/work" | sed 's/[^A-Za-z0-9]/-/g')"
mkdir -p "$dir/claude/projects/$project" "$dir/work/.quillhart"
# Claude names the session's directory on its first line.
{
  printf '{"type":"user","sessionId":"bench","cwd":"%s","message":{"role":"user","content":"start"}}\n' "$dir/work"
  cat "$dir/claude-200.jsonl"
} >"$dir/claude/projects/$project/bench.jsonl"
rm "$dir/claude-200.jsonl"
python3 - "$dir/work/.quillhart/cost.jsonl" <<'PY'
import datetime, sys
today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
with open(sys.argv[1], "w") as f:
    for i in range(50000):
        f.write('{"date":"%s","session_id":"s%d","cost_usd":0.001,"ts":%d}\n' % (today, i % 500, 1767220000 + i))
PY
printf '{"session_cap_usd": 100000.0, "day_cap_usd": 100000.0}' >"$QUILLHART_HOME/cost_cap.json"
export QUILLHART_CLAUDE_BIN="$dir/agent"
sleep 600 & sleeper=$!
session="$dir/claude/projects/$project/bench.jsonl"
cat "$session" "$dir/work/.quillhart/cost.jsonl" >/dev/null
start=$(date +%s%N)
wc -l "$session" "$dir/work/.quillhart/cost.jsonl" >/dev/null
w=$(awk -v ns="$(( $(date +%s%N) - start ))" 'BEGIN { printf "%.4f", ns / 1e9 }')
p=$("$pass" claude "$dir/work" "$sleeper")
row "usage pass, 200 MiB + 50k (s)" "$p" "$w" "2"
