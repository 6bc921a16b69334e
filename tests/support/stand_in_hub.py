#!/usr/bin/env python3
"""A stand-in for the model hub and its file storage, on loopback, for tests and benchmarks.

It serves the two CLIP models of a model cache (--models: a folder holding
models--Qdrant--clip-ViT-B-32-vision and models--Qdrant--clip-ViT-B-32-text) the way the hub does:

  HEAD/GET {hub}/{repo}/resolve/main/model.onnx      302 to {storage}/blobs/{sha256}, with
                                                     X-Repo-Commit, X-Linked-Size, X-Linked-Etag
  HEAD/GET {hub}/{repo}/resolve/main/tokenizer.json  200, with Content-Length, ETag (git blob SHA-1)
  GET {storage}/blobs/{sha256}                       the file, with Range support

--pad-vision N makes the picture model N bytes larger with a field that model readers skip, so that
a download takes long enough to be interrupted. Its addresses go to --address-file as JSON
({"hub": ..., "storage": ...}) once it listens. Faults are switched on through POST {hub}/_control
with a JSON object (keys are "<repo>/<file>"):
  {"drop_at": {key: offset}}   close the connection once, when the storage reaches that offset
  {"stall_at": {key: offset}}  stop sending at that offset and hold the connection
  {"corrupt": [key]}           serve the file with one byte changed (the headers stay true)
  {"rate": bytes_per_second}   slow every body down (0: full speed)
  {"status": {key: code}}      answer the hub's resolve request with that status
  {"redirect": {key: url}}     send the download (GET) of a large file to that address instead
  {"reset": true}              all faults off
GET {hub}/_stats answers {"sent": {key: bytes}, "starts": {key: [range starts]}, "heads": n,
"foreign": n}. A third server listens on every interface at the port "foreign_port" of the
address file and only counts the requests it gets ("foreign"), as a host that must never be asked.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REPOS = {
    "Qdrant/clip-ViT-B-32-vision": ("models--Qdrant--clip-ViT-B-32-vision", ["model.onnx"]),
    "Qdrant/clip-ViT-B-32-text": ("models--Qdrant--clip-ViT-B-32-text", ["model.onnx", "tokenizer.json"]),
}
LARGE = {"model.onnx"}  # answered with a redirect to the storage, as large files are


class Served:
    def __init__(self, key, path, commit):
        self.key, self.path, self.commit = key, path, commit
        self.size = os.path.getsize(path)
        data_hash = hashlib.sha256()
        blob_hash = hashlib.sha1()
        blob_hash.update(b"blob %d\0" % self.size)
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                data_hash.update(chunk)
                blob_hash.update(chunk)
        self.sha256 = data_hash.hexdigest()
        self.git_sha1 = blob_hash.hexdigest()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.files = {}
        self.by_hash = {}
        self.release = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.drop_at, self.stall_at, self.corrupt, self.status, self.redirect = {}, {}, set(), {}, {}
            self.rate = 0
            self.sent, self.starts, self.heads, self.foreign = {}, {}, 0, 0
        self.release.set()
        self.release = threading.Event()


STATE = State()


def prepare(models, work, pad_vision):
    for repo, (slug, names) in REPOS.items():
        model_dir = os.path.join(models, slug)
        with open(os.path.join(model_dir, "refs", "main")) as f:
            commit = f.read().strip()
        snapshot = os.path.join(model_dir, "snapshots", commit)
        for name in names:
            key = f"{repo}/{name}"
            source = os.path.join(snapshot, name)
            path = source
            if pad_vision and repo.endswith("vision") and name == "model.onnx":
                path = os.path.join(work, "vision-model.onnx")
                with open(path, "wb") as out, open(source, "rb") as src:
                    shutil.copyfileobj(src, out)
                    padding = pad_field(pad_vision)
                    out.write(padding[0])
                    remaining = padding[1]
                    block = bytes(1 << 20)
                    while remaining > 0:
                        n = min(remaining, len(block))
                        out.write(block[:n])
                        remaining -= n
            served = Served(key, path, commit)
            STATE.files[key] = served
            STATE.by_hash[served.sha256] = served


def pad_field(size):
    """The head of a field numbered 1000 and how many zero bytes follow, `size` bytes in all."""
    def varint(n):
        out = bytearray()
        while True:
            byte = n & 0x7F
            n >>= 7
            out.append(byte | (0x80 if n else 0))
            if not n:
                return bytes(out)
    tag = varint((1000 << 3) | 2)
    for length_bytes in range(1, 10):
        body = size - len(tag) - length_bytes
        if len(varint(body)) == length_bytes:
            return tag + varint(body), body
    raise ValueError("cannot pad by %d bytes" % size)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "StandInHub"

    def log_message(self, *args):
        pass

    # ---- the hub ------------------------------------------------------------------------------
    def resolve(self, head):
        parts = self.path.split("?")[0].split("/resolve/main/")
        if len(parts) != 2:
            return self.send_error(404)
        key = parts[0].lstrip("/") + "/" + parts[1]
        served = STATE.files.get(key)
        if served is None:
            return self.send_error(404)
        with STATE.lock:
            STATE.heads += 1 if head else 0
            forced = STATE.status.get(key)
            elsewhere = None if head else STATE.redirect.get(key)
        if forced:
            self.send_response(forced)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = parts[1]
        if name in LARGE:
            self.send_response(302)
            self.send_header("Location", elsewhere or f"{self.server.storage_url}/blobs/{served.sha256}?signature=x")
            self.send_header("X-Repo-Commit", served.commit)
            self.send_header("X-Linked-Size", str(served.size))
            self.send_header("X-Linked-Etag", f'"{served.sha256}"')
            self.send_header("ETag", f'"{served.sha256}"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if head:
            self.send_response(200)
            self.send_header("X-Repo-Commit", served.commit)
            self.send_header("ETag", f'"{served.git_sha1}"')
            self.send_header("Content-Length", str(served.size))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            return
        self.body(served, {"X-Repo-Commit": served.commit, "ETag": f'"{served.git_sha1}"'})

    # ---- the storage --------------------------------------------------------------------------
    def body(self, served, extra_headers):
        start = 0
        requested = self.headers.get("Range")
        if requested:
            if not requested.startswith("bytes=") or not requested.endswith("-"):
                return self.send_error(416)
            start = int(requested[len("bytes="):-1])
            if start >= served.size:
                return self.send_error(416)
        with STATE.lock:
            STATE.starts.setdefault(served.key, []).append(start)
            drop = STATE.drop_at.pop(served.key, None)
            stall = STATE.stall_at.get(served.key)
            corrupt = served.key in STATE.corrupt
            rate = STATE.rate
            release = STATE.release
        self.send_response(206 if requested else 200)
        for name, value in extra_headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(served.size - start))
        self.send_header("Accept-Ranges", "bytes")
        if requested:
            self.send_header("Content-Range", f"bytes {start}-{served.size - 1}/{served.size}")
        self.end_headers()
        self.wfile.flush()
        stop = served.size
        if drop is not None and drop > start:
            stop = min(stop, drop)
        if stall is not None and stall >= start:
            stop = min(stop, stall)
        corrupt_at = served.size // 2
        with open(served.path, "rb") as f:
            f.seek(start)
            position = start
            plain = not corrupt and not rate and not isinstance(self.connection, ssl.SSLSocket)
            if plain and stop > position:
                sent = self.connection.sendfile(f, start, stop - start)
                self.count(served, sent)
                position += sent
            while position < stop:
                chunk = f.read(min(1 << 16, stop - position))
                if corrupt and position <= corrupt_at < position + len(chunk):
                    chunk = bytearray(chunk)
                    chunk[corrupt_at - position] ^= 0xFF
                    chunk = bytes(chunk)
                try:
                    self.wfile.write(chunk)
                except OSError:
                    return
                self.count(served, len(chunk))
                position += len(chunk)
                if rate:
                    time.sleep(len(chunk) / rate)
        if stall is not None and position == stall and stall < served.size:
            release.wait(600)
        self.close_connection = True

    def count(self, served, sent):
        with STATE.lock:
            STATE.sent[served.key] = STATE.sent.get(served.key, 0) + sent

    def storage(self, head):
        sha = self.path.split("?")[0].rsplit("/", 1)[-1]
        served = STATE.by_hash.get(sha)
        if served is None:
            return self.send_error(404)
        if head:
            self.send_response(200)
            self.send_header("Content-Length", str(served.size))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            return
        self.body(served, {})

    # ---- dispatch -----------------------------------------------------------------------------
    def foreign(self):
        with STATE.lock:
            STATE.foreign += 1
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        if self.server.is_foreign:
            return self.foreign()
        self.storage(True) if self.server.is_storage else self.resolve(True)

    def do_GET(self):
        if self.server.is_foreign:
            return self.foreign()
        if self.server.is_storage:
            return self.storage(False)
        if self.path == "/_stats":
            with STATE.lock:
                body = json.dumps({"sent": STATE.sent, "starts": STATE.starts, "heads": STATE.heads,
                                   "foreign": STATE.foreign}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.resolve(False)

    def do_POST(self):
        if self.server.is_storage or self.path != "/_control":
            return self.send_error(404)
        change = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if change.get("reset"):
            STATE.reset()
        with STATE.lock:
            STATE.drop_at.update(change.get("drop_at", {}))
            STATE.stall_at.update(change.get("stall_at", {}))
            STATE.corrupt.update(change.get("corrupt", []))
            STATE.status.update(change.get("status", {}))
            STATE.redirect.update(change.get("redirect", {}))
            if "rate" in change:
                STATE.rate = change["rate"]
        self.send_response(204)
        self.end_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


def serve(context, is_storage, address="127.0.0.1"):
    server = Server((address, 0), Handler)
    server.is_storage = is_storage
    server.is_foreign = False
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    scheme = "https" if context else "http"
    return server, f"{scheme}://127.0.0.1:{server.server_address[1]}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", required=True)
    parser.add_argument("--address-file", required=True)
    parser.add_argument("--pad-vision", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="stand-in-hub-")
    try:
        prepare(args.models, work, args.pad_vision)
        context = None
        if args.cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.cert, args.key)
        hub, hub_url = serve(context, False)
        storage, storage_url = serve(context, True)
        hub.storage_url = storage.storage_url = storage_url
        foreign, _ = serve(None, False, "0.0.0.0")
        foreign.is_foreign = True
        for server in (hub, storage, foreign):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        temporary = args.address_file + ".tmp"
        with open(temporary, "w") as f:
            json.dump({"hub": hub_url, "storage": storage_url, "foreign_port": foreign.server_address[1]}, f)
        os.replace(temporary, args.address_file)
        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        stop.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
