#!/usr/bin/env python3
"""A complete host application: it follows the hosts with `tab-bridge-ctl watch`,
sends the current command to each new host, and cleans up after hosts that were killed."""

import json
import os
import subprocess

CTL = os.environ.get("TAB_BRIDGE_CTL", "tab-bridge-ctl")
DIRECTORY = subprocess.run([CTL, "dir"], check=True, capture_output=True, text=True).stdout.rstrip("\n")

# What every browser should apply. A host forwards only commands written while it runs,
# and only bytes that differ from the file's previous content: "seq" makes each new.
command = {"action": "limit", "max": 30}
seq = 0


def send_command(browser):
    global seq
    seq += 1
    subprocess.run([CTL, "send", browser, json.dumps({**command, "seq": seq})],
                   check=True, stdout=subprocess.DEVNULL)


def handle_message(browser, pid, message):
    print(f"{browser} {pid}: {json.dumps(message)}", flush=True)


watch = subprocess.Popen([CTL, "watch"], stdout=subprocess.PIPE, text=True)
for line in watch.stdout:
    event = json.loads(line)
    if event["event"] == "host":
        # Every running host of that browser receives it; it must be safe to repeat.
        send_command(event["browser"])
    elif event["event"] == "message":
        handle_message(event["browser"], event["pid"], event["message"])
    elif event["event"] == "gone" and not event["clean"]:
        # The host was killed and its state file is left behind.
        try:
            os.remove(os.path.join(DIRECTORY, f"{event['browser']}-{event['pid']}.json"))
        except FileNotFoundError:
            pass
raise SystemExit(watch.wait())
