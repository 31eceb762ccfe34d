#!/usr/bin/env bash
# Kills the session daemon with SIGKILL at random moments while 16 sessions
# print without pause, and starts it again, for ROUNDS rounds (default 30).
# Each round forgets the sessions of the round before and makes 16 fresh
# ones. The kill comes 0 to 3 s after the last `daemon new`, so it finds
# sessions still pending, just launched, and printing between record writes.
# Checks that every forget and every start succeeds, that every session of a
# killed daemon comes back interrupted with its output replayable (`attach
# --dump` succeeds), and that no temporary record file is left behind. A
# session's output reaches its record about once a second, so one killed in
# its first second may come back with nothing to replay; the count of
# sessions with output is shown beside the total.
#
#   bench/daemon_restart_stress.sh [path/to/quillhart] [rounds]
# Not part of the test suite.
set -euo pipefail
bin="${1:-build/release/quillhart}"
rounds="${2:-30}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
work="$(mktemp -d)"
trap 'HOME="$work/home" QUILLHART_HOME="$work/qh" "$bin" daemon stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cwd"
printf '#!/bin/sh\nexec yes "quillhart stress line of some length to fill the ring"\n' >"$work/printer"
chmod +x "$work/printer"
export HOME="$work/home" QUILLHART_HOME="$work/qh" SHELL="$work/printer"
cd "$work/cwd"
q() { "$bin" "$@"; }
ids_of() { q daemon ls | grep -v '^No daemon sessions' | awk '{print $1}'; }

fail=0
q daemon start >/dev/null
for round in $(seq 1 "$rounds"); do
  for id in $(ids_of); do
    err="$(q daemon forget "$id" 2>&1 >/dev/null)" || { echo "round $round: could not forget $id: $err"; fail=1; }
  done
  for _ in $(seq 1 16); do q daemon new </dev/null >/dev/null; done
  sleep "$((RANDOM % 3)).$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$(cat "$QUILLHART_HOME/daemon/daemon.pid")"
  sleep 0.1
  out="$(q daemon start)" || { echo "round $round: start failed"; fail=1; continue; }
  [ "$out" = "Daemon started" ] || { echo "round $round: start said '$out'"; fail=1; }
  total=0; interrupted=0; replayable=0; with_output=0
  listing="$(q daemon ls)"
  for id in $(ids_of); do
    total=$((total + 1))
    grep "^$id " <<<"$listing" | grep -q interrupted && interrupted=$((interrupted + 1))
    if q attach "$id" --dump >"$work/dump" 2>"$work/dump.err"; then
      replayable=$((replayable + 1))
      [ -s "$work/dump" ] && with_output=$((with_output + 1))
    else
      echo "round $round: attach --dump $id failed: $(cat "$work/dump.err")"
    fi
  done
  tmp="$(find "$QUILLHART_HOME/daemon/sessions" -name '.*.tmp' | wc -l)"
  echo "round $round: $total sessions, $interrupted interrupted, $replayable replayable ($with_output with output), $tmp temporary files"
  [ "$total" -eq 16 ] && [ "$interrupted" -eq "$total" ] && [ "$replayable" -eq "$total" ] && [ "$tmp" -eq 0 ] || fail=1
done
[ "$fail" -eq 0 ] && echo "all rounds passed" || { echo "FAILED"; exit 1; }
