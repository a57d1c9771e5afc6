"""Starts `tarnwick http` on a free 127.0.0.1 port and speaks raw HTTP/1.1 to it."""

import os
import signal
import socket
import subprocess
import time
import urllib.request

from conftest import TARNWICK, signals_at


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpServer:
    """One `tarnwick http` child; stderr goes to a file so the test can read the start-up lines."""

    def __init__(self, env, tmp_path, args=(), preexec_fn=None):
        self.env = env
        self.tmp_path = tmp_path
        self.args = list(args)
        self.preexec_fn = preexec_fn
        self.proc = None
        self.port = None
        self.stderr_path = None

    def start(self, attempts=5):
        for attempt in range(attempts):
            self.port = free_port()
            self.stderr_path = self.tmp_path / f"http-{self.port}.err"
            with open(self.stderr_path, "wb") as err:
                self.proc = subprocess.Popen(
                    [TARNWICK, "http", "--port", str(self.port), *self.args],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=self.env,
                    preexec_fn=self._preexec)
            if self._wait_serving():
                return self
            self.stop()
            if b"Failed to bind" not in self.stderr():
                raise AssertionError(self.stderr().decode(errors="replace"))
        raise AssertionError("no free port could be bound")

    def _preexec(self):
        # stop() ends the server by SIGTERM's default action, whatever this process was given.
        signals_at(signal.SIG_DFL, signal.SIGTERM)()
        if self.preexec_fn is not None:
            self.preexec_fn()

    def _listening(self):
        """Whether the child has printed its "Listening on" line for its port, which it does only
        once its own listening socket is open."""
        done, _, _ = self.stderr().rpartition(b"\n")
        return any(line.startswith(b"Listening on http://")
                   and line.endswith(f":{self.port}/mcp".encode())
                   for line in done.split(b"\n"))

    def _wait_serving(self, timeout=20.0):
        """True once this child listens on its port and answers there. free_port() lets the port
        go before the child binds it, so until the child says it holds the port, whatever answers
        there (another test's server, any other process) is not this child."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if not self._listening():
                time.sleep(0.02)
                continue
            try:
                with urllib.request.urlopen(f"{self.url}/healthz", timeout=1) as r:
                    if r.status == 200:
                        return self.proc.poll() is None
            except OSError:
                time.sleep(0.05)
        return False

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stderr(self):
        return self.stderr_path.read_bytes()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before the headers: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return Reply(status, headers, rest[:length])


def raw_request(port, data, timeout=15):
    """Sends `data` (bytes, a whole request) on a new connection and reads one answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused early (413, 431): the answer is already on its way
        return read_reply(sock)


def build_request(method, path, headers, body=b""):
    lines = [f"{method} {path} HTTP/1.1".encode()]
    for name, value in headers:
        lines.append(name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()))
    if body or method == "POST":
        lines.append(b"Content-Length: " + str(len(body)).encode())
    lines.append(b"Connection: close")
    return b"\r\n".join(lines) + b"\r\n\r\n" + body
