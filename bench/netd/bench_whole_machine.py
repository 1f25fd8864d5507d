#!/usr/bin/env python3
"""Whole-machine routing measured, in the same namespaces as its test (needs root).

    python3 bench/netd/bench_whole_machine.py [build/release/bin] [MiB]

1. Bulk download: plain curl (no proxy, so the firewall redirects it to the transparent
   front) against curl through the tunnel's SOCKS port, the same tunnel and node in the
   same run, alternating, best and median of five each.
2. Set-up: from starting the tunnel (the "connect") to the routing table in place, to
   the ready report, and to the first request answered through the node, over five starts.
Figures are printed, never asserted.
"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "netd"))
root = os.path.abspath(os.path.join(here, "..", ".."))
os.environ.setdefault("TARNFLY_BIN_DIR", os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else
                      os.path.join(root, "build", "release", "bin"))
os.environ.setdefault("TARNFLY_NETD_DIR", os.path.join(root, "netd"))

import whole_machine_test as wm  # noqa: E402

MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 256


def download(w, *proxy):
    size = MIB * 1024 * 1024
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    start = time.monotonic()
    r = wm.run(w.ns(w.user, wm.program("curl"), "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time",
                    "300", *proxy, f"http://{wm.WEB}/bulk?n={size}"), env=env, timeout=400)
    elapsed = time.monotonic() - start
    if r.returncode != 0 or int(r.stdout.strip() or 0) != size:
        raise SystemExit(f"download failed: {r.stdout}")
    return size / elapsed / 1e6


def tunnel_port(log):
    text = wm.read(log)
    at = text.find("listening on 127.0.0.1:")
    return int(text[at + len("listening on 127.0.0.1:"):].split(",")[0])


def main():
    w = wm.World()
    try:
        w.build()
        p, log = w.tunnel()
        if p.poll() is not None:
            raise SystemExit(wm.read(log))
        socks = ["--socks5", f"127.0.0.1:{tunnel_port(log)}"]
        download(w)  # warm-up
        whole, via_socks = [], []
        for _ in range(5):
            whole.append(download(w))
            via_socks.append(download(w, *socks))
        p.terminate()
        p.wait()
        print(f"bulk download of {MIB} MiB, MB/s (best / median of 5)")
        print(f"  whole machine (plain curl): {max(whole):8.1f} / {statistics.median(whole):8.1f}")
        print(f"  SOCKS port (curl --socks5): {max(via_socks):8.1f} / {statistics.median(via_socks):8.1f}")
        print(f"  ratio of medians: {statistics.median(whole) / statistics.median(via_socks):.2f}")

        table, ready, first = [], [], []
        for _ in range(5):
            w.answer("YES")
            start = time.monotonic()
            p, log = None, None
            # The tunnel is started as w.tunnel does, but timed from the spawn.
            proc_holder = {}

            def spawn():
                proc_holder["p"], proc_holder["log"] = w.tunnel()
            import threading
            t = threading.Thread(target=spawn)
            t.start()
            wm.until(lambda: w.table() != "", step=0.002)
            table.append(time.monotonic() - start)
            t.join()
            p, log = proc_holder["p"], proc_holder["log"]
            ready.append(time.monotonic() - start)
            r = w.curl(f"http://{wm.WEB}/")
            first.append(time.monotonic() - start)
            if r.returncode != 0:
                raise SystemExit(r.stdout)
            p.terminate()
            p.wait()
            wm.until(lambda: w.table() == "")
        ms = lambda xs: f"{1000 * min(xs):7.1f} / {1000 * statistics.median(xs):7.1f}"
        print("set-up from starting the tunnel, ms (best / median of 5)")
        print(f"  routing table in place:           {ms(table)}")
        print(f"  ready report seen:                {ms(ready)}")
        print(f"  first request answered via node:  {ms(first)}")
    finally:
        w.close()


if __name__ == "__main__":
    main()
