#!/usr/bin/env python3
"""Writes agent terminal output for bench/limit_scan.sh.

  gen_agent_log.py lines FILE MIB    ordinary lines: words, colour codes,
                                     code fences and a few limit lines; the
                                     words limit, rate, usage, quota and
                                     token are in most lines
  gen_agent_log.py plain FILE MIB    the same without those five words, as
                                     in most agent output
  gen_agent_log.py redraws FILE MIB  a spinner that redraws one line and
                                     never prints a newline
"""

import random
import sys

WORDS = ("the agent reads file src main cpp and writes tests for parser config value error "
         "build passes with three warnings limit rate token context model request response "
         "retry function returns result usage quota window cache update commit branch").split()
LIMIT_WORDS = {"limit", "rate", "usage", "quota", "token"}
PLAIN_WORDS = [w for w in WORDS if w not in LIMIT_WORDS]
LIMIT_LINES = [
    "Claude AI usage limit reached|1767225600",
    "\x1b[33mUsage limit reached, resets 5pm\x1b[0m",
    "request failed (429), retrying",
]


def ordinary_block(rng, count, words):
    out = []
    in_fence = False
    for i in range(count):
        r = rng.random()
        if r < 0.02:
            out.append("```" if in_fence else "```python")
            in_fence = not in_fence
            continue
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
        if r < 0.35:
            line = f"\x1b[{rng.choice((1, 2, 32, 36, 90))}m{line}\x1b[0m"
        elif r < 0.40:
            line = "  " + line
        out.append(line)
    if in_fence:
        out.append("```")
    return "\n".join(out) + "\n"


def write_lines(path, mib, words=WORDS):
    rng = random.Random(13)
    blocks = [ordinary_block(rng, 2000, words).encode() for _ in range(16)]
    target = mib * 1024 * 1024
    written = 0
    n = 0
    with open(path, "wb") as f:
        while written < target:
            block = blocks[n % len(blocks)]
            if n % 50 == 49:
                block += (LIMIT_LINES[(n // 50) % len(LIMIT_LINES)] + "\n").encode()
            f.write(block)
            written += len(block)
            n += 1


def write_redraws(path, mib):
    frames = "".join(f"\x1b[2K\x1b[1G{c} Thinking\u2026 ({i % 60}s \u00b7 esc to interrupt)"
                     for i, c in enumerate("\u280b\u2819\u2839\u2838\u283c\u2834\u2826\u2827\u2807\u280f" * 30))
    block = frames.encode()
    target = mib * 1024 * 1024
    with open(path, "wb") as f:
        written = 0
        while written < target:
            f.write(block)
            written += len(block)


def main():
    kind, path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {
        "lines": write_lines,
        "plain": lambda path, mib: write_lines(path, mib, PLAIN_WORDS),
        "redraws": write_redraws,
    }[kind](path, mib)


if __name__ == "__main__":
    main()
