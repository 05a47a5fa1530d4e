#!/usr/bin/env python3
"""A web server of the tests' own, for the faults a real one does not make on request.

Serves ROOT on 127.0.0.1:PORT. The first part of a request's path chooses its behaviour, and the
rest names the file under ROOT:
  /ranges/...        honours "Range: bytes=N-" (206 with Content-Range)
  /noranges/...      ignores Range: always 200 with the whole file
  /drop/...          as /ranges/, but the first GET of each file over 4 MiB sends half of it
                     and closes the connection
  /dropnoranges/...  as /drop/, but ignores Range
  /corrupt-NAME/...  as /ranges/, but a file whose last part is NAME comes with one byte changed
  /status-CODE/...   answers CODE to everything
Each request is appended to LOG as "<method> <path> <range or -> <status>".
Usage: fault_server.py ROOT PORT LOG PIDFILE   (it goes to the background; kill its pid to stop it)
"""
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse

root, port, log, pidfile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
lock = threading.Lock()
dropped = set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, status):
        with lock, open(log, "a") as f:
            f.write(f"{self.command} {self.path} {self.headers.get('Range', '-')} {status}\n")

    def do_HEAD(self):
        self.serve(body=False)

    def do_GET(self):
        self.serve(body=True)

    def serve(self, body):
        mode, _, rest = self.path.lstrip("/").partition("/")
        if mode.startswith("status-"):
            status = int(mode[len("status-"):])
            self.record(status)
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.join(root, *[urllib.parse.unquote(part) for part in rest.split("/")])
        if not os.path.isfile(path):
            self.record(404)
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        if mode.startswith("corrupt-") and os.path.basename(path) == mode[len("corrupt-"):] and data:
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 1]) + data[middle + 1:]
        start = 0
        requested = self.headers.get("Range", "")
        if mode in ("ranges", "drop") or mode.startswith("corrupt-"):
            if requested.startswith("bytes=") and requested.endswith("-"):
                start = min(int(requested[len("bytes="):-1]), len(data))
        status = 206 if start > 0 else 200
        self.record(status)
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        if not body:
            return
        part = data[start:]
        drop = mode in ("drop", "dropnoranges") and len(data) > (4 << 20)
        with lock:
            drop = drop and self.path not in dropped
            if drop:
                dropped.add(self.path)
        if drop:
            self.wfile.write(part[: len(part) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(part)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", port), Handler)
if os.fork() > 0:
    os._exit(0)
os.setsid()
if os.fork() > 0:
    os._exit(0)
with open(pidfile + ".new", "w") as f:
    f.write(str(os.getpid()))
os.rename(pidfile + ".new", pidfile)
for stream in (0, 1, 2):
    os.dup2(os.open(os.devnull, os.O_RDWR), stream)
server.serve_forever()
