#!/usr/bin/env python3
"""Load test: 8 concurrent searchers and the library's polling against the headless program
while it imports and indexes a few hundred pictures and videos for a few minutes.

Reports failed requests (there must be none), search latency p50/p99 while indexing beside the
same searchers on an idle program measured first in the same run, open descriptors and resident
memory at the start and at the end. Runs on the generated test models.

usage: bench_load.py BUILD_DIR [MAX_SECONDS]
"""
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from bench_startup import free_port, rss_kib

SEARCHERS = 8
WORDS = ["red", "green", "blue", "yellow", "sky", "car", "dog", "beach", "night", "snow", "forest", "city"]


def rss_mib(pid):
    return rss_kib(pid) / 1024


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def make_library(root, pictures, videos):
    from PIL import Image

    os.makedirs(os.path.join(root, "pictures"), exist_ok=True)
    os.makedirs(os.path.join(root, "videos"), exist_ok=True)
    rng = random.Random(7)
    for i in range(pictures):
        colour = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
        img = Image.new("RGB", (1024, 768), colour)
        noise = Image.effect_noise((1024, 768), 40).convert("RGB")
        Image.blend(img, noise, 0.3).save(os.path.join(root, "pictures", f"p{i:04d}.jpg"), quality=85)
    base = os.path.join(root, "base")
    os.makedirs(base, exist_ok=True)
    for ext, codec in ((".mp4", ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]),
                       (".avi", ["-c:v", "mpeg4"])):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=s=320x240:d=8", *codec, os.path.join(base, "clip" + ext)], check=True)
    for i in range(videos):
        ext = ".avi" if i % 4 == 0 else ".mp4"  # a quarter needs a playback proxy
        os.link(os.path.join(base, "clip" + ext), os.path.join(root, "videos", f"v{i:03d}{ext}"))


class Client:
    """One kept-alive connection per thread; every answer that is not 200 counts as a failure."""

    token_file = None  # the program's access token, which every client shows

    def __init__(self, port):
        self.port = port
        self.conn = None
        self.reconnects = 0

    def headers(self):
        if not self.token_file or not os.path.exists(self.token_file):
            return {}
        with open(self.token_file) as f:
            return {"Authorization": "Bearer " + f.read().strip()}

    def get(self, path):
        fresh = self.conn is None
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            self.conn.request("GET", path, headers=self.headers())
            response = self.conn.getresponse()
            return response.status, response.read()
        except (http.client.HTTPException, OSError):
            self.conn = None
            if fresh:
                raise
        # The server may close a kept-alive connection between requests: one try on a new one,
        # counted, so that such closes stay visible.
        self.reconnects += 1
        return self.get(path)

    def post(self, path, payload):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("POST", path, json.dumps(payload), {"Content-Type": "application/json", **self.headers()})
        response = conn.getresponse()
        return response.status, json.loads(response.read())


class Load:
    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.search_ms = []
        self.poll_ms = []
        self.requests = 0
        self.failures = []
        self.reconnects = 0

    def record(self, kind, path, started, status):
        elapsed = (time.perf_counter() - started) * 1000
        with self.lock:
            self.requests += 1
            (self.search_ms if kind == "search" else self.poll_ms).append(elapsed)
            if status != 200:
                self.failures.append(f"{path}: {status}")

    def searcher(self, seed):
        rng = random.Random(seed)
        client = Client(self.port)
        while not self.stop.is_set():
            q = " ".join(rng.sample(WORDS, 2))
            path = "/api/search?" + urllib.parse.urlencode({"q": q, "top_k": 20})
            started = time.perf_counter()
            try:
                status, _ = client.get(path)
            except Exception as e:  # a failed request, whatever its shape
                status = repr(e)
            self.record("search", path, started, status)
        with self.lock:
            self.reconnects += client.reconnects

    def poller(self):
        client = Client(self.port)
        paths = ["/api/media?page=1&page_size=50", "/api/media/queue-status", "/api/media/import/active"]
        while not self.stop.is_set():
            for path in paths:
                started = time.perf_counter()
                try:
                    status, _ = client.get(path)
                except Exception as e:
                    status = repr(e)
                self.record("poll", path, started, status)
            time.sleep(0.5)
        with self.lock:
            self.reconnects += client.reconnects

    def run(self, until):
        threads = [threading.Thread(target=self.searcher, args=(i,)) for i in range(SEARCHERS)]
        threads.append(threading.Thread(target=self.poller))
        for t in threads:
            t.start()
        try:
            until()
        finally:
            self.stop.set()
            for t in threads:
                t.join()


