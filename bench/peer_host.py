#!/usr/bin/env python3
"""The typical peer: the same host written the straightforward way with Python's
standard library. It stores each inbound body in its state file (temporary file and
os.replace), reads the command file once a second and forwards a new command with
"maxByPid" replaced by this process's "max", and ends when its input ends."""
import json
import os
import struct
import sys
import tempfile
import threading
import time

LIMIT = 1 << 20


def send(out, lock, body):
    with lock:
        out.write(struct.pack("=I", len(body)))
        out.write(body)
        out.flush()


def for_profile(command, pid):
    try:
        obj = json.loads(command)
        by_pid = obj.pop("maxByPid")
        if not isinstance(obj, dict) or not all(type(v) is int for v in by_pid.values()):
            return command
        obj["max"] = by_pid.get(str(pid), 0)
        return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    except (ValueError, KeyError, AttributeError, TypeError):
        return command


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def poll(command, out, lock):
    last = read_file(command)
    while True:
        time.sleep(1)
        now = read_file(command)
        if now is None or now == last:
            continue
        last = now
        send(out, lock, for_profile(now, os.getpid()))


def main():
    browser = os.path.basename(os.readlink(f"/proc/{os.getppid()}/exe"))
    folder = os.path.join(os.path.expanduser("~"), "Library", "Application Support", "Orvex", "browsers")
    os.makedirs(folder, exist_ok=True)
    state = os.path.join(folder, f"{browser}-{os.getpid()}.json")
    command = os.path.join(folder, f"{browser}.cmd")
    out, lock = sys.stdout.buffer, threading.Lock()

    idle = os.environ.get("ZT_TAB_IDLE_MIN")
    if idle is not None:
        try:
            value = float(idle)
            value = int(value) if value.is_integer() else value
            body = json.dumps({"type": "config", "idleMin": value}, separators=(",", ":"))
            send(out, lock, body.encode())
        except ValueError:
            pass
    threading.Thread(target=poll, args=(command, out, lock), daemon=True).start()

    inp = sys.stdin.buffer
    while True:
        head = inp.read(4)
        if len(head) != 4:
            break
        (length,) = struct.unpack("=I", head)
        if length >= LIMIT:
            break
        body = inp.read(length)
        if len(body) != length:
            break
        fd, temp = tempfile.mkstemp(prefix=".tab-bridge-", suffix=".tmp", dir=folder)
        with os.fdopen(fd, "wb") as f:
            f.write(body)
        os.replace(temp, state)
    try:
        os.remove(state)
    except OSError:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
