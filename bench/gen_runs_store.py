#!/usr/bin/env python3
"""Fills a task store (already created by quillhart) with finished automation
runs of one workspace, each with the given amount of standard output, for the
run-export benchmark.

Usage: gen_runs_store.py TASKS_SQLITE3 WORKSPACE RUNS MIB_PER_RUN
"""

import json
import random
import sqlite3
import string
import sys
import uuid


def main() -> int:
    db_path, workspace, runs, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    db = sqlite3.connect(db_path)
    automation_id = str(uuid.uuid4())
    config = {
        "name": "Nightly test fix",
        "execution": {"kind": "command", "program": "/bin/echo", "args": ["hello"]},
        "request": "Run the test suite for demo.",
        "intervalMinutes": 1440,
        "firstRunAt": 1797111609306,
        "timeoutMinutes": 60,
        "enabled": True,
        "trigger": {"kind": "interval"},
        "fork": {"policy": "new_worktree", "cleanup": "always_keep"},
        "postTo": [],
    }
    db.execute(
        "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) VALUES(?,?,1,?,1,?)",
        (automation_id, workspace, json.dumps(config, separators=(",", ":")), 1797111609306),
    )
    rng = random.Random(7)
    # Log-like lines of printable text, with quotes and escapes to encode.
    alphabet = string.ascii_letters + string.digits + ' ./:-_"\\\t'
    line = "".join(rng.choice(alphabet) for _ in range(119)) + "\n"
    output = (line * (int(mib * 1048576) // len(line) + 1))[: int(mib * 1048576)]
    for i in range(runs):
        run_id = str(uuid.uuid4())
        record = {
            "id": run_id,
            "automation": {"id": automation_id, "workspace": workspace, "version": 1, "config": config,
                           "nextRunAt": 1797111609306, "deleted": False},
            "revision": None, "trigger": "schedule", "scheduledAt": 1797111609306 + i, "missedCount": 0,
            "status": "exited", "startedAt": 1797111609833 + i, "finishedAt": 1797111610357 + i, "exitCode": 0,
            "error": None, "stdout": output, "stderr": "", "worktree": "/tmp/wt/" + run_id,
            "branch": "quillhart/automation/" + run_id, "baseHead": "40e60488232801e3b64b19f8f0fd628a43d147ee",
            "changes": "", "changesTruncated": False, "read": True, "cancelRequested": False, "triggerEvent": None,
        }
        db.execute(
            "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) "
            "VALUES(?,?,?,?,?,?,?)",
            (run_id, automation_id, workspace, "exited", 1797111609306 + i, "bench-owner",
             json.dumps(record, separators=(",", ":"))),
        )
    db.commit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
