#!/usr/bin/env bash
# Start-up of the release binary against git's: `quillhart -V` and
# `git --version`, each run 40 times pinned to one core, median wall time.
# Target: quillhart at most 1.5x git. Needs the release build:
#
#   scripts/run -V >/dev/null      (or cmake --build build/release --target quillhart)
#   bench/startup.sh [build/release/quillhart] [cpu]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build/release/quillhart}"
cpu="${2:-1}"
[ -x "$bin" ] || { echo "no $bin; build the release binary first (scripts/run -V)" >&2; exit 1; }
git="$(command -v git)"
exec taskset -c "$cpu" python3 - "$bin" "$git" <<'PY'
import os, statistics, subprocess, sys, time

def median_ms(argv, runs=40):
    devnull = os.open(os.devnull, os.O_WRONLY)
    for _ in range(5):  # warm the page cache and the loader's caches
        os.waitpid(os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)]), 0)
    times = []
    for _ in range(runs):
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status = os.waitpid(pid, 0)
        times.append((time.perf_counter_ns() - start) / 1e6)
        if status != 0:
            sys.exit(f"{argv} exited with status {status}")
    return statistics.median(times)

quillhart, git = sys.argv[1], sys.argv[2]
q = median_ms([quillhart, "-V"])
g = median_ms([git, "--version"])
ratio = q / g
print(f"quillhart -V     {q:7.2f} ms (median of 40)")
print(f"git --version    {g:7.2f} ms (median of 40)")
print(f"ratio            {ratio:7.2f}x (target: at most 1.50x)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
