#!/bin/sh
# Runs the SDK conformance check: installs the pinned packages of
# package-lock.json into WORK_DIR (once), then drives the binary.
# Usage: run.sh QUILLHART_BINARY FIXTURES_DIR WORK_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=$1 fixtures=$2 work=$3
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/mcp_stdio.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
cd "$work"
exec node mcp_stdio.mjs "$binary" "$fixtures"
