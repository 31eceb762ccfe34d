#!/usr/bin/env python3
"""Drives a command on a pseudo-terminal as a user's terminal would, and
times it (seconds on standard output):

    pty_drive.py flood CMD...          reads everything CMD shows until it
                                       ends; prints the seconds and the bytes
    pty_drive.py paste BYTES CMD...    waits for CMD to show "ready", pastes
                                       BYTES bytes of text lines, and times
                                       from the first byte to CMD's end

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
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
