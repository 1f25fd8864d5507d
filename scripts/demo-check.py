#!/usr/bin/env python3
"""Walks a running demo the way a new user does: the agreement, "Agree", the main window,
then a connect on the service's default node (a ShadowsocksR node of the stand-in).

Talks to the app's testing inspector (one JSON object per line over the local socket that
TARNFLY_INSPECTOR names) and saves a picture at each step. Exits non-zero, saying why, when a
step does not come, so a machine that lacks part of what the app needs fails here and not in
front of a user.

    demo-check.py SOCKET OUT_DIR [--wait SECONDS]
"""
import argparse
import json
import os
import socket
import sys
import time


class Inspector:
    def __init__(self, path, deadline):
        self.sock = None
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.sock = s
                break
            except OSError as e:
                s.close()
                if time.monotonic() > deadline:
                    raise SystemExit(f"demo-check: the app's inspector never opened at {path}: {e}")
                time.sleep(0.2)
        self.reader = self.sock.makefile("r", encoding="utf-8")

    def ask(self, request, timeout):
        self.sock.settimeout(timeout)
        self.sock.sendall((json.dumps(request) + "\n").encode())
        try:
            line = self.reader.readline()
        except (TimeoutError, socket.timeout):
            raise SystemExit(f"demo-check: no answer to {request} within {timeout:.0f} s")
        if not line:
            raise SystemExit(f"demo-check: the app ended while asked {request}")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise SystemExit(f"demo-check: {request} failed: {answer.get('error')}")
        return answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("out_dir")
    ap.add_argument("--wait", type=float, default=180.0,
                    help="how long the app may take to come up (the demo builds first)")
    args = ap.parse_args()
    out = os.path.abspath(args.out_dir)
    os.makedirs(out, exist_ok=True)

    app = Inspector(args.socket, time.monotonic() + args.wait)
    step_ms = 60000
    app.ask({"cmd": "wait", "name": "mustReadAgree", "timeout_ms": step_ms}, step_ms / 1000 + 10)
    app.ask({"cmd": "screenshot", "path": os.path.join(out, "agreement.png")}, 30)
    print("demo-check: the agreement is on screen")
    app.ask({"cmd": "click", "name": "mustReadAgree"}, 30)
    # The version check comes next: the stand-in offers a newer build, so the updater shows
    # and is closed the way a user closes it, by a click beside it. Then the main window,
    # whose connect button is on its first page.
    deadline = time.monotonic() + step_ms / 1000
    updater_closed = False
    while True:
        items = {i["name"]: i for i in app.ask({"cmd": "items"}, 30)["items"] if i["name"]}
        if "linkButton" in items:
            break
        if "updaterBox" in items and not updater_closed:
            app.ask({"cmd": "screenshot", "path": os.path.join(out, "updater.png")}, 30)
            print("demo-check: the updater offers the stand-in's newer build")
            box = items["updaterBox"]
            beside = [i for i in items.values()
                      if i["x"] + i["w"] <= box["x"] or i["x"] >= box["x"] + box["w"]
                      or i["y"] + i["h"] <= box["y"] or i["y"] >= box["y"] + box["h"]]
            if not beside:
                raise SystemExit("demo-check: nothing on screen beside the updater to click")
            app.ask({"cmd": "click", "name": beside[0]["name"]}, 30)
            updater_closed = True
        if time.monotonic() > deadline:
            raise SystemExit("demo-check: the main window did not come after \"Agree\"; on screen: "
                             + ", ".join(sorted(items)))
        time.sleep(0.2)
    # A moment for the page's pictures and the node's row to settle before the picture.
    time.sleep(1.5)
    app.ask({"cmd": "screenshot", "path": os.path.join(out, "main-window.png")}, 30)
    print("demo-check: the main window is on screen after \"Agree\"")

    # Connect on the default node, as a new user's first tap does, and see the link open.
    # A failure says why on screen; that text is what this check reports.
    node = app.ask({"cmd": "get", "name": "nodeButtonTitle", "property": "text"}, 30).get("value")
    app.ask({"cmd": "click", "name": "linkButtonTap"}, 30)
    deadline = time.monotonic() + 90
    while app.ask({"cmd": "get", "name": "linkButton", "property": "symbol"}, 30).get("value") != "pause":
        if time.monotonic() > deadline:
            said = ""
            try:
                said = app.ask({"cmd": "get", "name": "notificationText", "property": "text"}, 30).get("value")
            except SystemExit:
                pass
            app.ask({"cmd": "screenshot", "path": os.path.join(out, "connect-failed.png")}, 30)
            raise SystemExit(f"demo-check: the link to {node!r} did not open within 90 s; on screen: {said!r}")
        time.sleep(0.3)
    time.sleep(1.5)
    app.ask({"cmd": "screenshot", "path": os.path.join(out, "connected.png")}, 30)
    print(f"demo-check: connected on the default node {node!r}")
    app.ask({"cmd": "click", "name": "linkButtonTap"}, 30)
    deadline = time.monotonic() + 30
    while app.ask({"cmd": "get", "name": "linkButton", "property": "symbol"}, 30).get("value") != "play":
        if time.monotonic() > deadline:
            raise SystemExit("demo-check: the link did not close within 30 s of the second tap")
        time.sleep(0.3)
    print("demo-check: disconnected")
    app.ask({"cmd": "quit"}, 30)


if __name__ == "__main__":
    sys.exit(main())
