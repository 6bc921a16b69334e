#!/usr/bin/env python3
"""Model download throughput against curl, from the stand-in hub on loopback, in the same run.

The picture model is padded to about the real model's size (351 MB). Ours: larkmoor-tool
download-models into a fresh HOME, timed from its first progress line to the log line that says
the last file was checked and kept, so that the figure covers fetching and hash checking of all
three files but not the start of the process nor the loading of the models afterwards. The baseline: curl fetching the picture model's file
(following the redirect) into a file on the same disk. Best of three rounds each.

usage: model_download_bench.py BUILD_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROUNDS = 3
PADDING = 350_000_000


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    models = os.path.join(build, "testdata", "fastembed_cache")
    tool = os.path.join(build, "larkmoor-tool")
    work = tempfile.mkdtemp(prefix="download-bench-")
    hub = None
    try:
        address = os.path.join(work, "address.json")
        hub = subprocess.Popen([sys.executable, os.path.join(repo, "tests", "support", "stand_in_hub.py"),
                                "--models", models, "--address-file", address, "--pad-vision", str(PADDING)])
        while not os.path.exists(address):
            if hub.poll() is not None:
                sys.exit("the stand-in hub did not start")
            time.sleep(0.05)
        endpoint = json.load(open(address))["hub"]
        url = endpoint + "/Qdrant/clip-ViT-B-32-vision/resolve/main/model.onnx"

        curl_best = None
        for _ in range(ROUNDS):
            target = os.path.join(work, "curl.onnx")
            start = time.monotonic()
            subprocess.run(["curl", "-sS", "-L", "-o", target, url], check=True)
            elapsed = time.monotonic() - start
            curl_bytes = os.path.getsize(target)
            os.remove(target)
            curl_best = elapsed if curl_best is None else min(curl_best, elapsed)

        ours_best, ours_bytes = None, 0
        for _ in range(ROUNDS):
            home = os.path.join(work, "home")
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            env = dict(os.environ, HOME=home, HF_ENDPOINT=endpoint)
            process = subprocess.Popen([tool, "download-models"], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            first = last = None
            for line in process.stderr:
                if "downloading the models:" in line:
                    first = first or time.monotonic()
                elif "Downloaded tokenizer.json" in line:
                    last = time.monotonic()
            result = json.loads(process.stdout.read())
            process.wait()
            if process.returncode != 0 or result["state"] != "done" or last is None:
                sys.exit(f"the download failed: {result}")
            ours_bytes = result["bytes_total"]
            elapsed = last - first
            ours_best = elapsed if ours_best is None else min(ours_best, elapsed)

        curl_rate = curl_bytes / curl_best
        ours_rate = ours_bytes / ours_best
        print(f"curl:     {curl_bytes / 1e6:.0f} MB in {curl_best:.2f} s = {curl_rate / 1e6:.0f} MB/s")
        print(f"larkmoor: {ours_bytes / 1e6:.0f} MB in {ours_best:.2f} s = {ours_rate / 1e6:.0f} MB/s "
              "(SHA-256 check included)")
        print(f"throughput ratio larkmoor/curl: {ours_rate / curl_rate:.2f}x (target >= 0.9x)")
    finally:
        if hub:
            hub.terminate()
            hub.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
