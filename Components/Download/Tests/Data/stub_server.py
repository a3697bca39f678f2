#!/usr/bin/env python3
# stub_server.py - a loopback HTTP/HTTPS server and proxy for the fetching tests.
#
# Usage: stub_server.py MODE LOGFILE [options]
#   MODE http | https | proxy
#   --cert FILE --key FILE       server certificate and key (https)
#   --client-ca FILE             require a client certificate issued by this CA (https)
#   --files DIR                  folder served under /files/
#   --proxy-auth basic|ntlm      proxy authentication (proxy)
#   --proxy-user USER:PASS       expected Basic credentials (proxy)
# Prints the port on the first line of standard output. Every request is appended to LOGFILE as
# one JSON line: method, target, headers.

import base64
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

args = sys.argv[1:]
MODE = args[0]
LOGFILE = args[1]
options = {}
i = 2
while i < len(args):
    options[args[i]] = args[i + 1]
    i += 2

log_lock = threading.Lock()

# A canned NTLM type-2 challenge (no target info); the client's answer is only recorded.
NTLM_CHALLENGE = base64.b64encode(
    b"NTLMSSP\x00\x02\x00\x00\x00" + b"\x00\x00\x00\x00\x38\x00\x00\x00" +
    b"\x05\x82\x89\xa2" + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\x00" * 8 +
    b"\x00\x00\x00\x00\x38\x00\x00\x00").decode()


def body_of(size):
    pattern = bytes(range(256))
    return (pattern * (size // 256 + 1))[:size]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self):
        entry = {"method": self.command, "target": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        with log_lock:
            with open(LOGFILE, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send_plain(self, code, body=b"", headers=None, head=False):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def do_HEAD(self):
        self.handle_any(head=True)

    def do_GET(self):
        self.handle_any(head=False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        self.record()
        self.send_plain(200, b"posted:" + data)

    def handle_any(self, head):
        self.record()
        if MODE == "proxy":
            return self.proxy(head)
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = path.strip("/").split("/")
        if parts[0] == "file":
            size = int(query.get("size", "1000"))
            headers = {"Last-Modified": "Wed, 21 Oct 2015 07:28:00 GMT"}
            self.send_plain(200, body_of(size), headers, head)
        elif parts[0] == "nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            if not head:
                self.wfile.write(body_of(int(query.get("size", "1000"))))
            self.close_connection = True
        elif parts[0] == "slow":
            # Headers, a few bytes, then a stall longer than any low-speed window of the tests.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            if head:
                return
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(float(query.get("stall", "30")))
        elif parts[0] == "close":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            if head:
                return
            self.wfile.write(b"y" * 1000)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif parts[0] == "redirect":
            n = int(parts[1])
            if n == 0:
                self.send_plain(200, b"arrived", None, head)
            else:
                self.send_plain(302, b"", {"Location": "/redirect/%d" % (n - 1)}, head)
        elif parts[0] == "goto":
            self.send_plain(302, b"", {"Location": query["url"]}, head)
        elif parts[0] == "auth":
            expected = "Basic " + base64.b64encode(query.get("user", "u:p").encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.send_plain(200, b"welcome", None, head)
            else:
                self.send_plain(401, b"", {"WWW-Authenticate": 'Basic realm="stub"'}, head)
        elif parts[0] == "files":
            name = os.path.join(options["--files"], os.path.basename(path))
            if os.path.isfile(name):
                with open(name, "rb") as f:
                    self.send_plain(200, f.read(), None, head)
            else:
                self.send_plain(404, b"", None, head)
        elif parts[0] == "headers":
            self.send_plain(200, json.dumps(dict(self.headers.items())).encode(), None, head)
        else:
            self.send_plain(404, b"not here", None, head)

    def proxy(self, head):
        if not self.path.startswith("http://"):
            return self.send_plain(400, b"not absolute-form")
        kind = options.get("--proxy-auth", "basic")
        given = self.headers.get("Proxy-Authorization", "")
        if kind == "basic":
            expected = "Basic " + base64.b64encode(options["--proxy-user"].encode()).decode()
            if given != expected:
                return self.send_plain(407, b"", {"Proxy-Authenticate": 'Basic realm="proxy"'})
        else:
            if not given.startswith("NTLM "):
                return self.send_plain(407, b"", {"Proxy-Authenticate": "NTLM"})
            message = base64.b64decode(given[5:])
            if message[8] == 1:
                return self.send_plain(407, b"", {"Proxy-Authenticate": "NTLM " + NTLM_CHALLENGE})
            if message[8] != 3:
                return self.send_plain(400, b"bad NTLM message")
        self.send_plain(200, ("proxied " + self.path).encode(), None, head)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if MODE == "https":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options["--cert"], options["--key"])
    if "--client-ca" in options:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(options["--client-ca"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
