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
  gen_agent_log.py mixed FILE MIB    ordinary output of another mix: prose
                                     whose words hold the first letters of
                                     the signatures (explain, catalog,
                                     author, iterate), colour inside lines,
                                     bullets, paths, diffs, code in fences
                                     and a few limit lines
  gen_agent_log.py long FILE MIB     lines of 2 to 32 KiB (JSON records
                                     with hashes) where a signature's first
                                     bytes turn up a few times a line
  gen_agent_log.py short FILE MIB    lines of at most a dozen bytes
  gen_agent_log.py escapes FILE MIB  a progress display that redraws its
                                     lines: cursor moves, erasures, colours
                                     and titles around little text, with
                                     carriage returns and line feeds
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


# A few limit lines among many others: one after every `every` blocks.
def write_blocks(path, mib, blocks, every=50):
    target = mib * 1024 * 1024
    written = 0
    n = 0
    with open(path, "wb") as f:
        while written < target:
            block = blocks[n % len(blocks)]
            if n % every == every - 1:
                block += (LIMIT_LINES[(n // every) % len(LIMIT_LINES)] + "\n").encode()
            f.write(block)
            written += len(block)
            n += 1


def write_lines(path, mib, words=WORDS):
    rng = random.Random(13)
    write_blocks(path, mib, [ordinary_block(rng, 2000, words).encode() for _ in range(16)])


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


MIXED_WORDS = ("I will explain the change first then update the catalog loader so that the author "
               "field is parsed before we iterate over the entries and generate the report "
               "the tests expect an explicit error when the file is unavailable or unable to open "
               "this is the architecture of the logging module with white space trimmed and "
               "literal values kept as they are while the operator decides what to export next "
               "after reading the configuration the build runs the linter and formats every header").split()
MIXED_PATHS = ("src/catalog/loader.cpp", "src/auth/session.h", "tests/export_test.py", "docs/architecture.md",
               "lib/logging/format.rs", "cmd/operator/main.go")
MIXED_CODE = (
    "def load_catalog(path):", "    with open(path) as f:", "        return json.load(f)",
    "for entry in entries:", "    if entry.author is None:", "        raise ValueError(\"no author\")",
    "fn export(&self, out: &mut Vec<u8>) -> Result<(), Error> {", "    self.iterate(|e| out.extend(e))",
    "}", "const log = createLogger({ level: 'debug' });", "  expect(parse(input)).toEqual(expected);",
    "#include <vector>", "static int generate(unsigned seed) { return seed * 16807 % 2147483647; }",
)


def mixed_block(rng, count):
    out = []
    in_fence = False
    for _ in range(count):
        r = rng.random()
        if in_fence:
            if r < 0.08:
                out.append("```")
                in_fence = False
            else:
                out.append(rng.choice(MIXED_CODE))
            continue
        if r < 0.03:
            out.append(rng.choice(("```python", "```rust", "```ts", "```cpp")))
            in_fence = True
            continue
        words = [rng.choice(MIXED_WORDS) for _ in range(rng.randint(6, 24))]
        if rng.random() < 0.4:
            i = rng.randrange(len(words))
            words[i] = f"\x1b[{rng.choice((1, 3, 4, 33, 35))}m{words[i]}\x1b[0m"
        if rng.random() < 0.3:
            words.insert(rng.randrange(len(words)), f"\x1b[36m{rng.choice(MIXED_PATHS)}\x1b[0m")
        line = " ".join(words)
        if r < 0.12:
            line = rng.choice(("\u2022 ", "  - ", "\u2713 ", "\u2192 ", "1. ")) + line
        elif r < 0.18:
            line = f"\x1b[{rng.choice((31, 32))}m{rng.choice('+-')} {line}\x1b[0m"
        elif r < 0.22:
            line = f"\x1b[1m{rng.choice(MIXED_PATHS)}:{rng.randint(1, 900)}\x1b[0m {line}"
        elif r < 0.26:
            line = ""
        out.append(line)
    if in_fence:
        out.append("```")
    return "\n".join(out) + "\n"


def write_mixed(path, mib):
    rng = random.Random(17)
    write_blocks(path, mib, [mixed_block(rng, 2000).encode() for _ in range(16)])


LONG_KEYS = ("id", "name", "path", "sha", "size", "mode", "kind", "tree", "parent", "children", "owner")
LONG_NAMES = ("main", "index", "widget", "button", "panel", "config", "schema", "vendor", "bundle", "chunk")


def long_line(rng, size):
    fields = []
    length = 0
    while length < size:
        key = rng.choice(LONG_KEYS)
        if key in ("sha", "tree", "parent"):
            value = '"' + "".join(rng.choice("0123456789abcdef") for _ in range(40)) + '"'
        elif key in ("id", "size", "mode"):
            value = str(rng.randint(0, 10**9))
        else:
            value = '"' + "/".join(rng.choice(LONG_NAMES) for _ in range(rng.randint(1, 5))) + '.js"'
        field = f'"{key}":{value}'
        fields.append(field)
        length += len(field) + 1
    return "{" + ",".join(fields) + "}"


def write_long(path, mib):
    rng = random.Random(19)
    blocks = [(long_line(rng, rng.randint(2048, 32768)) + "\n").encode() for _ in range(64)]
    write_blocks(path, mib, blocks, every=20)


SHORT_LINES = ("", "ok", "}", "  },", "{", "done", "\u2713", "3/40", "  ...", "[ok]", "fail: 0", "y", "\x1b[32m.\x1b[0m")


def write_short(path, mib):
    rng = random.Random(23)
    blocks = []
    for _ in range(16):
        lines = [rng.choice(SHORT_LINES) if rng.random() < 0.7 else str(rng.randint(0, 99999)) for _ in range(4000)]
        blocks.append(("\n".join(lines) + "\n").encode())
    write_blocks(path, mib, blocks, every=200)


ESCAPE_CRATES = ("serde", "tokio", "syn", "quote", "libc", "regex", "rand", "clap", "hyper", "bytes")


def escapes_block(rng, count):
    spinner = "\u280b\u2819\u2839\u2838\u283c\u2834\u2826\u2827\u2807\u280f"
    out = []
    for i in range(count):
        done = rng.randint(0, 340)
        bar = "\u2501" * (done * 20 // 340) + "\u2578" + " " * (20 - done * 20 // 340)
        crate = rng.choice(ESCAPE_CRATES)
        r = rng.random()
        if r < 0.5:
            line = (f"\x1b[2K\x1b[1G\x1b[36m{spinner[i % 10]}\x1b[0m \x1b[1mCompiling\x1b[0m {crate} "
                    f"v1.{rng.randint(0, 40)}.{rng.randint(0, 9)}\x1b[90m ({done}/340)\x1b[0m\r")
        elif r < 0.8:
            line = (f"\x1b[1A\x1b[2K\r\x1b[32m{bar}\x1b[0m \x1b[33m{done}\x1b[0m/\x1b[33m340\x1b[0m "
                    f"\x1b[2m{crate}\x1b[0m\x1b[K")
        elif r < 0.9:
            line = f"\x1b[?25l\x1b]0;{crate} \u00b7 building\x07\x1b[H\x1b[2J\x1b[1;1H\x1b[7m build \x1b[27m\x1b[?25h"
        else:
            line = f"\x1b[2K\x1b[1G  \x1b[1;32mFinished\x1b[0m {crate} in {rng.randint(1, 90)}.{rng.randint(0, 99)}s"
        out.append(line)
    return "\n".join(out) + "\n"


def write_escapes(path, mib):
    rng = random.Random(29)
    write_blocks(path, mib, [escapes_block(rng, 2000).encode() for _ in range(16)])


def main():
    kind, path, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    {
        "lines": write_lines,
        "plain": lambda path, mib: write_lines(path, mib, PLAIN_WORDS),
        "redraws": write_redraws,
        "mixed": write_mixed,
        "long": write_long,
        "short": write_short,
        "escapes": write_escapes,
    }[kind](path, mib)


if __name__ == "__main__":
    main()
