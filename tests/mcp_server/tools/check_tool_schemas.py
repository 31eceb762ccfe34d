#!/usr/bin/python3
"""Checks the MCP tool catalogue with an independent validator, Python's
`jsonschema` (Debian's python3-jsonschema, run by /usr/bin/python3).

Runs the dump program given as the one argument, which writes the `tools`
array as `tools/list` shows it, then checks that every inputSchema and
outputSchema is a valid Draft 2020-12 schema, and runs the argument and
answer tables below against them.

Left out on purpose, because this validator differs there from the server's
own: 1.0 counted as an integer, 1 and 1.0 taken as equal (enum,
uniqueItems), and "$" matching before a final newline. The server's
validator has its own tests for those.
"""

import copy
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema
from jsonschema import Draft202012Validator

ENGINE_TOOLS = [
    "maint_run_task", "status", "get_job", "list_jobs", "get_job_events", "cancel_job", "retry_job",
    "maint_handoff", "get_evidence", "list_prs", "list_providers", "get_provider_health", "get_repository_status",
]

JOB12 = "job-0123456789ab"
JOB32 = "job-0123456789abcdef0123456789abcdef"

# The least each engine tool must be given.
ENGINE_MINIMAL = {
    "maint_run_task": {"repo": "acme/api"},
    "status": {},
    "get_job": {"job_id": JOB32},
    "list_jobs": {},
    "get_job_events": {"job_id": JOB32},
    "cancel_job": {"job_id": JOB32},
    "retry_job": {"job_id": JOB32},
    "maint_handoff": {"job_id": JOB32, "to_provider": "codex"},
    "get_evidence": {"job_id": JOB32},
    "list_prs": {},
    "list_providers": {},
    "get_provider_health": {"provider": "claude"},
    "get_repository_status": {"repo": "acme/api"},
}

# (tool, arguments, accepted)
ARGUMENT_CASES = [
    # job ids: "job-" and 12 to 32 lower-case hexadecimal digits
    ("get_job", {"job_id": JOB12}, True),
    ("get_job", {"job_id": JOB32}, True),
    ("get_job", {"job_id": JOB12[:-1]}, False),
    ("get_job", {"job_id": JOB32 + "0"}, False),
    ("get_job", {"job_id": "job-0123456789AB"}, False),
    ("cancel_job", {"job_id": "myjob-0123456789ab"}, False),
    ("get_job", {}, False),
    # label may hold a space and a "/", idempotency_key neither
    ("maint_run_task", {"repo": "acme/api", "label": "needs fix/ci"}, True),
    ("maint_run_task", {"repo": "acme/api", "idempotency_key": "chat-7f3:issue-42"}, True),
    ("maint_run_task", {"repo": "acme/api", "idempotency_key": "chat 7f3"}, False),
    ("maint_run_task", {"repo": "acme/api", "idempotency_key": "chat/7f3"}, False),
    ("maint_run_task", {"repo": "acme/api", "issue": 1000000000}, True),
    ("maint_run_task", {"repo": "acme/api", "issue": 1000000001}, False),
    ("maint_run_task", {"repo": "acme/api", "issue": 0}, False),
    ("maint_run_task", {"repo": "acme/api", "prompt": ""}, False),
    ("maint_run_task", {"repo": "acme", "issue": 1}, False),
    ("maint_run_task", {"repo": "a" * 100 + "/" + "b" * 100}, True),
    ("maint_run_task", {"repo": "a" * 101 + "/b"}, False),
    ("maint_run_task", {"issue": 42}, False),
    # provider_order: 1 to 4 distinct engine providers
    ("retry_job", {"job_id": JOB32, "provider_order": []}, False),
    ("retry_job", {"job_id": JOB32, "provider_order": ["codex", "codex"]}, False),
    ("retry_job", {"job_id": JOB32, "provider_order": ["claude", "codex"]}, True),
    ("retry_job", {"job_id": JOB32, "provider_order": ["opencode"]}, False),
    ("maint_run_task", {"repo": "acme/api", "provider_order": ["codex"]}, True),
    ("maint_handoff", {"job_id": JOB32, "to_provider": "opencode"}, False),
    ("maint_handoff", {"job_id": JOB32}, False),
    ("get_provider_health", {"provider": "opencode"}, True),
    ("get_provider_health", {"provider": "hermes", "probe": True}, True),
    ("get_provider_health", {"provider": "Claude"}, False),
    ("get_provider_health", {}, False),
    # after_seq up to 2^53 - 1; page limits
    ("get_job_events", {"job_id": JOB32, "after_seq": 0}, True),
    ("get_job_events", {"job_id": JOB32, "after_seq": 2**53 - 1}, True),
    ("get_job_events", {"job_id": JOB32, "after_seq": 2**53}, False),
    ("get_job_events", {"job_id": JOB32, "after_seq": -1}, False),
    ("get_job_events", {"job_id": JOB32, "limit": 0}, False),
    ("get_job_events", {"job_id": JOB32, "limit": 500}, True),
    ("get_job_events", {"job_id": JOB32, "limit": 501}, False),
    ("list_jobs", {"limit": 100}, True),
    ("list_jobs", {"limit": 101}, False),
    ("list_prs", {"limit": 101}, False),
    ("list_prs", {"repo": "acme/api", "limit": 100}, True),
    ("list_jobs", {"state": "waiting_for_provider"}, True),
    ("list_jobs", {"state": "paused"}, False),
    ("list_jobs", {"cursor": "1700000000000:" + JOB32}, True),
    ("list_jobs", {"cursor": JOB32}, False),
    ("status", {"job_id": JOB12}, True),
    ("list_jobs", {"tenant_id": "Acme"}, False),
    ("list_jobs", {"tenant_id": "acme.team_1-x"}, True),
    # desktop and task-assistant tools
    ("list_chats", {}, True),
    ("list_chats", {"status": "limited", "limit": 200}, True),
    ("list_chats", {"status": "paused"}, False),
    ("list_chats", {"limit": 0}, False),
    ("list_chats", {"limit": 201}, False),
    ("get_transcript", {"chat_id": "c1", "max_bytes": 100}, False),
    ("get_transcript", {"chat_id": "c1", "max_bytes": 256}, True),
    ("get_transcript", {"chat_id": "c1", "max_bytes": 10000000}, True),
    ("send_prompt", {"prompt": "fix the build"}, True),
    ("send_prompt", {"chat_id": "c1"}, False),
    ("approve_permission", {"request_id": "r1", "decision": "allow"}, True),
    ("approve_permission", {"request_id": "r1"}, False),
    ("approve_permission", {"request_id": "r1", "decision": "maybe"}, False),
    ("memory_write", {"facts": [{"key": "test command", "value": "make check", "source": "me"}]}, True),
    ("memory_write", {"facts": [{"key": "test command"}]}, False),
    ("memory_write", {"project": "/p"}, False),
    ("memory_read", {}, True),
    ("memory_read", {"project": "/p"}, True),
    ("memory_read", {"project": "/p", "user": True}, False),
    ("list_projects", {}, True),
    ("list_projects", {"project": "/p"}, False),
    ("list_pending_approvals", {"x": 1}, False),
    ("notify_test", {"x": 1}, False),
    ("get_receipts", {}, True),
    ("handoff", {"chat_id": "c1"}, False),
]

