#!/usr/bin/env bash
# The host side of `quillhart remote`: how long one `remote helper` process
# takes per request against a running daemon (what each remote operation
# costs besides ssh itself), and what walking a full 4 MiB output ring in
# read pages costs:
#  1. `list`, `send` (a fresh request id each, so each is admitted and
#     recorded) and `requestStatus`: p50 and p99 of N runs each.
#  2. `read` from the oldest retained byte until `hasMore` is false: pages,
#     bytes and the whole walk's time.
#
#   bench/remote_helper_bench.sh [path/to/quillhart] [N (50)]
# Not part of the test suite.
set -euo pipefail
bin="${1:-build/release/quillhart}"
n="${2:-50}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
work="$(mktemp -d)"
export HOME="$work/home" QUILLHART_HOME="$work/qh" SHELL=/bin/sh
cleanup() { "$bin" daemon stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$HOME/shop"
project="$(cd "$HOME/shop" && pwd -P)"
cd "$HOME"
uuid() { cat /proc/sys/kernel/random/uuid; }
ask() { printf '{"id":"%s","workspace":"%s","operation":%s}\n' "${2:-$(uuid)}" "$project" "$1" | "$bin" remote helper; }
field() { python3 -c "import json,sys; r=json.load(sys.stdin); print(eval('r' + sys.argv[1]))" "$1"; }
now_ms() { date +%s%3N; }
percentiles() {
  sort -n | awk '{a[NR]=$1} END {i=int(NR*0.5)+1; j=int(NR*0.99)+1; if (i>NR) i=NR; if (j>NR) j=NR;
    printf "p50 %d ms  p99 %d ms  (%d runs)\n", a[i], a[j], NR}'
}
time_op() {
  local label="$1"; shift
  for _ in $(seq "$n"); do
    local t0; t0=$(now_ms); "$@" >/dev/null; echo $(( $(now_ms) - t0 ))
  done | { printf '%-14s ' "$label"; percentiles; }
}
ask '{"kind":"list"}' >/dev/null  # starts the daemon
session=$(ask '{"kind":"create","target":{"kind":"shell"},"cols":80,"rows":24}' | field "['result']['id']")
send_op="{\"kind\":\"send\",\"sessionId\":\"$session\",\"data\":\"$(printf ': x\n' | base64 -w0)\"}"
recorded=$(uuid); ask "$send_op" "$recorded" >/dev/null
time_op list ask '{"kind":"list"}'
time_op send ask "$send_op"
time_op requestStatus ask "{\"kind\":\"requestStatus\",\"requestId\":\"$recorded\"}"

ask "{\"kind\":\"send\",\"sessionId\":\"$session\",\"data\":\"$(printf 'head -c 5000000 /dev/zero | tr "\\\\000" a; echo; echo end-of-output\n' | base64 -w0)\"}" >/dev/null
for _ in $(seq 600); do
  "$bin" attach "$session" --dump 2>/dev/null | tail -c 200 | grep -q end-of-output && break
  sleep 0.1
done
cursor=0 pages=0 bytes=0 t0=$(now_ms)
while :; do
  page=$(ask "{\"kind\":\"read\",\"sessionId\":\"$session\",\"fromSeq\":$cursor}")
  read -r next more got < <(printf '%s' "$page" | python3 -c '
import json,sys,base64
r=json.load(sys.stdin)["result"]
print(r["nextSeq"], r["hasMore"], sum(len(base64.b64decode(c["data"])) for c in r["chunks"]))')
  cursor=$next pages=$((pages + 1)) bytes=$((bytes + got))
  [ "$more" = True ] || break
done
echo "read walk      $pages pages, $bytes bytes in $(( $(now_ms) - t0 )) ms"
