#!/bin/sh
# The engine tools' benchmarks: get_evidence over a 1 GiB bundle against
# `openssl dgst -sha256`, and get_job / list_jobs pages on a 100,000-job
# store. Usage: bench/engine_tools.sh BUILD_DIR (a release build with
# QUILLHART_BENCH=ON). Exits non-zero when a target is missed.
set -eu
build=${1:?usage: engine_tools.sh BUILD_DIR}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
"$build/bench/bench_engine_tools" evidence --dir "$dir/evidence" --mib 1024 || status=1
"$build/bench/bench_job_store_load" query --home "$dir/jobs" --jobs 100000 >/dev/null
"$build/bench/bench_engine_tools" jobs --home "$dir/jobs" || status=1
exit $status
