#!/usr/bin/python3
"""Launcher start-up: time from process start to the window being shown, and memory with
the window open. Runs the given build of `voramo` on its own Xvfb, several times, from a
temporary installed layout (so nothing touches the source tree), and prints the figures.

    bench/launcher_startup.py [build/bin/voramo] [runs]
"""
import os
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


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def visible_window(display, pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Voramo$"],
                         env={**os.environ, "DISPLAY": display}, capture_output=True, text=True).stdout
    return out.split()[0] if out.split() else None


def descendants(pid):
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            found.append(k)
            todo.append(k)
    return found


def one_run(binary, display, settle):
    tmp = tempfile.mkdtemp(prefix="voramo-bench-")
    try:
        prefix = os.path.join(tmp, "prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        os.makedirs(os.path.join(prefix, "share", "voramo", "app"))
        shutil.copy2(binary, os.path.join(prefix, "bin", "voramo"))
        os.symlink(os.path.join(ROOT, "app", "static"), os.path.join(prefix, "share", "voramo", "app", "static"))
        if os.path.isdir(os.path.join(ROOT, "node_modules")):
            os.symlink(os.path.join(ROOT, "node_modules"), os.path.join(prefix, "share", "voramo", "node_modules"))
        env = {**os.environ, "DISPLAY": display, "HOME": tmp, "XDG_DATA_HOME": os.path.join(tmp, "xdg"),
               "XDG_CACHE_HOME": os.path.join(tmp, "cache"), "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
               "KELVARO_NO_CONSOLE_LOG": "1", "NO_AT_BRIDGE": "1"}
        env.pop("DATABASE_URL", None)
        t0 = time.monotonic()
        app = subprocess.Popen([os.path.join(prefix, "bin", "voramo")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shown = None
        while time.monotonic() - t0 < 60:
            if visible_window(display, app.pid):
                shown = time.monotonic() - t0
                break
            if app.poll() is not None:
                break
            time.sleep(0.01)
        time.sleep(settle)  # let the page load before looking at memory
        own = rss_kib(app.pid) if app.poll() is None else 0
        helpers = sum(rss_kib(k) for k in descendants(app.pid)) if app.poll() is None else 0
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(10)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
        return shown, own, helpers
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bin", "voramo"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    xvfb, display = start_xvfb()
    try:
        results = [one_run(binary, display, settle=3.0) for _ in range(runs)]
    finally:
        xvfb.terminate()
        xvfb.wait()
    times = [r[0] for r in results if r[0] is not None]
    if not times:
        print("launcher_startup: the window never appeared")
        return 1
    print(f"launcher_startup: {binary}")
    print(f"  start -> window shown: median {statistics.median(times) * 1000:.0f} ms "
          f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, {len(times)}/{runs} runs)")
    own = statistics.median(r[1] for r in results)
    helpers = statistics.median(r[2] for r in results)
    print(f"  RSS with the window open: launcher {own / 1024:.0f} MiB, "
          f"WebKit helper processes {helpers / 1024:.0f} MiB, total {(own + helpers) / 1024:.0f} MiB (medians)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