ERROR = {"code": "not_found", "message": "job not found", "retry_safe": False,
         "recommended_action": "Check the id; list_jobs shows this credential's jobs."}

JOB_SUMMARY = {"job_id": JOB32, "state": "running", "terminal": False, "needs_action": False,
               "repository": "acme/api", "issue_number": 42}
JOB_DETAIL = dict(JOB_SUMMARY, attempts=[], handoffs=[], checks=[], evidence=None, pr=None, error=None,
                  poll_after_ms=5000)
RUNNER = {"started": True, "detail": "started"}


def without(mapping, key):
    out = dict(mapping)
    del out[key]
    return out


def job(**changes):
    out = copy.deepcopy(JOB_DETAIL)
    out.update(changes)
    return out


# (tool, answer, accepted)
ANSWER_CASES = [
    ("get_job", {"job": JOB_DETAIL}, True),
    ("get_job", {"job": without(JOB_DETAIL, "poll_after_ms")}, False),
    ("get_job", {"job": job(poll_after_ms=None)}, True),
    ("list_jobs", {"jobs": [JOB_SUMMARY], "next_cursor": None}, True),
    ("list_jobs", {"jobs": [JOB_SUMMARY]}, False),
    ("list_jobs", {"jobs": [dict(JOB_SUMMARY, state="sleeping")], "next_cursor": None}, False),
    ("status", {"jobs": [JOB_SUMMARY]}, True),
    ("status", {"job": JOB_DETAIL}, True),
    ("status", {"next_cursor": None}, False),
    ("get_job", {"job": job(evidence=None)}, True),
    ("get_job", {"job": job(evidence={"kind": "bundle", "digest": "ab", "verified": True})}, True),
    ("get_job", {"job": job(evidence={"digest": "ab"})}, False),
    ("get_job", {"job": job(pr={"url": "https://github.com/acme/api/pull/7", "number": 7})}, True),
    ("get_job", {"job": job(pr={"number": 7})}, False),
    ("get_job", {"job": job(error=dict(ERROR))}, True),
    ("get_job", {"job": job(cancellation="requested")}, True),
    ("get_job", {"job": job(cancellation="asked")}, False),
    ("cancel_job", {"job": job(cancellation="requested"), "cancellation": "requested"}, True),
    ("cancel_job", {"job": JOB_DETAIL, "cancellation": "asked"}, True),
    ("cancel_job", {"job": job(cancellation="asked"), "cancellation": "requested"}, False),
    ("cancel_job", {"job": JOB_DETAIL}, False),
    ("get_repository_status", {"repository": "acme/api", "enrolled": True, "label": "maintenance",
                               "providers": ["claude"], "active_jobs": 0, "last_outcome": None,
                               "open_quillhart_prs": None, "repository_id": 12}, True),
    ("get_repository_status", {"repository": "acme/api", "enrolled": True, "label": "maintenance",
                               "providers": ["claude"], "active_jobs": 0, "last_outcome": JOB_SUMMARY,
                               "open_quillhart_prs": 2}, True),
    ("get_repository_status", {"repository": "acme/api", "enrolled": True, "label": "maintenance",
                               "providers": ["claude"]}, False),
    ("maint_run_task", {"created": True, "job": JOB_DETAIL, "runner": RUNNER}, True),
    ("maint_run_task", {"created": True, "job": JOB_DETAIL}, False),
    ("retry_job", {"job": JOB_DETAIL, "requeued": True, "runner": RUNNER}, True),
    ("maint_handoff", {"job": JOB_DETAIL, "requeued": True, "runner": RUNNER, "deprecated": "use retry_job"}, True),
    ("get_job_events", {"job_id": JOB32, "events": [{"seq": 1, "at_ms": 1, "kind": "created", "from": None,
                                                     "to": "queued", "actor": "local-operator", "detail": ""}],
                        "next_after_seq": None}, True),
    ("get_job_events", {"job_id": JOB32, "events": [{"seq": 1, "at_ms": 1, "kind": "created"}],
                        "next_after_seq": None}, False),
    ("list_providers", {"providers": [{"provider": "codex", "installed": True, "authenticated": None,
                                       "engine_driver": True, "engine_ready": False}], "engine_ready": []}, True),
    ("list_providers", {"providers": [], "engine_ready": [True]}, False),
    ("list_prs", {"prs": [{"repository": "acme/api", "number": 7, "url": "u", "branch": "quillhart/7"}],
                  "errors": [{"repository": "acme/web"}]}, True),
    ("get_evidence", {"job_id": JOB32, "evidence": {"kind": "bundle"}}, True),
    ("get_provider_health", {"provider": "codex", "health": {}}, True),
]


