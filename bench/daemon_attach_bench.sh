#!/usr/bin/env bash
# Attach throughput, replay, key echo and the daemon's memory, beside a bare
# terminal, tmux and dtach (each skipped when not installed):
#  1. One generator (`cat` of a SIZE_MIB text file, released by a marker file
#     once the client is attached) under each multiplexer; the client runs in
#     a terminal made by `script` and is drained by `wc -c`; REPS repetitions.
#     quillhart's client must get every byte (the file with CR LF line ends);
#     tmux draws a screen, so it passes far fewer bytes.
#  2. `attach --dump` of a full 4 MiB ring: median of 20.
#  3. Key echo through `cat`: p50 and p99 from a key to its echo.
#  4. The daemon's peak memory while one session prints 1 GiB to a client
#     that never reads, and its memory with 64 full rings.
# Each part has a data home of its own. Every wait has a deadline.
#
#   bench/daemon_attach_bench.sh [path/to/quillhart] [SIZE_MIB (256)] [REPS (3)]
# Not part of the test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-build/release/quillhart}"
size_mib="${2:-256}"
reps="${3:-3}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
work="$(mktemp -d)"
export HOME="$work/home"
stop_daemon() { "$bin" daemon stop >/dev/null 2>&1 || true; }
cleanup() {
  [ -n "${stalled:-}" ] && kill "$stalled" 2>/dev/null || true
  stop_daemon
  command -v tmux >/dev/null && tmux -S "$work/tmux.sock" kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$HOME" "$work/cwd"
cd "$work/cwd"
# A data home of its own for each part (the daemon of the part before is
# stopped first).
part=0
fresh_home() {
  stop_daemon
  part=$((part + 1))
  export QUILLHART_HOME="$work/qh$part"
}
# Runs a command until it succeeds, at most $1 seconds; fails the script after.
wait_until() {
  local limit="$1"; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "gave up waiting for: $*" >&2; exit 1; }
    sleep 0.2
  done
}

python3 - "$work/big.txt" "$size_mib" <<'PY'
import sys
line = b"quillhart attach throughput line 0123456789 abcdefghijklmnopqrstuvwxyz\n"
with open(sys.argv[1], "wb") as f:
    block = line * (1048576 // len(line) + 1)
    block = block[:1048576]
    for _ in range(int(sys.argv[2])):
        f.write(block)
PY
# On a terminal every line feed becomes CR LF.
expected=$(($(wc -c <"$work/big.txt") + $(wc -l <"$work/big.txt")))
# The generator waits for its marker, then prints the file and ends.
printf '#!/bin/sh\nwhile [ ! -e "%s/go" ]; do sleep 0.01; done\ncat "%s/big.txt"\n' "$work" "$work" >"$work/gen"
chmod +x "$work/gen"

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.2f}')"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Runs one client command in a terminal drained by wc -c and releases the
# generator once the client has had a moment to attach; prints seconds and
# bytes. The session is made after `held`, which takes the marker away.
held() { rm -f "$work/go" "$work/ready"; }
drive() {
  local out="$work/count"
  ( timeout 900 script -qfec "$1" /dev/null | wc -c >"$out" ) &
  local pid=$!
  sleep 1
  local t0; t0="$(now)"
  touch "$work/go"
  wait "$pid"
  local t1; t1="$(now)"
  echo "$(elapsed "$t0" "$t1") s, $(cat "$out") bytes"
}

echo "== throughput: ${size_mib} MiB (${expected} bytes on a terminal), ${reps} repetitions"
for r in $(seq 1 "$reps"); do held; echo "bare terminal:  $(drive "$work/gen")"; done

fresh_home
SHELL="$work/gen" "$bin" daemon start >/dev/null
for r in $(seq 1 "$reps"); do
  held
  id="$(SHELL="$work/gen" "$bin" daemon new </dev/null | awk '{print $1}')"
  res="$(drive "$bin attach $id 2>$work/attach.err")"
  trunc="$(grep -c truncated "$work/attach.err" || true)"
  echo "quillhart:      $res (truncation notices: $trunc)"
  "$bin" daemon forget "$id" >/dev/null 2>&1 || true
done
stop_daemon

if command -v tmux >/dev/null; then
  for r in $(seq 1 "$reps"); do
    held
    tmux -S "$work/tmux.sock" -f /dev/null new-session -d -s b -x 120 -y 40 "$work/gen"
    echo "tmux:           $(drive "tmux -S $work/tmux.sock attach -t b")"
    tmux -S "$work/tmux.sock" kill-server >/dev/null 2>&1 || true
  done
else
  echo "tmux:           not installed"
