#!/usr/bin/env python3
"""The cost of the files killed hosts leave: a host starts in an exchange folder that holds
a number of state files and lock files of gone hosts of its own browser, removes them
between its ticks, and must forward its first commands on time all the same.

For each folder it prints, as medians over the runs: when the first command, written while
the host starts, reaches the extension (it goes out at the first tick, about 1 s after the
start); when a second command, written as soon as the first has arrived, does (at the next
tick, about 1 s later, while the removal is under way); and when the removal has ended, all
counted from the host's own start line in its trace."""

import argparse
import datetime
import os
import shutil
import statistics
import struct
import subprocess
import sys
import threading
import time

# Above the largest pid_max Linux allows: no process ever has such an id.
NO_PID = 4194304 + 1000


def browser_name():
    # The host names its browser after its parent's executable: this interpreter.
    return os.path.basename(os.readlink("/proc/self/exe"))


def exchange(home):
    return os.path.join(home, "Library", "Application Support", "Orvex", "browsers")


def fill(folder, pairs, lockless):
    os.makedirs(folder, exist_ok=True)
    browser = browser_name()
    for i in range(pairs):
        name = f"{browser}-{NO_PID + i}.json"
        with open(os.path.join(folder, name), "w") as f:
            f.write('{"tabs":[1,2,3]}')
        open(os.path.join(folder, "." + name + ".lock"), "w").close()
    for i in range(lockless):
        with open(os.path.join(folder, f"{browser}-{NO_PID + pairs + i}.json"), "w") as f:
            f.write('{"tabs":[1,2,3]}')


def trace_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f").timestamp()


def replace(path, text):
    temp = path + ".tmp"
    with open(temp, "w") as f:
        f.write(text)
    os.rename(temp, path)


def wait_for_line(log, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(log) as f:
                for line in f:
                    if text in line:
                        return line
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    raise SystemExit(f"no trace line with {text!r} in {log} within {timeout} s")


def one_run(host, work, pairs, lockless):
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    folder = exchange(home)
    fill(folder, pairs, lockless)
    log = os.path.join(work, "trace")
    if os.path.exists(log):
        os.remove(log)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TAB_BRIDGE_LOG": log}
    command = os.path.join(folder, browser_name() + ".cmd")
    proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    frames = []
    arrived = threading.Condition()

    def read_frames():
        while True:
            field = proc.stdout.read(4)
            if len(field) < 4:
                return
            body = proc.stdout.read(struct.unpack("=I", field)[0])
            with arrived:
                frames.append((time.time(), body))
                arrived.notify_all()

    reader = threading.Thread(target=read_frames, daemon=True)
    reader.start()
    start = trace_time(wait_for_line(log, "] start:", 30))
    # Written once the host has looked at the command file, so that it is new to it.
    wait_for_line(log, "at start", 30)
    replace(command, '{"seq":1}')
    with arrived:
        arrived.wait_for(lambda: len(frames) >= 1, 30)
    replace(command, '{"seq":2}')
    with arrived:
        arrived.wait_for(lambda: len(frames) >= 2, 30)
    end = wait_for_line(log, "gone hosts of", 300)
    proc.stdin.close()
    proc.wait(30)
    if len(frames) < 2:
        raise SystemExit("the host did not forward both commands")
    left = sum(1 for name in os.listdir(folder) if not name.endswith(".cmd"))
    return (frames[0][0] - start) * 1000, (frames[1][0] - frames[0][0]) * 1000, (trace_time(end) - start) * 1000, left


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--host", required=True)
    p.add_argument("--work", required=True, help="scratch folder for the homes")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--quick", action="store_true", help="fewer runs, for trying the script")
    a = p.parse_args()
    runs = 2 if a.quick else a.runs
    cases = [("empty folder", 0, 0), ("10,000 pairs of killed hosts' files", 10000, 0),
             ("40,000 pairs, a removal across the second tick", 40000, 0),
             ("10,000 state files with no lock file (kept)", 0, 10000)]
    print("| Exchange folder at start (median of %d runs) | first command after start, ms | "
          "second after the first, ms | removal ended after start, ms | files left |" % runs)
    print("|---|---:|---:|---:|---:|")
    for label, pairs, lockless in cases:
        results = [one_run(a.host, a.work, pairs, lockless) for _ in range(runs)]
        first, second, ended, left = (statistics.median(r[i] for r in results) for i in range(4))
        print(f"| {label} | {first:.0f} | {second:.0f} | {ended:.0f} | {left:.0f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
