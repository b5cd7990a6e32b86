#!/usr/bin/python3
"""A recording error-tracker endpoint for tests, on loopback.

Accepts envelope POSTs on /api/<project>/envelope/, records every request as one
JSON line (path, headers, base64 body) in the record file, and answers like the
hosted service: 200 with {"id": ...}, or the status the test asked for.

  envelope_server.py --record FILE [--port N] [--status 200] [--retry-after S] [--hang]

Prints "PORT <n>" on standard output once it listens. --hang accepts
connections and never answers (an endpoint that has gone quiet). The server
exits when its standard input closes, so it never outlives the test.
"""

import argparse
import base64
import json
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENVELOPE_PATH = re.compile(r"^(/[^?]*)?/api/(\d+)/envelope/(\?.*)?$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--status", type=int, default=200)
    ap.add_argument("--retry-after", type=int, default=None)
    ap.add_argument("--hang", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    lock = threading.Lock()
    record = open(args.record, "a", encoding="utf-8")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # quiet
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length) if length > 0 else b""
            entry = {
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body_b64": base64.b64encode(body).decode("ascii"),
                "time": time.time(),
            }
            with lock:
                record.write(json.dumps(entry) + "\n")
                record.flush()
            if not ENVELOPE_PATH.match(self.path):
                return self.answer(404, {"detail": "not found"})
            if "x-sentry-auth" not in entry["headers"]:
                return self.answer(401, {"detail": "missing authorization"})
            first = body.split(b"\n", 1)[0]
            try:
                event_id = json.loads(first or b"{}").get("event_id", "")
            except ValueError:
                return self.answer(400, {"detail": "invalid envelope header"})
            extra = {}
            if args.retry_after is not None:
                extra["Retry-After"] = str(args.retry_after)
            self.answer(args.status, {"id": event_id}, extra)

        def answer(self, status, obj, extra=None):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

    if args.hang:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", args.port))
        sock.listen(64)
        port = sock.getsockname()[1]
        held = []

        def accept_forever():
            while True:
                try:
                    conn, _ = sock.accept()
                except OSError:
                    return
                held.append(conn)  # never read, never answered

        threading.Thread(target=accept_forever, daemon=True).start()
    else:
        ThreadingHTTPServer.allow_reuse_address = True
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
        server.daemon_threads = True
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()

    print(f"PORT {port}", flush=True)
    # Runs until the test closes our standard input.
    sys.stdin.read()


if __name__ == "__main__":
    main()
