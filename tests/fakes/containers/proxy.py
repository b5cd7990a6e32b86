#!/usr/bin/env python3
"""An HTTP relay for the container engine tests.

Sits between a client and an upstream HTTP server on a Unix socket and passes
every request on, streaming answers as they arrive. It can

  --record FILE   append one JSON line per request: {"method", "path", "body"}
                  (what the agent asked the engine for);
  stall blobs     after GET /__proxy/stall?count=N&after=BYTES, the next N
                  registry blob downloads longer than BYTES send BYTES of
                  their body and then nothing more until the client gives up
                  (a stalled pull).

It listens on a Unix socket (--listen unix:PATH) or on 127.0.0.1 with a port
from the OS (--listen tcp) or a given one (--listen tcp:PORT, for an address
fixed into a test build), writes "ready <port or path>" to --ready when it
accepts connections, and fails any request it cannot relay with 502.
"""

import argparse
import http.client
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "te", "trailer", "upgrade"}


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=None)
        self.unix_path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.unix_path)
        self.sock = s


class State:
    def __init__(self, upstream, record):
        self.upstream = upstream
        self.record = record
        self.lock = threading.Lock()
        self.stall_count = 0
        self.stall_after = 0
        self.stopping = threading.Event()

    def take_stall(self, length):
        with self.lock:
            if self.stall_count > 0 and length > self.stall_after:
                self.stall_count -= 1
                return self.stall_after
            return None


def read_body(handler):
    if "chunked" in handler.headers.get("Transfer-Encoding", "").lower():
        out = bytearray()
        while True:
            line = handler.rfile.readline()
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return bytes(out)
            out += handler.rfile.read(size)
            handler.rfile.readline()
    n = int(handler.headers.get("Content-Length", "0") or "0")
    return handler.rfile.read(n) if n > 0 else b""


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def address_string(self):
            return "client"

        def relay(self):
            if self.path.startswith("/__proxy/stall"):
                q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
                with state.lock:
                    state.stall_count = int(q.get("count", ["1"])[0])
                    state.stall_after = int(q.get("after", ["0"])[0])
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = read_body(self)
            if state.record:
                try:
                    text = body.decode("utf-8")
                except UnicodeDecodeError:
                    text = None
                with state.lock, open(state.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path, "body": text}) + "\n")
            # Repeated headers (Accept) must all reach the upstream.
            headers = [(k, v) for k, v in self.headers.items() if k.lower() not in HOP and k.lower() != "content-length"]
            conn = UnixConnection(state.upstream)
            try:
                conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
                for k, v in headers:
                    conn.putheader(k, v)
                if body or self.command in ("POST", "PUT", "PATCH"):
                    conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body if body else None)
                resp = conn.getresponse()
            except OSError as e:
                msg = f"proxy: upstream failed: {e}".encode()
                self.send_response(502)
                self.send_header("Content-Length", str(len(msg)))
                self.end_headers()
                self.wfile.write(msg)
                return
            stall = None
            if self.command == "GET" and "/blobs/sha256:" in self.path and resp.status == 200:
                stall = state.take_stall(int(resp.getheader("Content-Length") or "0"))
            self.send_response_only(resp.status, resp.reason)
            for k, v in resp.getheaders():
                if k.lower() in HOP:
                    continue
                self.send_header(k, v)
            no_body = self.command == "HEAD" or resp.status in (204, 304) or 100 <= resp.status < 200
            chunked = not no_body and resp.getheader("Content-Length") is None
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if no_body:
                resp.read()
                conn.close()
                return
            sent = 0
            while True:
                if stall is not None and sent >= stall:
                    self.wfile.flush()
                    # Hold the connection, sending nothing, until the client leaves.
                    self.connection.settimeout(0.2)
                    while not state.stopping.is_set():
                        try:
                            if self.connection.recv(1) == b"":
                                break
                        except socket.timeout:
                            continue
                        except OSError:
                            break
                    self.close_connection = True
                    conn.close()
                    return
                want = 65536 if stall is None else max(1, min(65536, stall - sent))
                data = resp.read1(want)
                if not data:
                    break
                sent += len(data)
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                else:
                    self.wfile.write(data)
                self.wfile.flush()
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            conn.close()

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = relay

    return Handler


class TCPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True, help="tcp, tcp:PORT or unix:PATH")
    p.add_argument("--upstream", required=True, help="unix:PATH")
    p.add_argument("--record")
    p.add_argument("--ready", required=True)
    a = p.parse_args()
    if not a.upstream.startswith("unix:"):
        sys.exit("proxy: --upstream must be unix:PATH")
    state = State(a.upstream[5:], a.record)
    handler = make_handler(state)
    if a.listen == "tcp" or a.listen.startswith("tcp:"):
        port = int(a.listen[4:]) if a.listen.startswith("tcp:") else 0
        server = TCPServer(("127.0.0.1", port), handler)
        where = str(server.server_address[1])
    elif a.listen.startswith("unix:"):
        path = a.listen[5:]
        if os.path.exists(path):
            os.unlink(path)
        server = UnixServer(path, handler)
        where = path
    else:
        sys.exit("proxy: --listen must be tcp, tcp:PORT or unix:PATH")
    tmp = a.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"ready {where}\n")
    os.rename(tmp, a.ready)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        state.stopping.set()


if __name__ == "__main__":
    main()
