#!/usr/bin/python3
"""A loopback stand-in for a public speed-test service (legacy protocol).

Usage: fake_speedtest.py CONFIG_XML SERVER_ELEMENTS
Serves the captured configuration, a server list made of the captured
<server/> elements plus one pointing back here (placed at the client's own
position so it is the nearest), latency.txt, random*.jpg and upload.php.
Prints the port on the first line of standard output.
"""
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

config_xml = open(sys.argv[1], "rb").read()
elements = open(sys.argv[2], "rb").read().decode()
client = re.search(r'<client ip="[^"]*" lat="([^"]+)" lon="([^"]+)"', config_xml.decode())
lat, lon = client.group(1), client.group(2)
IMAGE = bytes(range(256)) * 2048  # 512 KiB per image


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, ctype="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        port = self.server.server_address[1]
        if path == "/speedtest-config.php":
            self.send(config_xml, "text/xml")
        elif path == "/speedtest-servers-static.php":
            local = ('<server url="http://127.0.0.1:%d/speedtest/upload.php" lat="%s" lon="%s" name="Loopback" '
                     'country="Here" cc="HH" sponsor="Tests" id="1" host="127.0.0.1:%d"/>' % (port, lat, lon, port))
            body = '<?xml version="1.0" encoding="UTF-8"?>\n<settings>\n<servers>\n%s\n%s\n</servers>\n</settings>\n' % (elements, local)
            self.send(body.encode(), "text/xml")
        elif path == "/speedtest/latency.txt":
            self.send(b"test=test\n")
        elif re.fullmatch(r"/speedtest/random\d+x\d+\.jpg", path):
            self.send(IMAGE, "image/jpeg")
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 65536))
            if not chunk:
                break
            remaining -= len(chunk)
        if self.path.split("?")[0] == "/speedtest/upload.php":
            self.send(b"size=%d" % length)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