def pct(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def queue_state(client):
    status, body = client.get("/api/media/queue-status")
    data = json.loads(body)["data"]
    return data


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    max_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
    binary = os.path.abspath(os.path.join(build, "larkmoor"))
    models = os.path.abspath(os.path.join(build, "testdata", "fastembed_cache"))
    if not os.path.isdir(models):
        print("load test: generated test models missing; run scripts/make_test_fixtures.sh first")
        return
    work = tempfile.mkdtemp(prefix="larkmoor-load-")
    proc = None
    try:
        home = os.path.join(work, "home")
        cache = os.path.join(home, ".larkmoor", "fastembed_cache")
        os.makedirs(cache)
        for slug in ("models--Qdrant--clip-ViT-B-32-vision", "models--Qdrant--clip-ViT-B-32-text"):
            os.symlink(os.path.join(models, slug), os.path.join(cache, slug))
        library = os.path.join(work, "library")
        make_library(library, pictures=400, videos=80)
        os.makedirs(os.path.join(library, "warm-up"))
        for i in range(40):
            os.link(os.path.join(library, "pictures", f"p{i:04d}.jpg"), os.path.join(library, "warm-up", f"w{i}.jpg"))

        port = free_port()
        env = dict(os.environ, HOME=home, PORT=str(port))
        Client.token_file = os.path.join(home, ".larkmoor", "access_token")
        proc = subprocess.Popen([binary, "--no-window"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        client = Client(port)
        deadline = time.time() + 60
        while True:
            try:
                client.get("/api/settings")
                break
            except OSError:
                if proc.poll() is not None or time.time() > deadline:
                    raise RuntimeError("the program did not start")
                time.sleep(0.05)

        # A small index first, then the idle baseline with the same searchers.
        client.post("/api/media/import/folder", {"folder": os.path.join(library, "warm-up")})
        while True:
            time.sleep(0.2)
            state = queue_state(client)
            if state["pending_count"] == 0 and state["current_media_id"] == 0:
                break
        fd_start, rss_start = descriptors(proc.pid), rss_mib(proc.pid)
        idle = Load(port)
        idle.run(lambda: time.sleep(15))

        # The real thing: the library indexed while the searchers and the poller keep going.
        busy = Load(port)
        started = time.time()
        indexed_at = [None]

        def until_indexed():
            client.post("/api/media/import/folder", {"folder": os.path.join(library, "pictures")})
            imported_videos = False
            while time.time() - started < max_seconds:
                time.sleep(1)
                status, body = client.get("/api/media/import/active")
                active = json.loads(body)["data"]["job"]
                if active is None and not imported_videos:
                    client.post("/api/media/import/folder", {"folder": os.path.join(library, "videos")})
                    imported_videos = True
                    continue
                state = queue_state(client)
                if imported_videos and active is None and state["pending_count"] == 0 and state["current_media_id"] == 0:
                    indexed_at[0] = time.time() - started
                    return

        busy.run(until_indexed)
        fd_end, rss_end = descriptors(proc.pid), rss_mib(proc.pid)
        _, body = client.get("/api/settings")
        settings = json.loads(body)["data"]
        _, body = client.get("/api/media/queue-status")
        errors = json.loads(body)["data"]["error_count"]

        duration = time.time() - started
        p50_idle, p99_idle = pct(idle.search_ms, 50), pct(idle.search_ms, 99)
        p50, p99 = pct(busy.search_ms, 50), pct(busy.search_ms, 99)
        print(f"load: {SEARCHERS} searchers + library polling for {duration:.0f} s while indexing "
              f"{settings['media_count']} media ({errors} failed to index; "
              f"{'finished' if indexed_at[0] else 'not finished'} after {indexed_at[0] or duration:.0f} s)")
        print(f"  requests: {busy.requests + idle.requests}, failed: {len(busy.failures) + len(idle.failures)} "
              f"(kept-alive connections the server closed between requests: {busy.reconnects + idle.reconnects})")
        for failure in (idle.failures + busy.failures)[:10]:
            print(f"    {failure}")
        print(f"  search latency idle (baseline): p50 {p50_idle:.1f} ms, p99 {p99_idle:.1f} ms "
              f"({len(idle.search_ms)} searches)")
        print(f"  search latency while indexing: p50 {p50:.1f} ms, p99 {p99:.1f} ms ({len(busy.search_ms)} searches); "
              f"ratio to idle p50 {p50 / p50_idle:.2f}, p99 {p99 / p99_idle:.2f}")
        print(f"  polling latency while indexing: p50 {pct(busy.poll_ms, 50):.1f} ms, p99 {pct(busy.poll_ms, 99):.1f} ms")
        print(f"  open descriptors: start {fd_start}, end {fd_end} (ratio {fd_end / fd_start:.2f})")
        print(f"  resident memory: start {rss_start:.1f} MiB, end {rss_end:.1f} MiB (ratio {rss_end / rss_start:.2f})")
    finally:
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
