"""A scripted sync server on 127.0.0.1 that misbehaves on purpose, for client tests.

`HostileSync(mode)` serves `/.../refs/heads/main` and `/.../objects/<hash>` per mode and records
every request line it receives. Every loop it runs is bounded."""

import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HASH = "a" * 64


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if "Content-Length" not in (headers or {}):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        server = self.server
        server.requests.append(("GET", self.path))
        mode = server.mode
        is_ref = self.path.endswith("/refs/heads/main")
        if mode == "redirect":
            return self._reply(302, headers={"Location": "http://127.0.0.1:9/elsewhere"})
        if mode == "error1000":
            return self._reply(500, b"e" * 1000)
        if mode == "huge_length" and is_ref:
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            self.wfile.write(b"a" * 100)
            return
        if mode == "stall":
            time.sleep(35)
            return
        if mode == "bad_ref":
            return self._reply(200, b"x/../../admin?y")
        if is_ref:
            return self._reply(200, HASH.encode())
        if mode == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * (1 << 20)
            try:
                for _ in range(200):  # 200 MiB at most
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if mode == "cut_short":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b'{"hash":"' + HASH.encode())
            self.wfile.flush()
            self.close_connection = True
            return
        return self._reply(404, b"object not found")

    def do_PUT(self):
        self.server.requests.append(("PUT", self.path))
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self._reply(204)

    do_POST = do_PUT
    do_DELETE = do_PUT


class HostileSync:
    def __init__(self, mode):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.mode = mode
        self.server.requests = []
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    @property
    def requests(self):
        return list(self.server.requests)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
