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

  --as-docker V,MAX,MIN
                  answer as Docker Engine V whose API spans MIN..MAX, in
                  front of Podman's Docker-compatible service: /_ping and
                  /version are Docker's (no Libpod headers), a request for an
                  API version outside MIN..MAX gets Docker's 400 answer, as
                  its version middleware (moby api/server/middleware/version.go)
                  words it, and every other request is relayed.

It listens on a Unix socket (--listen unix:PATH) or on 127.0.0.1 with a port
from the OS (--listen tcp) or a given one (--listen tcp:PORT, for an address
fixed into a test build), writes "ready <port or path>" to --ready when it
accepts connections, and fails any request it cannot relay with 502.
"""

import argparse
import http.client
import re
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


VERSIONED = re.compile(r"^/v([0-9]+)\.([0-9]+)(/.*)$")


def parse_api(text):
    major, minor = text.split(".")
    return int(major), int(minor)


class State:
    def __init__(self, upstream, record, docker=None):
        self.upstream = upstream
        self.record = record
        # (engine version, max API, min API) of the Docker stand-in, or None.
        self.docker = docker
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

        def answer(self, status, payload, content_type="application/json"):
            data = payload.encode() if isinstance(payload, str) else payload
            self.send_response_only(status)
            for k, v in self.docker_headers():
                self.send_header(k, v)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        def docker_headers(self):
            version, api_max, _ = state.docker
            return [("Api-Version", api_max), ("Docker-Experimental", "false"), ("Ostype", "linux"),
                    ("Server", f"Docker/{version} (linux)")]

        # Docker's own answers; True when the request was answered here.
        def as_docker(self):
            version, api_max, api_min = state.docker
            path = self.path.split("?", 1)[0]
            m = VERSIONED.match(path)
            if m:
                asked = (int(m.group(1)), int(m.group(2)))
                text = f"{m.group(1)}.{m.group(2)}"
                if asked < parse_api(api_min):
                    self.answer(400, json.dumps({"message": f"client version {text} is too old. Minimum supported API "
                                                            f"version is {api_min}, please upgrade your client to a "
                                                            f"newer version"}) + "\n")
                    return True
                if asked > parse_api(api_max):
                    self.answer(400, json.dumps({"message": f"client version {text} is too new. Maximum supported API "
                                                            f"version is {api_max}"}) + "\n")
                    return True
                path = m.group(3)
            if path == "/_ping":
                self.answer(200, "OK", "text/plain; charset=utf-8")
                return True
            if path == "/version":
                self.answer(200, json.dumps({
                    "Platform": {"Name": "Docker Engine - Community"},
                    "Version": version, "ApiVersion": api_max, "MinAPIVersion": api_min,
                    "Os": "linux", "Arch": "amd64", "KernelVersion": os.uname().release,
                }) + "\n")
                return True
            return False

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
            if state.docker and self.as_docker():
                return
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
                if state.docker and (k.lower().startswith("libpod-") or k.lower() in ("api-version", "server")):
                    continue
                self.send_header(k, v)
            if state.docker:
                for k, v in self.docker_headers():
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
    p.add_argument("--as-docker", help="ENGINE_VERSION,MAX_API,MIN_API")
    p.add_argument("--ready", required=True)
    a = p.parse_args()
    if not a.upstream.startswith("unix:"):
        sys.exit("proxy: --upstream must be unix:PATH")
    docker = None
    if a.as_docker:
        docker = tuple(a.as_docker.split(","))
        if len(docker) != 3:
            sys.exit("proxy: --as-docker wants ENGINE_VERSION,MAX_API,MIN_API")
    state = State(a.upstream[5:], a.record, docker)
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
