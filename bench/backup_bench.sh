#!/usr/bin/env bash
# `quillhart backup create --include-evidence`, `backup restore` and
# `cleanup --yes` on a data home of 1 GiB (a 256 MiB job store and 768 MiB of
# evidence in 3,000 files), each against the same work done by standard tools,
# with the peak memory of the backup commands. One run each, warm cache.
# Targets:
#   create  <= 1.5 x  sqlite3 -readonly STORE "VACUUM INTO ..." + tar -cf + sync of the tar
#   restore <= 3 x    tar -xf + sync -f  (restore verifies the whole archive first and
#                     synchronises every restored file)
#   peak resident memory of create and restore <= 32 MiB
#   cleanup --yes of 1,000 old clones of 100 files each <= 3 x rm -rf of them
# Needs a Release build:
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLHART_BENCH=ON
#   cmake --build build/rel --target quillhart bench_job_store_load
#   bench/backup_bench.sh [build/rel] [STORE_MIB] [EVIDENCE_MIB] [EVIDENCE_FILES] [CLONES]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/rel}" && pwd)"
store_mib="${2:-256}"
evidence_mib="${3:-768}"
evidence_files="${4:-3000}"
clones="${5:-1000}"
bin="$build/quillhart"
[ -x "$bin" ] || { echo "no $bin; build quillhart in Release first" >&2; exit 1; }
[ -x "$build/bench/bench_job_store_load" ] || { echo "no $build/bench/bench_job_store_load; configure with -DQUILLHART_BENCH=ON" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed as the reference" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed for the peak memory" >&2; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/qh-backup-bench.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" QUILLHART_HOME="$dir/data"
mkdir -p "$HOME" "$QUILLHART_HOME"

# The data home: a real job store (made by the job store's own load driver,
# so a restore can open it), filled to STORE_MIB with rows of 64 KiB blobs in
# a table of its own, and the evidence files.
store="$QUILLHART_HOME/maintenance-claims/maintenance-claims.sqlite3"
"$build/bench/bench_job_store_load" run --home "$QUILLHART_HOME" --procs 1 --jobs 10 >/dev/null
[ -f "$store" ] || { echo "the job store load driver made no $store" >&2; exit 1; }
sqlite3 "$store" "CREATE TABLE bench_filler(id TEXT PRIMARY KEY, body BLOB);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $((store_mib * 16)))
  INSERT INTO bench_filler SELECT 'blob-' || i, randomblob(65536) FROM n;"
chmod 600 "$store"
python3 - "$QUILLHART_HOME/maintenance-evidence" "$evidence_mib" "$evidence_files" <<'EOF'
import os, sys
root, mib, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1024 * 1024 // files
chunk = os.urandom(size)
for i in range(files):
    d = os.path.join(root, "job-%04d" % (i // 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "piece-%d.bin" % i), "wb") as f:
        f.write(chunk)
EOF

ns() { date +%s%N; }
timed() {  # timed VAR command...: the command's wall time in ns into VAR
  local var="$1"
  shift
  local start end
  start=$(ns)
  "$@"
  end=$(ns)
  printf -v "$var" '%s' $((end - start))
}
# Warm the cache: read everything once.
cat "$store" >/dev/null
find "$QUILLHART_HOME/maintenance-evidence" -type f -exec cat {} + >/dev/null

# Reference for create: the store snapshot, a tar of snapshot and evidence,
# the tar synchronised.
# The evidence copy is not part of the work being compared: it is made once
# before timing and tar reads it from there.
mkdir -p "$dir/ref"
cp -r "$QUILLHART_HOME/maintenance-evidence" "$dir/ref/"
ref_create_timed() {
  rm -rf "$dir/ref/maintenance-claims" "$dir/ref.tar"
  mkdir -p "$dir/ref/maintenance-claims"
  sqlite3 -readonly "$store" "VACUUM INTO '$dir/ref/maintenance-claims/maintenance-claims.sqlite3'"
  tar -C "$dir/ref" -cf "$dir/ref.tar" maintenance-claims maintenance-evidence
  sync "$dir/ref.tar"
}
timed ref_create_ns ref_create_timed

mkdir -p "$dir/out"
create_peak=$( { /usr/bin/time -f '%M' "$bin" backup create --include-evidence --out "$dir/out" >/dev/null; } 2>&1 )
archive="$(ls "$dir/out"/quillhart-backup-*.tar)"
rm -f "$archive"
timed create_ns "$bin" backup create --include-evidence --out "$dir/out" >/dev/null
archive="$(ls "$dir/out"/quillhart-backup-*.tar)"

# Reference for restore: tar -xf of the same archive and sync -f of the
# file system.
ref_restore() {
  rm -rf "$dir/ref-x"
  mkdir -p "$dir/ref-x"
  tar -C "$dir/ref-x" -xf "$archive"
  sync -f "$dir/ref-x"
}
timed ref_restore_ns ref_restore
restore_peak=$( { /usr/bin/time -f '%M' "$bin" backup restore "$archive" --into "$dir/restored-0" >/dev/null; } 2>&1 )
rm -rf "$dir/restored-0"
timed restore_ns "$bin" backup restore "$archive" --into "$dir/restored" >/dev/null
cmp -s "$dir/ref-x/maintenance-claims/maintenance-claims.sqlite3" \
  "$dir/restored/maintenance-claims/maintenance-claims.sqlite3" && same="identical" || same="DIFFERENT"

# Cleanup: CLONES old clones of 100 small files, with no job store there.
make_clones() {
  local home="$1"
  python3 - "$home/maintenance-work" "$clones" <<'EOF'
import os, sys, time
root, n = sys.argv[1], int(sys.argv[2])
old = time.time() - 90 * 86400
for i in range(n):
    c = os.path.join(root, "acme--repo-%d" % (i // 100), str(i % 100 + 1))
    for j in range(10):
        d = os.path.join(c, "dir%d" % j)
        os.makedirs(d, exist_ok=True)
        for k in range(10):
            with open(os.path.join(d, "f%d" % k), "w") as f:
                f.write("x" * 200)
    os.utime(c, (old, old))
EOF
}
rm -rf "$dir/clean-a" "$dir/clean-b"
mkdir -p "$dir/clean-a" "$dir/clean-b"
make_clones "$dir/clean-a"
make_clones "$dir/clean-b"
timed rm_ns rm -rf "$dir/clean-a/maintenance-work"
timed cleanup_ns env QUILLHART_HOME="$dir/clean-b" "$bin" cleanup --yes --older-than 30d >/dev/null
left=$(find "$dir/clean-b/maintenance-work" -mindepth 2 -maxdepth 2 | wc -l)

awk -v cr="$ref_create_ns" -v c="$create_ns" -v rr="$ref_restore_ns" -v r="$restore_ns" \
    -v cp="$create_peak" -v rp="$restore_peak" -v rm="$rm_ns" -v cl="$cleanup_ns" -v same="$same" \
    -v left="$left" -v clones="$clones" -v size="$(stat -c %s "$archive")" 'BEGIN {
  printf "archive %.0f MiB; restored job store %s to tar'\''s extraction\n", size / 1048576, same
  printf "backup create --include-evidence: %8.1f ms  (VACUUM INTO + tar -cf + sync: %8.1f ms)  ratio %.2f (target <= 1.5)\n", c / 1e6, cr / 1e6, c / cr
  printf "backup restore:                   %8.1f ms  (tar -xf + sync -f:           %8.1f ms)  ratio %.2f (target <= 3)\n", r / 1e6, rr / 1e6, r / rr
  printf "peak memory: create %.1f MiB, restore %.1f MiB (target <= 32 MiB)\n", cp / 1024, rp / 1024
  printf "cleanup --yes of %d clones:       %8.1f ms  (rm -rf:                      %8.1f ms)  ratio %.2f (target <= 3); %d left\n", clones, cl / 1e6, rm / 1e6, cl / rm, left
}'