def run_dump(dump_program):
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "tools.json"
        subprocess.run([dump_program, str(path)], check=True)
        return json.loads(path.read_text(encoding="utf-8"))


def main():
    if len(sys.argv) != 2:
        print("usage: check_tool_schemas.py DUMP_PROGRAM", file=sys.stderr)
        return 2
    tools = {tool["name"]: tool for tool in run_dump(sys.argv[1])}
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    def accepts(schema, instance):
        # A schema the meta-schema refuses is reported above; here it only
        # fails its cases instead of stopping the run.
        try:
            return Draft202012Validator(schema).is_valid(instance)
        except (jsonschema.exceptions.SchemaError, jsonschema.exceptions.UnknownType) as e:
            return f"schema error: {type(e).__name__}"

    check(len(tools) == 33, f"{len(tools)} tools listed, 33 expected")
    for name, tool in tools.items():
        for key in ("inputSchema", "outputSchema"):
            if key in tool:
                try:
                    Draft202012Validator.check_schema(tool[key])
                except jsonschema.exceptions.SchemaError as e:
                    failures.append(f"{name} {key}: {e.message}")
        check(("outputSchema" in tool) == (name in ENGINE_TOOLS), f"{name}: outputSchema only on engine tools")

    for name in ENGINE_TOOLS:
        schema = tools[name]["inputSchema"]
        check(sorted(schema) == ["additionalProperties", "properties", "required", "type"],
              f"{name}: input schema members {sorted(schema)}")
        check(schema.get("additionalProperties") is False, f"{name}: further arguments allowed")
        check("tenant_id" in schema["properties"] and "tenant_id" not in schema["required"],
              f"{name}: tenant_id not an optional argument")
        minimal = ENGINE_MINIMAL[name]
        for args, accepted in ((minimal, True), (dict(minimal, tenant_id="acme"), True),
                               (dict(minimal, surprise=1), False)):
            got = accepts(schema, args)
            check(got == accepted, f"{name} arguments {json.dumps(args)}: accepted {got}, expected {accepted}")

    for name, args, accepted in ARGUMENT_CASES:
        got = accepts(tools[name]["inputSchema"], args)
        check(got == accepted, f"{name} arguments {json.dumps(args)}: accepted {got}, expected {accepted}")

    for name in ENGINE_TOOLS:
        for error, accepted in ((ERROR, True), (dict(ERROR, correlation_id=None), True),
                                (dict(ERROR, correlation_id="req-1"), True),
                                (without(ERROR, "recommended_action"), False),
                                (dict(ERROR, retry_safe="no"), False)):
            got = accepts(tools[name]["outputSchema"], {"error": error})
            check(got == accepted, f"{name} error answer {json.dumps(error)}: accepted {got}, expected {accepted}")

    for name, answer, accepted in ANSWER_CASES:
        got = accepts(tools[name]["outputSchema"], answer)
        check(got == accepted, f"{name} answer {json.dumps(answer)}: accepted {got}, expected {accepted}")

    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    print(f"{len(tools)} tools, {len(ARGUMENT_CASES)} argument cases, {len(ANSWER_CASES)} answer cases: "
          f"{'all pass' if not failures else str(len(failures)) + ' failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
