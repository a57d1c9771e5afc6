#!/usr/bin/env python3
"""A scripted OpenAI-compatible server for tests: chat completions and embeddings on 127.0.0.1.

Run as a program it binds port 0, prints the port on one line of standard output and serves until
it is killed (or, with --watch-stdin, until its standard input closes). Imported, FakeOpenAI runs
the same server on a thread of the calling process.

Replies are scripted as JSON objects, queued with POST /_script (one object or a list) and used
in order by the first request whose path ends with the reply's "path" (any path when absent):
  status   HTTP status (default 200)          reason    reason phrase sent with it
  body     raw body text                      json      a JSON value sent as the body
  content  chat reply text: {"choices":[{"message":{"role":"assistant","content":...}}]}
  embedding  vector: {"data":[{"embedding":...}]}
  embedding_dim  a vector of that many elements drawn from a hash of the input text (the same
           text always gets the same vector), for loads that need realistic, distinct vectors
  delay    seconds to wait before replying    headers   extra reply headers
POST /_default with a reply and a "path" replaces the reply used when the queue has none for that
path. Without one, chat requests get the content "ok" and embedding requests the vector
[byte length of input, 1.0, -0.5]. GET /_requests lists the requests received (method, path,
lower-cased headers, body, started/finished on a monotonic clock); POST /_reset clears the queue,
the defaults and the captures.
"""

import argparse
import hashlib
import json
import os
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.queue = []
        self.defaults = {}
        self.requests = []


def _text_vector(body, dim):
    try:
        text = str(json.loads(body).get("input", ""))
    except (ValueError, AttributeError):
        text = ""
    seed = int.from_bytes(hashlib.blake2b(text.encode("utf-8"), digest_size=8).digest(), "little")
    rng = random.Random(seed)
    return [round(rng.random() - 0.5, 6) for _ in range(dim)]


def _default_reply(path, body):
    if path.endswith("/embeddings"):
        try:
            text = json.loads(body).get("input", "")
        except (ValueError, AttributeError):
            text = ""
        return {"embedding": [float(len(str(text).encode("utf-8"))), 1.0, -0.5]}
    if path.endswith("/chat/completions"):
        return {"content": "ok"}
    return {"status": 404, "json": {"error": "no such route"}}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-openai"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length).decode("utf-8", errors="replace") if length else ""

    def _send(self, status, body, reason=None, headers=None, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status, reason)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _control(self, body):
        state = self.server.state
        if self.command == "GET" and self.path == "/_requests":
            with state.lock:
                out = json.dumps(state.requests)
            return self._send(200, out)
        if self.command == "POST" and self.path == "/_script":
            replies = json.loads(body)
            with state.lock:
                state.queue.extend(replies if isinstance(replies, list) else [replies])
            return self._send(200, "{}")
        if self.command == "POST" and self.path == "/_default":
            reply = json.loads(body)
            with state.lock:
                state.defaults[reply.get("path", "")] = reply
            return self._send(200, "{}")
        if self.command == "POST" and self.path == "/_reset":
            with state.lock:
                state.reset()
            return self._send(200, "{}")
        return self._send(404, '{"error":"unknown control route"}')

    def _handle(self):
        body = self._read_body()
        if self.path.startswith("/_"):
            return self._control(body)
        state = self.server.state
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
            "started": time.monotonic(),
            "finished": None,
        }
        with state.lock:
            state.requests.append(record)
            reply = None
            for i, r in enumerate(state.queue):
                if self.path.endswith(r.get("path", "")):
                    reply = state.queue.pop(i)
                    break
            if reply is None:
                for suffix, r in state.defaults.items():
                    if self.path.endswith(suffix):
                        reply = r
                        break
        if reply is None:
            reply = _default_reply(self.path, body)
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if "body" in reply:
            out = reply["body"]
        elif "json" in reply:
            out = json.dumps(reply["json"], separators=(",", ":"))
        elif "content" in reply:
            out = json.dumps({"id": "fake", "object": "chat.completion", "choices": [
                {"index": 0, "message": {"role": "assistant", "content": reply["content"]},
                 "finish_reason": "stop"}], "usage": {"total_tokens": 1}})
        elif "embedding" in reply or "embedding_dim" in reply:
            vector = reply["embedding"] if "embedding" in reply else _text_vector(
                body, int(reply["embedding_dim"]))
            out = json.dumps({"object": "list", "data": [
                {"object": "embedding", "index": 0, "embedding": vector}],
                "model": "fake"})
        else:
            out = ""
        try:
            self._send(int(reply.get("status", 200)), out, reply.get("reason"),
                       reply.get("headers"))
        except (BrokenPipeError, ConnectionResetError):
            pass
        with state.lock:
            record["finished"] = time.monotonic()

    do_GET = _handle
    do_POST = _handle


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that time out or drop a kept-alive connection are part of the tests.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class FakeOpenAI:
    """The server on a background thread of this process (for pytest)."""

    def __init__(self, host="127.0.0.1"):
        if not (host.startswith("127.") or host in ("localhost", "::1")):
            raise ValueError("the fake server binds loopback addresses only")
        self.httpd = _Server((host, 0), _Handler)
        self.httpd.state = _State()
        self.host = host
        self.port = self.httpd.server_address[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, *replies):
        with self.httpd.state.lock:
            self.httpd.state.queue.extend(replies)

    def set_default(self, path, reply):
        with self.httpd.state.lock:
            self.httpd.state.defaults[path] = dict(reply, path=path)

    def requests(self):
        with self.httpd.state.lock:
            return [dict(r) for r in self.httpd.state.requests]

    def reset(self):
        with self.httpd.state.lock:
            self.httpd.state.reset()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="exit when standard input reaches end of file")
    args = parser.parse_args()
    server = FakeOpenAI(args.host)
    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    print(server.port, flush=True)
    server.httpd.serve_forever()


if __name__ == "__main__":
    main()
