"""`tarnwick http` with little address space left: a request whose body cannot be held is refused
on its own and the server goes on serving."""

import hashlib
import resource
import socket
import time

import pytest

from http_server import HttpServer, build_request, raw_request

NO_MEMORY = b"Service Unavailable: not enough memory to take this request"
MCP_HEADERS = [("Host", "127.0.0.1"), ("Accept", "application/json, text/event-stream"),
               ("Content-Type", "application/json")]
LIST = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
HEADROOM = 32 << 20


@pytest.fixture
def one_arena_env(child_env):
    """Allocations of every thread from one growing heap: a large one then needs new address
    space, where a thread's arena could otherwise hold it in what it reserved at its start."""
    return dict(child_env, MALLOC_ARENA_MAX="1")


def limit_address_space(server, headroom=HEADROOM):
    """Caps the running server's address space at what it uses now plus `headroom`."""
    with open(f"/proc/{server.proc.pid}/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    try:
        resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (size + headroom, size + headroom))
    except (OSError, AttributeError) as e:
        pytest.skip(f"the server's address space cannot be limited here: {e}")


def assert_serving(server):
    assert server.proc.poll() is None, server.stderr().decode(errors="replace")
    assert raw_request(server.port, build_request("GET", "/healthz", [("Host", "127.0.0.1")])
                       ).status == 200


def test_bodies_beyond_the_address_space_are_refused_one_by_one(one_arena_env, tmp_path):
    announced = 4 << 20
    with HttpServer(one_arena_env, tmp_path) as server:
        limit_address_space(server)
        head = build_request("POST", "/mcp", MCP_HEADERS)
        head = head.replace(b"Content-Length: 0", f"Content-Length: {announced}".encode())
        clients = []
        try:
            for _ in range(40):
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=15)
                sock.sendall(head + b'{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{')
                clients.append(sock)
            # Those whose body could be held wait for the rest of it; the others are answered.
            refused = 0
            deadline = time.monotonic() + 5
            for sock in clients:
                sock.settimeout(max(0.05, deadline - time.monotonic()))
                try:
                    answer = sock.recv(4096)
                except (socket.timeout, ConnectionResetError):
                    continue
                if answer.startswith(b"HTTP/1.1 503 "):
                    assert answer.endswith(b"\r\n\r\n" + NO_MEMORY), answer
                    refused += 1
            assert refused > 0
            assert_serving(server)
        finally:
            for sock in clients:
                sock.close()
        # With the clients gone their memory is back, and /mcp serves again.
        deadline = time.monotonic() + 10
        while True:
            reply = raw_request(server.port, build_request("POST", "/mcp", MCP_HEADERS, LIST))
            if reply.status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert reply.status == 200, reply.body
        assert_serving(server)


def test_an_object_put_beyond_the_address_space_is_refused(one_arena_env, tmp_path):
    env = dict(one_arena_env, TARNWICK_HTTP_AUTH_TOKEN="tok-0123456789abcdef",
               TARNWICK_SYNC_ROOT=str(tmp_path / "root"))
    auth = [("Host", "127.0.0.1"), ("Authorization", "Bearer tok-0123456789abcdef")]

    objects = tmp_path / "root" / "agents" / "scout" / "objects"

    def put_object(port, name, text):
        body = b'{"hash":"' + name.encode() + b'"}\n' + text
        return raw_request(port, build_request("PUT", f"/agents/scout/objects/{name}", auth, body),
                           timeout=30)

    with HttpServer(env, tmp_path) as server:
        limit_address_space(server)
        big, small = (hashlib.sha256(n).hexdigest() for n in (b"big", b"small"))
        reply = put_object(server.port, big, b"x" * (60 << 20))
        assert (reply.status, reply.body) == (503, NO_MEMORY)
        assert reply.header("Retry-After") == "1"
        assert not (objects / big).exists()
        assert_serving(server)
        assert put_object(server.port, small, b"a small object").status == 201
        assert (objects / small).read_bytes().endswith(b"\na small object")
