#!/usr/bin/env python3
"""Whole-process figures for the host, each beside its baselines in the same run:
the floor (a C program in bench/ that does only what the figure cannot do without)
and the typical peer (bench/peer_host.py). Timing is hyperfine's, peak memory is
/usr/bin/time's, system calls are strace's, idle CPU is the kernel's per-thread run
time, idle wake-ups are the threads' context switches. Prints one Markdown table of
medians and ratios. scripts/bench builds the programs and calls this."""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

STREAMS = {  # name: (frames, body bytes)
    "1 KB": (20000, 1024),
    "1 MiB": (500, 1048575),  # the largest body the host accepts
}
IDLE_SECONDS = 10
WAKEUP_SECONDS = 60


def body_template(size):
    """A JSON text of exactly size bytes, the kind of message an extension posts, with
    room for an eight-digit serial at offset SERIAL_AT."""
    head = '{"serial":"00000000","type":"tabs","tabs":['
    items, used, i = [], len(head) + len('],"pad":""}'), 0
    while True:
        item = '{"id":%d,"url":"https://example.org/%d","active":false}' % (i, i)
        if used + len(item) + 1 > size:
            break
        items.append(item)
        used += len(item) + 1
        i += 1
    text = head + ",".join(items) + '],"pad":"'
    text += "x" * (size - len(text) - 2) + '"}'
    assert len(text) == size
    return bytearray(text.encode())


SERIAL_AT = len('{"serial":"')


def make_stream(path, frames, size):
    if os.path.exists(path) and os.path.getsize(path) == frames * (size + 4):
        return
    with open(path + ".part", "wb") as f:
        body = body_template(size)
        for n in range(frames):
            body[SERIAL_AT:SERIAL_AT + 8] = b"%08d" % n
            f.write(struct.pack("<I", len(body)))
            f.write(body)
    os.replace(path + ".part", path)


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZT_")}
    env["HOME"] = home
    env["LC_ALL"] = "C"
    return env


def hyperfine(commands, env, work, rounds, runs, warmup, shell):
    """Median wall time of each command, in seconds. The commands take turns, runs
    at a time, for rounds rounds, so that a change in the machine's load while the
    figures are taken falls on all of them alike."""
    out = os.path.join(work, "hyperfine.json")
    times = {name: [] for name, _ in commands}
    for _ in range(rounds):
        args = ["hyperfine", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
                "--export-json", out]
        if not shell:
            args.append("-N")
        for name, command in commands:
            args += ["-n", name, command]
        subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(out) as f:
            for r in json.load(f)["results"]:
                times[r["command"]] += r["times"]
    return {name: statistics.median(t) for name, t in times.items()}


def system_calls(argv, env, work, runs=3):
    """System calls of one start-up to end of input (all threads), as strace counts
    them; the median of runs."""
    out = os.path.join(work, "strace.txt")
    counts = []
    for _ in range(runs):
        with open(os.devnull, "rb") as inp:
            subprocess.run(["strace", "-f", "-c", "-o", out] + argv, stdin=inp,
                           stdout=subprocess.DEVNULL, env=env, check=True)
        with open(out) as f:
            total = [line.split() for line in f if line.rstrip().endswith(" total")]
        counts.append(int(total[-1][3]))
    return statistics.median(counts)


def peak_rss_kib(argv, stream, env, runs):
    values = []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile("r") as report, open(stream, "rb") as inp:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, stdin=inp,
                           stdout=subprocess.DEVNULL, env=env, check=True)
            values.append(int(report.read().split()[-1]))
    return statistics.median(values)


