#!/usr/bin/python3
"""A fake model hub on loopback for the token check.

    fake_hub.py STATUS LOG_FILE

Listens on 127.0.0.1 (a free port, printed as "port N" on standard output),
answers GET /api/whoami-v2 with STATUS and a small JSON body, anything else
with 404, and appends {"path": ..., "authorization": ...} per request to
LOG_FILE. Runs until killed.
"""

import http.server
import json
import sys

STATUS = int(sys.argv[1])
LOG = sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "authorization": self.headers.get("Authorization")}) + "\n")
        status = STATUS if self.path == "/api/whoami-v2" else 404
        body = json.dumps({"name": "tester"} if status == 200 else {"error": "nope"}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(f"port {server.server_address[1]}", flush=True)
server.serve_forever()
