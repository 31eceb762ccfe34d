#!/usr/bin/env python3
"""Writes a Claude and a Codex transcript of about the given size.

    gen_transcripts.py DIR SIZE_MIB

DIR/claude-<size>.jsonl and DIR/codex-<size>.jsonl hold the shapes real
sessions have: messages whose id repeats over several lines, large tool
results, thinking blocks, duplicated event/response pairs and token counts.
"""
import json
import os
import random
import sys


def dumps(o):
    return json.dumps(o, separators=(",", ":"), ensure_ascii=False)


def tool_output(rng, n):
    words = ["alpha", "beta", "\u00e9t\u00e9", "\"quoted\"", "path/to/file.rs", "\u20ac", "\\back", "tab\there"]
    lines = []
    size = 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12))
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines)


def claude(path, target, rng):
    outputs = [tool_output(rng, rng.choice([600, 3000, 12000, 40000])) for _ in range(32)]
    written = 0
    turn = 0
    with open(path, "w", encoding="utf-8") as f:
        while written < target:
            turn += 1
            lines = [{"type": "user", "sessionId": "bench", "isSidechain": False,
                      "message": {"role": "user", "content": f"Request {turn}: tidy the module and keep the API"}}]
            mid = f"msg_{turn:08d}"
            usage = {"input_tokens": 12 + turn % 7, "output_tokens": 300 + turn % 50,
                     "cache_read_input_tokens": 40000 + turn, "cache_creation_input_tokens": 900}
            # One message written as several lines with the same id.
            for block in ({"type": "thinking", "thinking": "Let me look at the file first."},
                          {"type": "text", "text": f"Working on request {turn}."},
                          {"type": "tool_use", "id": f"t{turn}", "name": "Edit",
                           "input": {"file_path": f"/w/src/file{turn % 40}.rs", "old_string": "a", "new_string": "b"}}):
                lines.append({"type": "assistant", "sessionId": "bench",
                              "message": {"id": mid, "model": "claude-sonnet-4-5-20250929", "role": "assistant",
                                          "content": [block], "usage": usage}})
            lines.append({"type": "user", "sessionId": "bench",
                          "message": {"role": "user", "content": [
                              {"type": "tool_result", "tool_use_id": f"t{turn}", "content": outputs[turn % 32]}]}})
            if turn % 50 == 0:
                lines.append({"type": "summary", "summary": "compacted"})
            text = "\n".join(dumps(l) for l in lines) + "\n"
            f.write(text)
            written += len(text.encode("utf-8"))


def codex(path, target, rng):
    outputs = [tool_output(rng, rng.choice([600, 3000, 12000, 40000])) for _ in range(32)]
    written = 0
    turn = 0
    total_in = 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(dumps({"type": "session_meta", "payload": {"id": "bench", "cwd": "/w"}}) + "\n")
        while written < target:
            turn += 1
            total_in += 5000
            ask = f"Request {turn}: make the reader stream"
            lines = [
                {"type": "turn_context", "payload": {"cwd": "/w", "model": "gpt-5-codex"}},
                {"type": "event_msg", "payload": {"type": "user_message", "message": ask}},
                {"type": "response_item", "payload": {"type": "message", "role": "user",
                                                      "content": [{"type": "input_text", "text": ask}]}},
                {"type": "response_item", "payload": {"type": "reasoning", "summary": []}},
                {"type": "response_item", "payload": {"type": "function_call", "name": "shell",
                                                      "arguments": "{\"command\":[\"cargo\",\"test\"]}"}},
                {"type": "response_item", "payload": {"type": "function_call_output",
                                                      "output": outputs[turn % 32]}},
                {"type": "event_msg", "payload": {"type": "agent_message", "message": f"Done with {turn}."}},
                {"type": "response_item", "payload": {"type": "message", "role": "assistant",
                                                      "content": [{"type": "output_text", "text": f"Done with {turn}."}]}},
                {"type": "event_msg", "payload": {"type": "token_count", "info": {
                    "total_token_usage": {"input_tokens": total_in, "cached_input_tokens": total_in // 2,
                                          "output_tokens": turn * 300},
                    "last_token_usage": {"input_tokens": 50000 + turn % 1000},
                    "model_context_window": 272000}}},
            ]
            text = "\n".join(dumps(l) for l in lines) + "\n"
            f.write(text)
            written += len(text.encode("utf-8"))


def main():
    out, size = sys.argv[1], int(sys.argv[2])
    os.makedirs(out, exist_ok=True)
    rng = random.Random(size)
    claude(os.path.join(out, f"claude-{size}.jsonl"), size << 20, rng)
    codex(os.path.join(out, f"codex-{size}.jsonl"), size << 20, rng)


if __name__ == "__main__":
    main()
