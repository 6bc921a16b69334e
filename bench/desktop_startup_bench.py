#!/usr/bin/env python3
"""Desktop start-up: process start to the window on screen, and to the user interface shown,
beside the headless start to the first HTTP answer, measured in the same run on the same
packaged layout. The interface here is a one-line page that reports through the script bridge
as soon as it runs, so the figure is the program's own start path, not the interface's drawing.

usage: desktop_startup_bench.py BUILD_DIR [RUNS]      (needs Xvfb, openbox and wmctrl)
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PAGE = ("<!DOCTYPE html><meta charset='utf-8'><title>bench</title>"
        "<script>window.larkmoor.set_title('interface shown')</script>")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(120, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise RuntimeError("no free X display")


def layout(build, source):
    root = tempfile.mkdtemp()
    os.makedirs(os.path.join(root, "sql"))
    shutil.copy(os.path.join(source, "sql", "schema.sql"), os.path.join(root, "sql"))
    os.makedirs(os.path.join(root, "frontend", "dist"))
    with open(os.path.join(root, "frontend", "dist", "index.html"), "w") as f:
        f.write(PAGE)
    shutil.copy(os.path.join(build, "larkmoor"), root)
    return root


def titles_of(pid, env):
    out = subprocess.run(["wmctrl", "-lp"], env=env, capture_output=True, text=True).stdout
    titles = []
    for line in out.splitlines():
        parts = line.split(None, 4)
        if len(parts) >= 4 and parts[2] == str(pid):
            titles.append(parts[4] if len(parts) > 4 else "")
    return titles


def desktop_run(program, env):
    home = tempfile.mkdtemp()
    start = time.perf_counter()
    proc = subprocess.Popen([program], env=dict(env, HOME=home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    window = shown = None
    try:
        while shown is None:
            if proc.poll() is not None:
                raise RuntimeError("larkmoor ended early")
            titles = titles_of(proc.pid, env)
            now = time.perf_counter() - start
            if titles and window is None:
                window = now
            if "interface shown" in titles:
                shown = now
            time.sleep(0.005)
        subprocess.run(["wmctrl", "-c", "interface shown"], env=env)
        proc.wait(timeout=10)
        return window, shown
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def headless_run(program, env):
    home = tempfile.mkdtemp()
    port = free_port()
    start = time.perf_counter()
    proc = subprocess.Popen([program, "--no-window"], env=dict(env, HOME=home, PORT=str(port)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1).read()
                return time.perf_counter() - start
            except urllib.error.HTTPError:  # an answer (401 without the access token): it serves
                return time.perf_counter() - start
            except Exception:
                if proc.poll() is not None:
                    raise RuntimeError("larkmoor ended early")
                time.sleep(0.002)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    root = layout(build, source)
    display = free_display()
    env = dict(os.environ, DISPLAY=display)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wm = None
    try:
        while not os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"):
            time.sleep(0.05)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        while subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode != 0:
            time.sleep(0.05)
        program = os.path.join(root, "larkmoor")
        desktop, headless = [], []
        for _ in range(runs):
            desktop.append(desktop_run(program, env))
            headless.append(headless_run(program, env))
        window = statistics.median(w for w, _ in desktop) * 1000
        shown = statistics.median(s for _, s in desktop) * 1000
        answer = statistics.median(headless) * 1000
        print(f"desktop start to window on screen:  {window:.0f} ms, ratio {window / answer:.2f} "
              f"to headless start to first answer ({answer:.0f} ms)")
        print(f"desktop start to interface shown:   {shown:.0f} ms, ratio {shown / answer:.2f} "
              f"to headless start to first answer")
    finally:
        for p in (wm, xvfb):
            if p is not None:
                p.terminate()
                p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
