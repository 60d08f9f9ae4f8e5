#!/usr/bin/env python3
"""tab-bridge-ctl doctor with each file it reads at its read limit: wall time and peak
resident memory of one doctor run, the median of several, per case.

Each case is a fresh HOME and system root (doctor --system-root) with Chromium and a
Firefox Flatpak "installed", the build's host registered for Chromium, and one file at
the largest size doctor reads of its kind (tools/ctl/read_limits.h, the profile limit
of tools/ctl/installed_extensions.cpp, the browsers' message limits), or, for the
exchange directory, 120,000 state files that hosts left behind. A figure for the
baseline comes first, so that each case reads as what its file adds.

    bench/doctor_limits.py --ctl build/tab-bridge-ctl --host build/tab-bridge [--runs 5]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
CHROMIUM_ID = "abcdefghijklmnopabcdefghijklmnop"
HOST = "com.orvex.tab_bridge"


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def padded(text, size, comment=False):
    """text, then spaces (JSON) or one comment line (an ini file), to exactly size bytes."""
    data = text.encode() + (b"#" if comment else b"")
    return data + (b"x" if comment else b" ") * (size - len(data))


def preferences(size):
    """A Chromium Preferences of exactly size bytes whose extensions all ask for native messaging."""
    parts, used, i = [], 0, 0
    while used < size - 1000:
        ext_id = "".join(chr(ord("a") + (i >> (4 * k)) % 16) for k in range(32))
        part = '"%s":{"path":"%s","active_permissions":{"api":["nativeMessaging"]}}' % (ext_id, "x" * 100)
        parts.append(part)
        used += len(part) + 1
        i += 1
    return padded('{"extensions":{"settings":{' + ",".join(parts) + "}}}", size)


def base(work, ctl, host):
    home, root, bin_dir = (os.path.join(work, d) for d in ("home", "root", "bin"))
    shutil.rmtree(work, ignore_errors=True)
    for d in (home, root, bin_dir):
        os.makedirs(d)
    for program in ("chromium",):
        put(os.path.join(bin_dir, program), "#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, program), 0o755)
    app = os.path.join(root, "var/lib/flatpak/app/org.mozilla.firefox")
    put(os.path.join(app, "x86_64/stable/0123abcd/files/lib/firefox/application.ini"),
        "[App]\nVendor=Mozilla\nName=Firefox\nVersion=160.0\nBuildID=20260101000000\n")
    put(os.path.join(app, "x86_64/stable/0123abcd/metadata"), "[Application]\nname=org.mozilla.firefox\n")
    os.symlink("0123abcd", os.path.join(app, "x86_64/stable/active"))
    os.symlink("x86_64/stable", os.path.join(app, "current"))
    put(os.path.join(root, "usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service"),
        "[D-BUS Service]\nName=org.freedesktop.NativeMessagingProxy\nExec=/usr/libexec/xdg-native-messaging-proxy\n")
    put(os.path.join(root, "usr/libexec/xdg-native-messaging-proxy"), "")
    env = {"HOME": home, "PATH": bin_dir}
    subprocess.run([ctl, "register", "--browser", "chromium", "--chromium-id", CHROMIUM_ID, "--executable", host],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    return home, root, env


def cases(home, root):
    exchange = os.path.join(home, "Library/Application Support/Orvex/browsers")
    manifest = os.path.join(home, ".config/chromium/NativeMessagingHosts", HOST + ".json")
    service = os.path.join(root, "usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service")
    ini = os.path.join(root, "var/lib/flatpak/app/org.mozilla.firefox/x86_64/stable/0123abcd/files/lib/firefox/"
                             "application.ini")

    def read(path):
        with open(path) as f:
            return f.read()

    def leftovers():
        os.makedirs(exchange, exist_ok=True)
        for pid in range(1_000_000, 1_120_000):
            with open(os.path.join(exchange, "Chrome-%d.json" % pid), "w") as f:
                f.write("{}")

    return [
        ("baseline (a registered Chromium, a Firefox Flatpak)", lambda: None),
        ("a manifest of 1 MiB", lambda: put(manifest, padded(read(manifest), MIB))),
        ("a policy file of 8 MiB", lambda: put(os.path.join(root, "etc/chromium/policies/managed/policy.json"),
                                               padded("{}", 8 * MIB))),
        ("a D-Bus service file of 64 KiB", lambda: put(service, padded(read(service), 64 << 10, comment=True))),
        ("an application.ini of 64 KiB", lambda: put(ini, padded(read(ini), 64 << 10, comment=True))),
        ("a Preferences of 16 MiB", lambda: put(os.path.join(home, ".config/chromium/Default/Preferences"),
                                                preferences(16 * MIB))),
        ("a command file of 1 MiB", lambda: put(os.path.join(exchange, "Chrome.cmd"),
                                                '["' + "x" * (MIB - 4) + '"]')),
        ("a state file of 1 MiB - 1", lambda: put(os.path.join(exchange, "Chrome-4194303.json"),
                                                  '["' + "x" * (MIB - 5) + '"]')),
        ("120,000 left-over state files", leftovers),
    ]


def run_once(ctl, root, env):
    """Wall time, peak RSS in KiB (/usr/bin/time's, as a child's own rusage also counts
    what this script held when it forked) and exit status of one doctor run."""
    started = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", ctl, "doctor", "--system-root", root], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - started
    return wall, int(proc.stderr.strip().splitlines()[-1]), proc.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ctl", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", help="a folder to work in (default: a new temporary one, removed at the end)")
    args = parser.parse_args()
    ctl, host = os.path.abspath(args.ctl), os.path.abspath(args.host)
    work = args.work or tempfile.mkdtemp(prefix="tab-bridge-doctor-bench.")
    try:
        print("| doctor with (median of %d runs) | wall time | peak RSS | exit |" % args.runs)
        print("|---|---:|---:|---:|")
        home, root, _ = base(work, ctl, host)
        for index in range(len(cases(home, root))):
            home, root, env = base(work, ctl, host)
            name, set_up = cases(home, root)[index]
            set_up()
            runs = [run_once(ctl, root, env) for _ in range(args.runs)]
            wall = statistics.median(r[0] for r in runs)
            rss = statistics.median(r[1] for r in runs)
            print("| %s | %.0f ms | %.1f MiB | %d |" % (name, wall * 1000, rss / 1024, runs[0][2]), flush=True)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