def cpu_ns(pid):
    """Time on the CPU of every thread of pid, in nanoseconds. The kernel keeps it
    exact in schedstat; utime and stime in /proc/<pid>/stat are the same time cut to
    10 ms clock ticks, too coarse for a tick that costs microseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def idle_window(programs, home, env, command_text, seconds, measure):
    """Starts every program with its input held open and command_text in this
    browser's command file (this script is their parent, so it names their browser),
    waits out start-up (the first tick comes at 1 s), and measures each process at the
    start and the end of a window of seconds. Returns, by program, (pid, first
    measure, last measure). The floor takes the command file's path as its argument."""
    folder = os.path.join(home, "Library", "Application Support", "Orvex", "browsers")
    os.makedirs(folder, exist_ok=True)
    command = os.path.join(folder, os.path.basename(os.readlink("/proc/self/exe")) + ".cmd")
    with open(command, "w") as f:
        f.write(command_text)
    procs = {name: subprocess.Popen(argv + ([command] if name == "floor" else []),
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
             for name, argv in programs.items()}
    try:
        time.sleep(0.5)
        start = {name: measure(p.pid) for name, p in procs.items()}
        time.sleep(seconds)
        end = {name: measure(p.pid) for name, p in procs.items()}
    finally:
        for p in procs.values():
            p.stdin.close()
            p.wait(timeout=10)
    return {name: (p.pid, start[name], end[name]) for name, p in procs.items()}


def idle_cost_us(programs, home, env):
    """The CPU time each program spends per one-second tick over IDLE_SECONDS, with a
    1 KB command file in place."""
    maxes = ",".join('"%d":%d' % (40000 + i, i % 50) for i in range(40))
    text = '{"type":"limits","maxByPid":{%s},"note":"' % maxes
    text += "x" * (1024 - len(text) - 2) + '"}'
    window = idle_window(programs, home, env, text, IDLE_SECONDS, cpu_ns)
    return {name: (end - start) / IDLE_SECONDS / 1000 for name, (_, start, end) in window.items()}


def context_switches(pid):
    """Voluntary plus involuntary context switches of each thread of pid, by thread id.
    Each wake-up of a sleeping thread ends in one of them."""
    counts = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        counts[int(task)] = (int(fields["voluntary_ctxt_switches"]) +
                             int(fields["nonvoluntary_ctxt_switches"]))
    return counts


def idle_wakeups(programs, home, env, seconds):
    """The context switches of each program's threads over seconds, with a small
    command file in place: per program, the count of the main thread and that of all
    other threads together."""
    window = idle_window(programs, home, env, '{"type":"limits","maxByPid":{"40000":1}}',
                         seconds, context_switches)
    result = {}
    for name, (pid, start, end) in window.items():
        delta = {tid: n - start.get(tid, 0) for tid, n in end.items()}
        main_thread = delta.pop(pid, 0)
        result[name] = (main_thread, sum(delta.values()))
    return result


def for_profile_mb_s(bench):
    out = subprocess.run([bench, "--benchmark_filter=BM_ForProfile/20971520$",
                          "--benchmark_repetitions=3", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    rates = [b["bytes_per_second"] for b in json.loads(out)["benchmarks"]
             if b.get("run_type") == "iteration"]
    return statistics.median(rates) / 1e6


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--host", required=True)
    p.add_argument("--floor-start", required=True)
    p.add_argument("--floor-host", required=True)
    p.add_argument("--peer-host", required=True)
    p.add_argument("--micro", help="tab-bridge-bench, for the forProfile row")
    p.add_argument("--work", required=True, help="scratch folder for the streams and homes")
    p.add_argument("--quick", action="store_true", help="fewer runs, for trying the script")
    a = p.parse_args()

    python = sys.executable
    peer = [python, a.peer_host]
    os.makedirs(a.work, exist_ok=True)
    rows = []

    def row(figure, host, floor, peer_value, target, met, unit):
        def ratio(base):
            if base is None or not base:
                return ""
            return "%.2f" % (host / base)
        rows.append((figure, f"{host:.{unit}f}", "" if floor is None else f"{floor:.{unit}f}",
                     ratio(floor), "" if peer_value is None else f"{peer_value:.{unit}f}",
                     ratio(peer_value), target, "" if met is None else "yes" if met else "no"))

    home = tempfile.mkdtemp(prefix="home-", dir=a.work)
    env = clean_env(home)

    print("start-up ...", file=sys.stderr)
    start_env = dict(env, ZT_TAB_IDLE_MIN="15")
    medians = hyperfine([("host", a.host), ("floor", a.floor_start), ("peer", " ".join(peer))],
                        start_env, a.work, rounds=2 if a.quick else 10, runs=50, warmup=5, shell=False)
    h, f, py = (medians[k] * 1000 for k in ("host", "floor", "peer"))
    row("start-up to end of input, ms", h, f, py, "<= 1.5x floor", h <= 1.5 * f, 2)
    h, f, py = (system_calls(argv, start_env, a.work) for argv in ([a.host], [a.floor_start], peer))
    row("system calls of one start-up", h, f, py, "", None, 0)

    streams = {}
    for name, (frames, size) in STREAMS.items():
        path = os.path.join(a.work, f"frames-{frames}x{size}.bin")
        print(f"generating {path} ...", file=sys.stderr)
        make_stream(path, frames, size)
        streams[name] = (path, frames)

    for name, (path, frames) in streams.items():
        print(f"inbound {name} ...", file=sys.stderr)
        medians = hyperfine([("host", f"{a.host} < {path}"), ("floor", f"{a.floor_host} < {path}"),
                             ("peer", f"{python} {a.peer_host} < {path}")], env, a.work,
                            rounds=1 if a.quick else 5, runs=1, warmup=0, shell=True)
        h, f, py = (frames / medians[k] for k in ("host", "floor", "peer"))
        row(f"inbound {name} frames, frames/s", h, f, py, ">= 0.9x floor", h >= 0.9 * f, 0)

    for name, (path, frames) in streams.items():
        print(f"peak memory {name} ...", file=sys.stderr)
        n = 1 if a.quick else 3
        h, f, py = (peak_rss_kib(argv, path, env, n) / 1024
                    for argv in ([a.host], [a.floor_host], peer))
        big = name == "1 MiB"
        row(f"peak RSS, {name} frames, MiB", h, f, py, "<= 6 MiB" if big else "", h <= 6 or not big, 2)

    # A tick costs little beside the wake-up that brings it, and a wake-up's cost swings
    # with what the rest of the machine does: the median of three windows steadies it.
    windows = []
    for _ in range(1 if a.quick else 3):
        print(f"idle for {IDLE_SECONDS} s ...", file=sys.stderr)
        idle_home = tempfile.mkdtemp(prefix="home-", dir=a.work)
        windows.append(idle_cost_us({"host": [a.host], "floor": [a.floor_host], "peer": peer},
                                    idle_home, clean_env(idle_home)))
    cost = {name: statistics.median(w[name] for w in windows) for name in windows[0]}
    row("idle CPU per tick, 1 KB command, µs", cost["host"], cost["floor"], cost["peer"],
        "<= 100 µs", cost["host"] <= 100, 1)

    # The host sleeps between ticks and its input thread sleeps in read: over a quiet
    # minute it should wake once a tick, on the main thread only.
    seconds = 10 if a.quick else WAKEUP_SECONDS
    print(f"wake-ups over {seconds} s ...", file=sys.stderr)
    wake_home = tempfile.mkdtemp(prefix="home-", dir=a.work)
    wakes = idle_wakeups({"host": [a.host], "floor": [a.floor_host], "peer": peer},
                         wake_home, clean_env(wake_home), seconds)
    host_main, host_input = wakes["host"]
    rows.append((f"idle wake-ups in {seconds} s (main + input thread)",
                 f"{host_main} + {host_input}", "%d" % sum(wakes["floor"]), "",
                 "%d" % sum(wakes["peer"]), "", "one a tick, none on input",
                 "yes" if host_input == 0 and host_main <= seconds * 1.1 + 2 else "no"))

    if a.micro:
        print("forProfile ...", file=sys.stderr)
        rate = for_profile_mb_s(a.micro)
        row("forProfile, 20 MB command, MB/s", rate, None, None, ">= 100 MB/s", rate >= 100, 1)

    header = ("Figure (median)", "tab-bridge", "floor", "÷ floor", "Python peer", "÷ Python",
              "Target", "Met")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join(["---"] + ["---:"] * 5 + ["---", "---"]) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
