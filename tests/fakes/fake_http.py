#!/usr/bin/env python3
"""A scripted HTTP server on 127.0.0.1 for the network tests.

Usage: fake_http.py ROUTES_FILE LOG_FILE
Prints "PORT <n>" once it listens. ROUTES_FILE (JSON, read again for every
request, so a test may rewrite it) maps "METHOD /path" or "/path" (without
query; the first form wins) to an answer:
  {"status": 200, "reason": "OK", "body": "text", "headers": {"Name": "v"},
   "delay": seconds to wait before answering}
Unknown paths answer 404. Every request is appended to LOG_FILE as one JSON
line: method, path (with query), headers (list of [name, value] in order),
body (text).
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES_FILE, LOG_FILE = sys.argv[1], sys.argv[2]
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with LOG_LOCK, open(LOG_FILE, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        with open(ROUTES_FILE, encoding="utf-8") as f:
            routes = json.load(f)
        path = self.path.split("?", 1)[0]
        route = routes.get(self.command + " " + path, routes.get(path))
        if route is None:
            route = {"status": 404, "reason": "Not Found", "body": ""}
        time.sleep(route.get("delay", 0))
        data = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200), route.get("reason"))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
