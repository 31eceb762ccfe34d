#!/bin/sh
# Runs the SDK conformance check: installs the pinned packages of
# package-lock.json into WORK_DIR (once), then drives the binary with SCRIPT
# (default mcp_stdio.mjs), handing it any further arguments.
# Usage: run.sh QUILLHART_BINARY FIXTURES_DIR WORK_DIR [SCRIPT [ARG...]]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=$1 fixtures=$2 work=$3 script=${4:-mcp_stdio.mjs}
shift $(($# < 4 ? $# : 4))
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/$script" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
cd "$work"
exec node "$script" "$binary" "$fixtures" "$@"
