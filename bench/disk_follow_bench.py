#!/usr/bin/env python3
"""How long a file dropped into a followed library folder takes to become a row while the program
runs, against an explicit rescan request for the same kind of file in the same run.

The program runs headless with the generated test models in a temporary HOME, a folder is imported,
and then, ROUNDS times each: a new picture is written and the time until the library lists it is
taken (followed: the notification, the quiet time, the rescan), or a new picture is written and a
rescan is asked for at once (requested). With LIBRARY_SETTLE_SECONDS=0 the difference is what the
notification path adds; the default quiet time (2 s) is added on top in normal use.

usage: disk_follow_bench.py BUILD_DIR
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROUNDS = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The program's access token, which every client shows; set once the program's home is known.
TOKEN_FILE = None


def call(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    headers = {"Content-Type": "application/json"}
    if TOKEN_FILE and os.path.exists(TOKEN_FILE):
        with open(TOKEN_FILE) as f:
            headers["Authorization"] = "Bearer " + f.read().strip()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method, headers=headers)
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.loads(answer.read())


def listed(port, name):
    media = call(port, "GET", "/api/media?page=1&page_size=100")["data"]["list"]
    return any(m["original_filename"] == name for m in media)


def wait_listed(port, name, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if listed(port, name):
            return time.monotonic()
        time.sleep(0.005)
    sys.exit(f"{name} never appeared")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    work = tempfile.mkdtemp(prefix="follow-bench-")
    app = None
    try:
        home = os.path.join(work, "home")
        cache = os.path.join(home, ".larkmoor", "fastembed_cache")
        os.makedirs(cache)
        for slug in ("models--Qdrant--clip-ViT-B-32-vision", "models--Qdrant--clip-ViT-B-32-text"):
            os.symlink(os.path.join(build, "testdata", "fastembed_cache", slug), os.path.join(cache, slug))
        folder = os.path.join(work, "photos")
        os.makedirs(folder)
        source = os.path.join(work, "source.jpg")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48:d=1", "-frames:v", "1",
                        source], check=True)
        shutil.copy(source, os.path.join(folder, "seed.jpg"))
        port = free_port()
        global TOKEN_FILE
        TOKEN_FILE = os.path.join(home, ".larkmoor", "access_token")
        env = dict(os.environ, HOME=home, PORT=str(port), LIBRARY_SETTLE_SECONDS="0")
        app = subprocess.Popen([os.path.join(build, "larkmoor"), "--no-window"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                call(port, "GET", "/api/media/queue-status")
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the program did not start")
                time.sleep(0.1)
        call(port, "POST", "/api/media/import/folder", {"folder": folder})
        wait_listed(port, "seed.jpg")
        time.sleep(6)  # the folder is followed from the program's next look at its folder list

        followed, requested = [], []
        for i in range(ROUNDS):
            name = f"followed{i}.jpg"
            start = time.monotonic()
            shutil.copy(source, os.path.join(folder, name))
            followed.append(wait_listed(port, name) - start)
            name = f"requested{i}.jpg"
            start = time.monotonic()
            shutil.copy(source, os.path.join(folder, name))
            call(port, "POST", "/api/library/rescan", {})
            requested.append(wait_listed(port, name) - start)
        f, r = statistics.median(followed), statistics.median(requested)
        print(f"arrival to listed row, followed by notification: median {f * 1000:.0f} ms")
        print(f"arrival to listed row, rescan requested at once:  median {r * 1000:.0f} ms")
        print(f"followed / requested: {f / r:.2f}x (quiet time 0 s; the default adds 2 s)")
    finally:
        if app:
            app.terminate()
            app.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
