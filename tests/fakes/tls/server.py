#!/usr/bin/python3
"""A scriptable HTTP(S) test server on loopback that records what it receives.

Used directly by tests (routes file) and as the base of other fakes (import
`Server`, `Reply`, `tls_context`).

Command line:
  server.py --routes ROUTES.json --record RECORD.json [--cert CHAIN.pem --key KEY.pem]
            [--tls12-only] [--port N] [--unix PATH]

Without --cert the server speaks plain HTTP. When listening it prints one line
"READY <port>" (or "READY unix") on standard output. It runs until SIGTERM/SIGINT.

ROUTES.json is a list of rules, matched in order against method and path (the
path without the query unless the rule's path has a '?'); a rule with "times": N
is used for N requests and then skipped. Rule members:
  method, path          what to match ("*" matches any method)
  status                HTTP status (200)
  body | json           the answer body (text, or a value encoded as JSON)
  headers               extra answer headers {name: value}
  delay_ms              wait before answering
  behaviour             "close_no_answer": close the connection without answering
                        "close_mid_body": announce the full length, send half, close
                        "hang": never answer (the connection stays open)
                        "close_after": answer with "Connection: close" and close
                        "endless": announce a body of 1 TiB and send it until the
                                   client goes away
Unmatched requests get 404 with a JSON error body.

RECORD.json is rewritten after every request and every handshake:
  {"connections": N, "handshakes": N, "requests": [{"method", "path", "headers": [[name, value], ...],
   "body", "connection"}]}
"""

import argparse
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def tls_context(cert, key, tls12_only=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if tls12_only:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


class Reply:
    def __init__(self, status=200, body=b"", headers=None, behaviour=None, delay_ms=0):
        self.status = status
        self.body = body if isinstance(body, bytes) else str(body).encode()
        self.headers = headers or {}
        self.behaviour = behaviour
        self.delay_ms = delay_ms

    @staticmethod
    def json(value, status=200, **kw):
        return Reply(status, json.dumps(value).encode(), {"Content-Type": "application/json"}, **kw)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        srv = self.server
        with srv.lock:
            srv.connections += 1
            self.conn_no = srv.connections
        self.tls_ok = True
        if not srv.unix_path:
            # Head and body go out in separate writes: without this, Nagle plus the
            # client's delayed ACK add 40 ms to every answer.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if srv.ctx is not None:
            self.request.settimeout(10)
            try:
                self.request = srv.ctx.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.tls_ok = False
                srv.note_handshake_failure(str(e))
            else:
                self.request.settimeout(None)
                srv.note_handshake()
        super().setup()

    def handle(self):
        if self.tls_ok:
            try:
                super().handle()
            except (ConnectionError, ssl.SSLError, OSError):
                pass

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        req = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "connection": self.conn_no,
        }
        self.server.record_request(req)
        reply = self.server.respond(req)
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        if reply.behaviour == "close_no_answer":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if reply.behaviour == "endless":
            self.send_response(reply.status)
            self.send_header("Content-Length", str(1 << 40))
            self.end_headers()
            chunk = b" " * 65536
            try:
                while not self.server.stopping.is_set():
                    self.wfile.write(chunk)
            except (ConnectionError, ssl.SSLError, OSError):
                pass
            self.close_connection = True
            return
        if reply.behaviour == "hang":
            self.server.stopping.wait()
            self.close_connection = True
            return
        self.send_response(reply.status)
        for k, v in reply.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply.body)))
        if reply.behaviour == "close_after":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if reply.behaviour == "close_mid_body":
            self.wfile.write(reply.body[: len(reply.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(reply.body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class Server(ThreadingHTTPServer):
    """Threaded server; subclasses override respond(req) -> Reply."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, ctx=None, record_path=None, unix_path=None):
        self.ctx = ctx
        self.record_path = record_path
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.connections = 0
        self.handshakes = 0
        self.handshake_failures = []
        self.requests = []
        self.unix_path = unix_path
        if unix_path:
            self.address_family = socket.AF_UNIX
        super().__init__(addr if not unix_path else unix_path, _Handler)

    def server_bind(self):
        if self.unix_path:
            if os.path.exists(self.unix_path):
                os.unlink(self.unix_path)
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = "localhost", 0
        else:
            super().server_bind()

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.unix_path:
            addr = ("unix", 0)
        return sock, addr

    def note_handshake(self):
        with self.lock:
            self.handshakes += 1
            self._save()

    def note_handshake_failure(self, text):
        with self.lock:
            self.handshake_failures.append(text)
            self._save()

    def record_request(self, req):
        with self.lock:
            self.requests.append(req)
            self._save()

    def _save(self):
        if not self.record_path:
            return
        tmp = self.record_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"connections": self.connections, "handshakes": self.handshakes,
                       "handshake_failures": self.handshake_failures, "requests": self.requests}, f, indent=1)
        os.replace(tmp, self.record_path)

    def respond(self, req):
        return Reply.json({"error": "not found"}, 404)


class RouteServer(Server):
    def __init__(self, routes, *a, **kw):
        self.routes = [dict(r, used=0) for r in routes]
        super().__init__(*a, **kw)

    def respond(self, req):
        path_only = req["path"].split("?", 1)[0]
        with self.lock:
            for r in self.routes:
                if r.get("method", "*") not in ("*", req["method"]):
                    continue
                want = r.get("path", "*")
                if want != "*" and want != (req["path"] if "?" in want else path_only):
                    continue
                if "times" in r and r["used"] >= r["times"]:
                    continue
                r["used"] += 1
                break
            else:
                return Reply.json({"error": "no route"}, 404)
        body = json.dumps(r["json"]).encode() if "json" in r else r.get("body", "").encode()
        headers = dict(r.get("headers", {}))
        if "json" in r:
            headers.setdefault("Content-Type", "application/json")
        return Reply(r.get("status", 200), body, headers, r.get("behaviour"), r.get("delay_ms", 0))


def watch_parent():
    """Ends this process when the one that started it is gone: a test that
    crashed never stops its servers, and a server left behind holds the test
    runner's output pipe open for ever."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(3)

    threading.Thread(target=watch, daemon=True).start()


def serve(server, ready_text):
    def stop(*_):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    watch_parent()
    server._save()
    print(ready_text, flush=True)
    server.serve_forever(poll_interval=0.05)
    server.server_close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--record")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls12-only", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--unix")
    a = ap.parse_args()
    with open(a.routes) as f:
        routes = json.load(f)
    ctx = tls_context(a.cert, a.key, a.tls12_only) if a.cert else None
    srv = RouteServer(routes, ("127.0.0.1", a.port), ctx, a.record, a.unix)
    serve(srv, "READY unix" if a.unix else f"READY {srv.server_address[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
