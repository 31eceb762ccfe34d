#!/usr/bin/env bash
# `quillhart mcp serve` under load, against a minimal server on the official
# MCP TypeScript SDK (bench/mcp_http_sdk_server.mjs: stateless, JSON
# responses, the same tools array, the same bearer check).
#
# Throughput: `tools/list` at concurrency 16 with wrk, every request sent
# `Connection: close`, quillhart's limits raised. Targets: quillhart at
# least 20 times the SDK server's requests per second and p99 under 5 ms on
# the API-key path; the legacy-token path and the SDK server with keep-alive
# are reported beside.
# Memory: resident size at rest and with 80 held connections, at most 64 KiB
# per connection.
# Stress: 10,000 connections, 1,000 at a time (STRESS_TOTAL to change): each
# gets 200 or 503 within 15 s, resident size stays under 64 MiB, /healthz
# answers afterwards.
#
# Needs a Release build, wrk, node and the SDK installed by the conformance
# test (build/test/tests/conformance, or SDK_DIR):
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/rel --target quillhart
#   bench/mcp_http_bench.sh [build/rel]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/rel}" && pwd)"
bin="$build/quillhart"
sdk_dir="${SDK_DIR:-$root/build/test/tests/conformance}"
duration="${BENCH_SECONDS:-10}"
stress_total="${STRESS_TOTAL:-10000}"
[ -x "$bin" ] || { echo "no $bin; build quillhart in Release first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "no wrk (scripts/setup installs it)" >&2; exit 1; }
[ -d "$sdk_dir/node_modules/@modelcontextprotocol/sdk" ] || { echo "no SDK in $sdk_dir/node_modules" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/qh-mcp-http.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
export HOME="$dir/home" QUILLHART_HOME="$dir/data"
mkdir -p "$HOME" "$QUILLHART_HOME"

key="$("$bin" admin key create --tenant local --kind operator --scope read,execute | grep -o 'qhk_[a-z_0-9]*')"
legacy="bench-legacy-token"

# Starts a server writing its standard error to $2; its port on stdout.
start_quillhart() {
  QUILLHART_MCP_TOKEN="$legacy" "$bin" mcp serve --bind 127.0.0.1:0 --requests-per-minute 4000000000 \
    --auth-failures-per-minute 4000000000 2>"$1" &
  server_pid=$!
  disown "$server_pid"
  pids+=("$server_pid")
  for _ in $(seq 1 200); do
    port="$(grep -o 'http://127.0.0.1:[0-9]*' "$1" | head -1 | cut -d: -f3 || true)"
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "mcp serve did not start: $(cat "$1")" >&2
  exit 1
}
start_quillhart "$dir/serve.err"
qport="$port"
qpid="$server_pid"

body='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
curl -sf -H "Authorization: Bearer $key" -H 'Content-Type: application/json' --data "$body" \
  "http://127.0.0.1:$qport/mcp" | jq '.result.tools' >"$dir/tools.json"

cp "$root/bench/mcp_http_sdk_server.mjs" "$sdk_dir/"
sport=$((qport + 1))
node "$sdk_dir/mcp_http_sdk_server.mjs" "$sport" "$dir/tools.json" "$key" 2>"$dir/sdk.err" &
sdk_pid=$!
disown "$sdk_pid"
pids+=("$sdk_pid")
for _ in $(seq 1 200); do grep -q "sdk server on" "$dir/sdk.err" && break; sleep 0.05; done

cat >"$dir/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
if os.getenv("BENCH_CLOSE") == "1" then wrk.headers["Connection"] = "close" end
done = function(summary, latency, requests)
  io.write(string.format("RESULT rps=%.0f p99_ms=%.2f errors=%d non2xx=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status))
end
LUA

run_wrk() {  # label port token close
  local out
  out="$(BENCH_TOKEN="$3" BENCH_CLOSE="$4" wrk -t4 -c16 -d"${duration}s" -s "$dir/post.lua" "http://127.0.0.1:$2/mcp" |
    grep RESULT)"
  echo "$1: ${out#RESULT }" >&2
  echo "$out" | sed -E 's/.*rps=([0-9]+).*p99_ms=([0-9.]+).*/\1 \2/'
}

read -r q_rps q_p99 < <(run_wrk "quillhart, API key, Connection: close" "$qport" "$key" 1)
run_wrk "quillhart, legacy token, Connection: close" "$qport" "$legacy" 1 >/dev/null
read -r s_rps s_p99 < <(run_wrk "SDK server, Connection: close" "$sport" "$key" 1)
run_wrk "SDK server, keep-alive" "$sport" "$key" 0 >/dev/null
sdk_rss_kib="$(awk '/VmHWM/ {print $2}' "/proc/$sdk_pid/status")"
echo "SDK server peak RSS: $((sdk_rss_kib / 1024)) MiB" >&2

fail=0
ratio=$(awk -v q="$q_rps" -v s="$s_rps" 'BEGIN { printf "%.1f", (s > 0 ? q / s : 0) }')
echo "ratio: ${ratio}x (target >= 20x); quillhart p99 ${q_p99} ms (target < 5 ms)"
awk -v r="$ratio" 'BEGIN { exit !(r >= 20) }' || { echo "FAIL: ratio below 20x"; fail=1; }
awk -v p="$q_p99" 'BEGIN { exit !(p < 5) }' || { echo "FAIL: p99 not below 5 ms"; fail=1; }

# Memory: a fresh server at rest, then with 80 connections held open.
kill -9 "$qpid" 2>/dev/null || true
start_quillhart "$dir/serve2.err"
qport="$port"
qpid="$server_pid"
sleep 0.2
rest_kib="$(awk '/VmRSS/ {print $2}' "/proc/$qpid/status")"
held_kib="$(python3 - "$qport" "$qpid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
socks = []
for _ in range(80):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /mcp HTTP/1.1\r\nX-Pad: " + b"a" * 8000)  # a head still being read
    socks.append(s)
time.sleep(0.5)
print(next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")))
PY
)"
per_conn=$(( (held_kib - rest_kib) / 80 ))
echo "RSS at rest ${rest_kib} KiB, with 80 held connections ${held_kib} KiB: ${per_conn} KiB per connection (target <= 64)"
[ "$per_conn" -le 64 ] || { echo "FAIL: more than 64 KiB per connection"; fail=1; }

# Stress.
kill -9 "$qpid" 2>/dev/null || true
start_quillhart "$dir/serve3.err"
qport="$port"
qpid="$server_pid"
python3 - "$qport" "$qpid" "$stress_total" <<'PY' || fail=1
import asyncio, sys
port, pid, total = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
batch = 1000
def rss_kib():
    return int(next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")))
async def one():
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 15)
        w.write(b"GET /healthz HTTP/1.1\r\n\r\n")
        await w.drain()
        line = await asyncio.wait_for(r.readline(), 15)
        w.close()
        return line.split(b" ")[1].decode() if line else "closed"
    except Exception as e:
        return type(e).__name__
async def main():
    counts, peak = {}, 0
    for start in range(0, total, batch):
        for status in await asyncio.gather(*(one() for _ in range(min(batch, total - start)))):
            counts[status] = counts.get(status, 0) + 1
        peak = max(peak, rss_kib())
    print(f"stress: {total} connections, {batch} at a time: {counts}; peak RSS seen {peak // 1024} MiB (target < 64)")
    bad = sum(n for s, n in counts.items() if s not in ("200", "503"))
    after = await one()
    print(f"/healthz afterwards: {after}")
    sys.exit(1 if bad or peak >= 64 * 1024 or after != "200" else 0)
asyncio.run(main())
PY
hwm_kib="$(awk '/VmHWM/ {print $2}' "/proc/$qpid/status")"
echo "quillhart peak RSS during the stress run: $((hwm_kib / 1024)) MiB"
exit "$fail"