fi
if command -v dtach >/dev/null; then
  for r in $(seq 1 "$reps"); do
    held
    dtach -n "$work/dtach.sock" "$work/gen"
    echo "dtach:          $(drive "dtach -a $work/dtach.sock -E -r none")"
  done
else
  echo "dtach:          not installed"
fi

echo "== attach --dump of a full ring (median of 20)"
cat >"$work/fill" <<FILL
#!/bin/sh
head -c 6000000 "$work/big.txt"
echo filled
exec sleep 3600
FILL
chmod +x "$work/fill"
fresh_home
SHELL="$work/fill" "$bin" daemon start >/dev/null
id="$(SHELL="$work/fill" "$bin" daemon new </dev/null | awk '{print $1}')"
filled() { "$bin" attach "$id" --dump 2>/dev/null | tail -c 100 | grep -q filled; }
wait_until 60 filled
for i in $(seq 1 20); do
  t0="$(now)"; "$bin" attach "$id" --dump >/dev/null 2>&1; t1="$(now)"
  python3 -c "print(int(($t1 - $t0) * 1000))"
done | median | sed 's/^/median ms: /'

echo "== key echo through cat (200 keys)"
printf '#!/bin/sh\nwhile [ ! -e "%s/ready" ]; do sleep 0.01; done\necho ready\nexec cat\n' "$work" >"$work/echo"
chmod +x "$work/echo"
echo_drive() { PTY_DRIVE_GO="$work/ready" timeout 120 python3 "$root/bench/pty_drive.py" echo 200 "$@"; }
held
echo "bare terminal:  $(echo_drive "$work/echo")"
fresh_home
SHELL="$work/echo" "$bin" daemon start >/dev/null
held
id="$(SHELL="$work/echo" "$bin" daemon new </dev/null | awk '{print $1}')"
echo "quillhart:      $(echo_drive "$bin" attach "$id")"
stop_daemon
if command -v tmux >/dev/null; then
  held
  tmux -S "$work/tmux.sock" -f /dev/null new-session -d -s e -x 120 -y 40 "$work/echo"
  echo "tmux:           $(echo_drive tmux -S "$work/tmux.sock" attach -t e)"
  tmux -S "$work/tmux.sock" kill-server >/dev/null 2>&1 || true
fi
if command -v dtach >/dev/null; then
  held
  dtach -n "$work/dtach-e.sock" "$work/echo"
  echo "dtach:          $(echo_drive dtach -a "$work/dtach-e.sock" -E -r none)"
  printf '\004' | dtach -p "$work/dtach-e.sock"  # cat ends, and its dtach with it
fi

echo "== daemon memory"
cat >"$work/gig" <<'GIG'
#!/bin/sh
head -c 1073741824 /dev/zero | tr '\0' x
exec sleep 3600
GIG
chmod +x "$work/gig"
fresh_home
SHELL="$work/gig" "$bin" daemon start >/dev/null
dpid="$(cat "$QUILLHART_HOME/daemon/daemon.pid")"
id="$(SHELL="$work/gig" "$bin" daemon new </dev/null | awk '{print $1}')"
# A client that attaches and then never reads.
python3 - "$QUILLHART_HOME/daemon" "$id" <<'PY' &
import socket, sys, time
d, sid = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX); s.connect(d + "/daemon.sock")
s.sendall(('{"type":"hello","token":"%s","version":2}\n' % open(d + "/daemon.token").read().strip()).encode())
s.sendall(('{"type":"attach","session_id":"%s","from_seq":0}\n' % sid).encode())
time.sleep(3600)
PY
stalled=$!
printed() { [ "$("$bin" daemon ls | awk -v id="${id:0:8}" '$1 == id {print $4}')" -ge 1073741824 ]; }
wait_until 600 printed
echo "1 GiB to a stalled client: peak $(awk '/VmHWM/ {print $2, $3}' /proc/$dpid/status)"
kill "$stalled" 2>/dev/null || true
stalled=
fresh_home
SHELL="$work/fill" "$bin" daemon start >/dev/null
dpid="$(cat "$QUILLHART_HOME/daemon/daemon.pid")"
for i in $(seq 1 64); do SHELL="$work/fill" "$bin" daemon new </dev/null >/dev/null; done
full() { [ "$("$bin" daemon ls | awk '$4 >= 6000000' | wc -l)" -eq 64 ]; }
wait_until 300 full
echo "64 full rings: now $(awk '/VmRSS/ {print $2, $3}' /proc/$dpid/status), peak $(awk '/VmHWM/ {print $2, $3}' /proc/$dpid/status)"
