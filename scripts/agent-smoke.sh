#!/usr/bin/env bash
# Checks that every installed coding agent still declares the flags that
# unattended runs use, with the same probes as `quillhart provider health`
# (each agent's `--version` and `--help`; no sign-in, no prompt), and says
# per agent what drifted. Run it after an agent update, or when
# `quillhart provider health` or `quillhart doctor` reports an agent version
# that is unknown or differs from the one last flag-verified.
#
#   bash scripts/agent-smoke.sh [QUILLHART_BINARY]
#
# The binary defaults to $QUILLHART_BIN, else `quillhart` on PATH. Exit
# status: 0 when every installed agent passes (or none is installed), 1 when
# an agent's flags drifted, 2 when the check itself could not run.
set -euo pipefail

bin="${1:-${QUILLHART_BIN:-quillhart}}"
if ! command -v jq >/dev/null 2>&1; then
  echo "agent-smoke: jq is required to read the health report" >&2
  exit 2
fi
if ! command -v "$bin" >/dev/null 2>&1; then
  echo "agent-smoke: cannot find $bin; pass the quillhart binary as the first argument" >&2
  exit 2
fi
if ! report="$("$bin" provider health --json)"; then
  echo "agent-smoke: \`$bin provider health --json\` failed" >&2
  exit 2
fi

# One installed agent's findings: the messages of the probes that failed.
filter='
def shown: tostring | gsub("[\u0000-\u001f\u007f]"; "?");
def failed: [.automation_probe, .engine_probe | select(. != null and .ok == false) | .message | shown];
[.providers[] | select(.installed)]'

installed="$(jq "$filter | length" <<<"$report")"
if [ "$installed" -eq 0 ]; then
  echo "agent-smoke: no coding agent is installed; nothing to check"
  exit 0
fi

jq -r "$filter"'[]
  | (.agent | shown) as $agent
  | ((.version // "version unknown") | shown) as $version
  | failed as $failed
  | if ($failed | length) > 0 then
      "\($agent) \($version): DRIFTED", ($failed[] | "  - \(.)")
    elif .automation_probe == null and .engine_probe == null then
      "\($agent) \($version): no flag check for this agent"
    else
      "\($agent) \($version): ok, the probed flags are declared"
    end,
    (.version_warning // empty | "  (provider health: \(shown))")' <<<"$report"

drifted="$(jq "$filter | map(select(failed | length > 0)) | length" <<<"$report")"
if [ "$drifted" -gt 0 ]; then
  echo "agent-smoke: $drifted of $installed installed agent(s) drifted; update them before relying on unattended runs"
  exit 1
fi
echo "agent-smoke: all $installed installed agent(s) pass"
