"""The sync server's files as someone who may write below its root would try them: a write never
lands in another agent's folder while an agent swaps its own folders for links (with /proc hidden
from the server, so that no write can lean on it), and a token file of 1 GiB is read no further
than a token goes."""

import ctypes
import hashlib
import os
import shutil
import subprocess
import threading
import time

import pytest

import http_server
from conftest import TARNWICK
from http_server import HttpServer, build_request, raw_request

SHARED = "shared-token-0123456789abcdef"
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def commit_hash(label):
    return hashlib.sha256(label.encode()).hexdigest()


def send(port, method, path, body=b"", token=SHARED, timeout=5):
    auth = [("Authorization", "Bearer " + token)] if token else []
    return raw_request(port, build_request(method, path, [("Host", "127.0.0.1"), *auth], body),
                       timeout=timeout)


def put_ref(port, agent, hash_):
    return send(port, "PUT", f"/agents/{agent}/refs/heads/main", hash_.encode())


def server_env(child_env, root):
    return dict(child_env, TARNWICK_SYNC_ROOT=str(root), TARNWICK_HTTP_AUTH_TOKEN=SHARED)


@pytest.fixture
def server_without_proc(child_env, tmp_path, monkeypatch):
    """`tarnwick http` in a private mount namespace whose /proc is an empty tmpfs."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare to hide /proc from the server")
    launcher = tmp_path / "tarnwick-without-proc"
    launcher.write_text(
        "#!/bin/sh\n"
        "exec unshare -m --propagation private sh -c "
        "'mount -t tmpfs -o size=4k tmpfs /proc && test ! -e /proc/self && exec \"$0\" \"$@\"' "
        f'"{TARNWICK}" "$@"\n')
    launcher.chmod(0o755)
    probe = subprocess.run([str(launcher), "config-path"], capture_output=True, env=child_env,
                           timeout=60)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace with /proc hidden here: " +
                    probe.stderr.decode(errors="replace"))
    monkeypatch.setattr(http_server, "TARNWICK", str(launcher))
    root = tmp_path / "root"
    with HttpServer(server_env(child_env, root), tmp_path) as server:
        server.root = root
        yield server


def test_swapping_an_agents_folder_for_a_link_never_reaches_another_agent(server_without_proc):
    server = server_without_proc
    theirs = commit_hash("theirs")
    assert put_ref(server.port, "b", theirs).status == 204
    assert put_ref(server.port, "a", commit_hash("ours-start")).status == 204
    heads = server.root / "agents" / "b" / "refs" / "heads"
    before = {p.name: p.read_bytes() for p in heads.iterdir()}
    agent_a = server.root / "agents" / "a"
    os.symlink(server.root / "agents" / "b" / "refs", agent_a / "swap")
    libc = ctypes.CDLL(None, use_errno=True)
    refs, swap = bytes(agent_a / "refs"), bytes(agent_a / "swap")
    done = threading.Event()
    swaps = [0]

    def swapper():
        deadline = time.monotonic() + 30
        while not done.is_set() and time.monotonic() < deadline:
            if libc.renameat2(AT_FDCWD, refs, AT_FDCWD, swap, RENAME_EXCHANGE) == 0:
                swaps[0] += 1

    thread = threading.Thread(target=swapper)
    thread.start()
    statuses = []
    try:
        for i in range(200):
            statuses.append(put_ref(server.port, "a", commit_hash(f"ours-{i}")).status)
    finally:
        done.set()
        thread.join()
    assert swaps[0] > 100
    assert set(statuses) <= {204, 500}, statuses
    assert {p.name: p.read_bytes() for p in heads.iterdir()} == before
    assert (heads / "main").read_text() == theirs
    assert send(server.port, "GET", "/agents/b/refs/heads/main").body.decode() == theirs


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/<pid>/status")


def test_a_token_file_of_a_gibibyte_is_read_no_further_than_a_token(child_env, tmp_path):
    root = tmp_path / "root"
    with HttpServer(server_env(child_env, root), tmp_path) as server:
        assert put_ref(server.port, "a", commit_hash("a")).status == 204
        token = root / "agents" / "a" / "token"
        with open(token, "wb") as f:
            f.truncate(1 << 30)  # sparse: takes no room on the disk
        before = peak_memory_kib(server.proc.pid)
        for auth in (None, SHARED, "sha256:x", None):
            started = time.monotonic()
            reply = send(server.port, "GET", "/agents/a/refs/heads/main", token=auth, timeout=10)
            assert reply.status == 401, reply.body
            assert time.monotonic() - started < 5
        assert send(server.port, "GET", "/healthz", token=None).status == 200
        grown = peak_memory_kib(server.proc.pid) - before
        assert grown < 64 * 1024, f"peak memory grew by {grown} KiB"
