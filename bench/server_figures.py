#!/usr/bin/python3
"""The server alone: cold start to ready (process start until it prints its address), its
resident memory when idle, and GET /api/settings requests per second from a second process
(wrk). Each start uses a fresh data folder, so the database is created on the way.

    bench/server_figures.py [build/bench/bin/voramo-server] [runs]
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from procinfo import rss_kib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def start(binary, tmp):
    env = {**os.environ, "KELVARO_DATA_DIR": os.path.join(tmp, "data"), "KELVARO_LOG_DIR": os.path.join(tmp, "logs"),
           "KELVARO_EVIDENCE_DIR": os.path.join(tmp, "evidence"), "KELVARO_NO_CONSOLE_LOG": "1", "HOME": tmp}
    env.pop("DATABASE_URL", None)
    t0 = time.monotonic()
    server = subprocess.Popen([binary, "--port", "0"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    line = server.stdout.readline()
    ready = time.monotonic() - t0
    m = re.match(r"Voramo: http://127\.0\.0\.1:(\d+)$", line.strip())
    if not m:
        server.kill()
        raise RuntimeError(f"unexpected first line: {line!r}")
    return server, ready, int(m.group(1))


def stop(server):
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "bin",
                                                                                 "voramo-server"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    readies, rss = [], []
    wrk_out = ""
    for i in range(runs):
        tmp = tempfile.mkdtemp(prefix="voramo-bench-")
        try:
            server, ready, port = start(binary, tmp)
            readies.append(ready)
            time.sleep(1.0)
            rss.append(rss_kib(server.pid))
            if i == runs - 1 and shutil.which("wrk"):
                wrk_out = subprocess.run(["wrk", "-t2", "-c8", "-d10s", f"http://127.0.0.1:{port}/api/settings"],
                                         capture_output=True, text=True).stdout
            stop(server)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    print(f"server_figures: {binary}")
    print(f"  cold start -> ready line: median {statistics.median(readies) * 1000:.0f} ms "
          f"(min {min(readies) * 1000:.0f}, max {max(readies) * 1000:.0f}, {runs} runs, fresh database each)")
    print(f"  idle RSS 1 s after ready: median {statistics.median(rss) / 1024:.1f} MiB")
    if wrk_out:
        rps = re.search(r"Requests/sec:\s*([\d.]+)", wrk_out)
        lat = re.search(r"Latency\s+(\S+)\s+(\S+)\s+(\S+)", wrk_out)
        print(f"  GET /api/settings (wrk, 2 threads, 8 connections, 10 s): "
              f"{rps.group(1) if rps else '?'} requests/s, mean latency {lat.group(1) if lat else '?'}")
    else:
        print("  GET /api/settings: wrk not installed (scripts/install-deps installs it)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
