#!/usr/bin/env python3
"""Drives a command on a pseudo-terminal as a user's terminal would, and
times it (seconds on standard output):

    pty_drive.py flood CMD...          reads everything CMD shows until it
                                       ends; prints the seconds and the bytes
    pty_drive.py paste BYTES CMD...    waits for CMD to show "ready", pastes
                                       BYTES bytes of text lines, and times
                                       from the first byte to CMD's end
    pty_drive.py echo COUNT CMD...     waits for CMD to show "ready", then
                                       types COUNT keys one at a time, each
                                       when the screen is quiet, and prints
                                       the p50 and p99 milliseconds from a
                                       key to its echo on the screen; with
                                       PTY_DRIVE_GO set, that file is made
                                       a second after CMD starts

The command is the session leader with the terminal as its controlling
terminal, sized 120x40.
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time


def spawn(cmd):
    master, slave = pty.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        if slave > 2:
            os.close(slave)
        os.execvp(cmd[0], cmd)
    os.close(slave)
    return pid, master


def drain(master, until=None, limit=600):
    """Reads until end of output (or until `until` is seen); gives the bytes
    read (counted) and whether `until` came."""
    seen = b""
    total = 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 1.0)
        if not r:
            continue
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        total += len(chunk)
        if until is not None:
            seen = (seen + chunk)[-4096:]
            if until in seen:
                return total, True
    return total, False


def quiet(master, gap=0.05):
    """Reads until nothing has come for `gap` seconds; gives what came."""
    seen = b""
    while True:
        r, _, _ = select.select([master], [], [], gap)
        if not r:
            return seen
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            return seen
        if not chunk:
            return seen
        seen += chunk


def wait(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def main():
    mode = sys.argv[1]
    if mode == "flood":
        cmd = sys.argv[2:]
        start = time.monotonic()
        pid, master = spawn(cmd)
        total, _ = drain(master)
        code = wait(pid)
        took = time.monotonic() - start
        print(f"{took:.4f} {total}")
        return code
    if mode == "paste":
        size = int(sys.argv[2])
        cmd = sys.argv[3:]
        line = (b"paste the quick brown fox over the lazy dog " * 2)[:79] + b"\r"
        data = (line * (size // len(line) + 1))[:size]
        pid, master = spawn(cmd)
        _, ready = drain(master, until=b"ready")
        if not ready:
            print("no ready", file=sys.stderr)
            return 1
        start = time.monotonic()
        view = memoryview(data)
        while view:
            _, w, _ = select.select([master], [master], [], 1.0)
            # Keep reading so that nothing the command shows blocks it.
            try:
                r, _, _ = select.select([master], [], [], 0)
                if r:
                    os.read(master, 1 << 16)
            except OSError:
                pass
            if w:
                n = os.write(master, view[:4096])
                view = view[n:]
        drain(master, until=b"done")
        code = wait(pid)
        took = time.monotonic() - start
        print(f"{took:.4f} {size}")
        return code
    if mode == "echo":
        count = int(sys.argv[2])
        cmd = sys.argv[3:]
        pid, master = spawn(cmd)
        go = os.environ.get("PTY_DRIVE_GO")
        ready = False
        if go:
            # The program shows "ready" once this file exists: made after
            # the client has had a moment to attach.
            ready = b"ready" in quiet(master, 1.0)
            open(go, "w").close()
        if not ready:
            _, ready = drain(master, until=b"ready", limit=30)
        if not ready:
            print("no ready", file=sys.stderr)
            return 1
        quiet(master)
        took = []
        for i in range(count):
            if i % 40 == 39:
                # A line end now and then keeps the line short.
                os.write(master, b"\r")
                quiet(master)
                continue
            start = time.monotonic()
            os.write(master, b"z")
            _, seen = drain(master, until=b"z", limit=10)
            if not seen:
                print("no echo", file=sys.stderr)
                break
            took.append((time.monotonic() - start) * 1000)
            quiet(master)
        os.kill(pid, 9)
        wait(pid)
        took.sort()
        if not took:
            return 1
        p50 = took[len(took) // 2]
        p99 = took[min(len(took) - 1, int(len(took) * 0.99))]
        print(f"p50 {p50:.2f} ms, p99 {p99:.2f} ms ({len(took)} keys)")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
