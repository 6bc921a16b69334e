#!/usr/bin/env python3
"""Full-size views of an 8K HEIC photo through the built program: the first view converts it to a
JPEG and keeps it, every later one is answered from that file. Reports the first view's time
against the median of the later ones (a ratio, both from this run) and the program's resident
memory after start, after the first view and after all of them.

The program runs headless in a temporary HOME without models; the photo is registered as an
indexed media row directly in its database, as an earlier import would have left it.

usage: converted_picture_bench.py BUILD_DIR [HEIC]   (without HEIC, one 7680 x 4320 is made with
ffmpeg and heif-enc, which takes a while)
"""
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from disk_follow_bench import free_port

VIEWS = 100


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(f.read().split("VmRSS:")[1].split()[0]) / 1024


def make_heic(folder):
    png = os.path.join(folder, "8k.png")
    heic = os.path.join(folder, "8k.heic")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=7680x4320", "-frames:v", "1", png],
                   check=True)
    subprocess.run(["heif-enc", "-q", "80", "-o", heic, png], check=True, stdout=subprocess.DEVNULL)
    return heic


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    work = tempfile.mkdtemp(prefix="converted-bench-")
    app = None
    try:
        photo = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else make_heic(work)
        home = os.path.join(work, "home")
        os.makedirs(home)
        port = free_port()
        app = subprocess.Popen([os.path.join(build, "larkmoor"), "--no-window"],
                               env=dict(os.environ, HOME=home, PORT=str(port)),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = os.path.join(home, ".larkmoor")
        token_file = os.path.join(data, "access_token")

        def get(path):
            headers = {}
            if os.path.exists(token_file):
                with open(token_file) as f:
                    headers["Authorization"] = "Bearer " + f.read().strip()
            request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers)
            with urllib.request.urlopen(request, timeout=120) as answer:
                return answer.read()

        deadline = time.monotonic() + 60
        while True:
            try:
                get("/api/media/queue-status")
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("the program did not start")
                time.sleep(0.1)
        with sqlite3.connect(os.path.join(data, "data.db")) as db:
            db.execute("INSERT INTO media_files (filename, original_filename, file_type, file_path, source_path, "
                       "file_size, status, created_at, updated_at) VALUES (?, ?, 'image', ?, ?, ?, 'indexed', "
                       "'2024-01-01 00:00:00', '2024-01-01 00:00:00')",
                       ("8k.heic", "8k.heic", photo, photo, os.path.getsize(photo)))
            media_id = db.execute("SELECT id FROM media_files WHERE file_path = ?", (photo,)).fetchone()[0]
        url = f"/api/files/media/{media_id}"

        started = rss_mb(app.pid)
        start = time.monotonic()
        size = len(get(url))
        first = time.monotonic() - start
        after_first = rss_mb(app.pid)
        later = []
        for _ in range(VIEWS - 1):
            start = time.monotonic()
            get(url)
            later.append(time.monotonic() - start)
        after_all = rss_mb(app.pid)
        median = statistics.median(later)
        print(f"photo: {os.path.getsize(photo) / 1e6:.1f} MB HEIC, answer {size / 1e6:.1f} MB JPEG")
        print(f"first view (converts): {first * 1000:.0f} ms; later views: median {median * 1000:.1f} ms; "
              f"first / later: {first / median:.0f}x")
        print(f"resident memory: {started:.0f} MB after start, {after_first:.0f} MB after the first view, "
              f"{after_all:.0f} MB after {VIEWS} views")
    finally:
        stop(app, work)


def stop(app, work):
    """Ends the program (it has no work to finish) and removes everything the run made."""
    if app is not None and app.poll() is None:
        app.terminate()
        app.wait(timeout=30)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
