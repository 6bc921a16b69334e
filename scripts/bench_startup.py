#!/usr/bin/env python3
"""Start-up time (process start to first HTTP answer) and idle memory of the headless program,
beside a trivial HTTP server (Python's http.server) measured the same way in the same run.

usage: bench_startup.py BUILD_DIR [RUNS]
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(cmd, env, port):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1).read()
                break
            except urllib.error.HTTPError:  # an answer (401 without the access token): it serves
                break
            except Exception:
                if proc.poll() is not None:
                    raise RuntimeError(f"{cmd[0]} ended early")
                time.sleep(0.002)
        elapsed = time.perf_counter() - start
        time.sleep(1.0)  # settle, then read idle memory
        return elapsed, rss_kib(proc.pid)
    finally:
        proc.terminate()
        proc.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    binary = os.path.join(build, "larkmoor")
    ours, base = [], []
    for _ in range(runs):
        home = tempfile.mkdtemp()
        try:
            port = free_port()
            env = dict(os.environ, HOME=home, PORT=str(port))
            ours.append(measure([binary, "--no-window"], env, port))
            port = free_port()
            www = tempfile.mkdtemp()
            base.append(measure([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                 "--directory", www], dict(os.environ), port))
            shutil.rmtree(www, ignore_errors=True)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    t_ours = statistics.median(t for t, _ in ours) * 1000
    t_base = statistics.median(t for t, _ in base) * 1000
    m_ours = statistics.median(m for _, m in ours) / 1024
    m_base = statistics.median(m for _, m in base) / 1024
    print(f"start-up to first answer: larkmoor {t_ours:.1f} ms, python http.server {t_base:.1f} ms, "
          f"ratio {t_ours / t_base:.2f}")
    print(f"idle resident memory:     larkmoor {m_ours:.1f} MiB, python http.server {m_base:.1f} MiB, "
          f"ratio {m_ours / m_base:.2f}")


if __name__ == "__main__":
    main()
