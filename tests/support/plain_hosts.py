"""HTTP hosts other than tarnwick's own sync server, on 127.0.0.1 in a thread of the test: a plain
file host (GET serves files, PUT stores them, 404 comes with its own page) and a reverse proxy
that serves a server below a path prefix and puts a page of its own in place of every 404 body."""

import http.client
import http.server
import threading
from pathlib import Path

NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1><p>nginx</p></body></html>\n"


class _Host:
    handler = None

    def __enter__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.handler)
        self.server.host = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"


class _Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="text/html"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))


class _FileHandler(_Quiet):
    def place(self):
        parts = [p for p in self.path.split("?")[0].split("/") if p]
        if not parts or any(p in (".", "..") for p in parts):
            return None
        return self.server.host.root.joinpath(*parts)

    def do_GET(self):
        place = self.place()
        if place is None or not place.is_file():
            return self.reply(404, NOT_FOUND_PAGE)
        self.reply(200, place.read_bytes(), "application/octet-stream")

    def do_PUT(self):
        data = self.body()
        place = self.place()
        if place is None:
            return self.reply(404, NOT_FOUND_PAGE)
        place.parent.mkdir(parents=True, exist_ok=True)
        place.write_bytes(data)
        self.reply(201)


class PlainFileHost(_Host):
    """Serves and stores the files below `root`; takes no notice of conditions or tokens."""

    handler = _FileHandler

    def __init__(self, root):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)


class _ProxyHandler(_Quiet):
    def forward(self):
        host = self.server.host
        if not self.path.startswith(host.prefix + "/"):
            return self.reply(404, NOT_FOUND_PAGE)
        data = self.body() if self.command in ("PUT", "POST") else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        headers["Host"] = "127.0.0.1"
        conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
        try:
            conn.request(self.command, self.path[len(host.prefix):], body=data, headers=headers)
            answer = conn.getresponse()
            body = answer.read()
        finally:
            conn.close()
        if answer.status == 404:
            return self.reply(404, NOT_FOUND_PAGE)
        self.reply(answer.status, body, answer.getheader("Content-Type") or "text/plain")

    do_GET = do_PUT = do_POST = forward


class ReplacingProxy(_Host):
    """Serves the server on 127.0.0.1:`port` below `prefix`, with a page of its own for 404s."""

    handler = _ProxyHandler

    def __init__(self, port, prefix="/memory"):
        self.port = port
        self.prefix = prefix
