#!/usr/bin/env bash
# The session daemon at its fullest: 64 sessions (as many as it holds), each
# with a full 4 MiB output ring, so 64 records of about 5.6 MB. Measures, on
# this machine with the page cache warm, one run each:
#
#   write once     copying the 64 records and flushing each copy to stable
#                  storage, one after another: what writing them once costs
#   start (kill)   `daemon start` after the daemon was killed with SIGKILL
#                  while all 64 ran: every record is rewritten (interrupted)
#   stop (ended)   `daemon stop` with those 64 ended sessions
#   start (stop)   `daemon start` after that orderly stop: no record changes
#   stop (live)    `daemon stop` with 64 running sessions with full rings
#
# Targets: each start and each stop at most 1.5 s, and each start at most
# the write-once time. The stop times are what `daemon stop` waits for (the
# daemon has saved every record and removed its socket).
#
#   bench/daemon_full_load.sh [path/to/quillhart]
# Not part of the test suite.
set -euo pipefail
bin="${1:-build/release/quillhart}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
work="$(mktemp -d)"
export HOME="$work/home" QUILLHART_HOME="$work/qh" SHELL="$work/printer" PIDS="$work/pids" DATA="$work/output"
records="$QUILLHART_HOME/daemon/sessions"

cleanup() {
  "$bin" daemon stop >/dev/null 2>&1 || true
  for f in "$PIDS"/*; do [ -e "$f" ] && kill -9 "$(basename "$f")" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$HOME" "$PIDS" "$work/cwd" "$work/copies"
# About 4.4 MB of ordinary text; through the terminal (line feeds become
# CR LF) a little more, so every ring fills and drops its oldest bytes.
head -c 3300000 /dev/urandom | base64 -w 100 >"$DATA"
cat >"$SHELL" <<'EOF'
#!/bin/sh
echo $$ >"$PIDS/$$"
cat "$DATA"
exec sleep 100000
EOF
chmod +x "$SHELL"
cd "$work/cwd"

q() { "$bin" "$@"; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# Runs the command and prints its seconds; a failure is told on standard
# error and marks the run failed.
timed() {
  local t0 t1
  t0="$(now)"
  "$@" >"$work/timed.out" 2>&1 || { echo "failed: $* -> $(cat "$work/timed.out")" >&2; touch "$work/failed"; }
  t1="$(now)"
  secs "$t0" "$t1"
}
# `daemon stop`, timed, then waits until the daemon process has gone.
timed_stop() {
  local pid
  pid="$(cat "$QUILLHART_HOME/daemon/daemon.pid")"
  timed q daemon stop
  wait_for "the daemon to end" 60 gone "$pid"
}
wait_for() {
  local what="$1" limit="$2"
  shift 2
  for _ in $(seq 1 $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  echo "gave up waiting for $what" >&2
  exit 1
}
# Every session shows at least a full ring's worth of output.
all_full() {
  [ "$(q daemon ls | awk '$4 >= 4194304' | wc -l)" -eq 64 ]
}
# Every record on disk holds a full ring.
records_full() {
  [ "$(find "$records" -name '*.json' -size +5400k | wc -l)" -eq 64 ]
}
fill_64() {
  for _ in $(seq 1 64); do q daemon new </dev/null >/dev/null; done
  wait_for "64 full rings" 300 all_full
}
gone() { ! kill -0 "$1" 2>/dev/null; }
warm() { cat "$records"/*.json >/dev/null; }

q daemon start >/dev/null
fill_64
wait_for "64 full records" 120 records_full
daemon_pid="$(cat "$QUILLHART_HOME/daemon/daemon.pid")"
kill -9 "$daemon_pid"
wait_for "the killed daemon to go" 10 gone "$daemon_pid"
for f in "$PIDS"/*; do kill -9 "$(basename "$f")" 2>/dev/null || true; rm -f "$f"; done
size="$(du -cm "$records"/*.json | tail -1 | cut -f1)"

t0="$(now)"
for f in "$records"/*.json; do dd if="$f" of="$work/copies/$(basename "$f")" bs=1M conv=fsync status=none; done
write_once="$(secs "$t0" "$(now)")"
rm -rf "$work/copies"

warm
start_kill="$(timed q daemon start)"
[ "$(q daemon ls | grep -c interrupted)" -eq 64 ] || { echo "not 64 interrupted sessions" >&2; exit 1; }
stop_ended="$(timed_stop)"
warm
start_stop="$(timed q daemon start)"
[ "$(q daemon ls | grep -c interrupted)" -eq 64 ] || { echo "not 64 interrupted sessions" >&2; exit 1; }
for id in $(q daemon ls | awk '{print $1}'); do q daemon forget "$id" >/dev/null; done
fill_64
stop_live="$(timed_stop)"
[ "$(find "$records" -name '*.json' | wc -l)" -eq 64 ] || { echo "not 64 records after the stop" >&2; exit 1; }

verdict() {  # seconds, limit
  awk -v s="$1" -v l="$2" 'BEGIN { print (s <= l) ? "ok" : "OVER" }'
}
limit_start="$(awk -v w="$write_once" 'BEGIN { print (w < 1.5) ? w : 1.5 }')"
echo "64 records, $size MB in all"
printf '%-14s %7s s\n' "write once" "$write_once"
printf '%-14s %7s s  %s (limit %s s)\n' "start (kill)" "$start_kill" "$(verdict "$start_kill" "$limit_start")" "$limit_start"
printf '%-14s %7s s  %s (limit 1.5 s)\n' "stop (ended)" "$stop_ended" "$(verdict "$stop_ended" 1.5)"
printf '%-14s %7s s  %s (limit %s s)\n' "start (stop)" "$start_stop" "$(verdict "$start_stop" "$limit_start")" "$limit_start"
printf '%-14s %7s s  %s (limit 1.5 s)\n' "stop (live)" "$stop_live" "$(verdict "$stop_live" 1.5)"
[ ! -e "$work/failed" ] || { echo "a command failed (above)"; exit 1; }
