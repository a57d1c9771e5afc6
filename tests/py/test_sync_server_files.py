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


def conditional_put(port, agent, hash_, condition):
    path = f"/agents/{agent}/refs/heads/main"
    headers = [("Host", "127.0.0.1"), ("Authorization", "Bearer " + SHARED), condition]
    return raw_request(port, build_request("PUT", path, headers, hash_.encode()))


def replace_root(how, path):
    """Replaces the sync root reached as `path` the way an operator would; returns the folder now
    there."""
    real = path.resolve()
    if how == "restored from a copy":
        subprocess.run(["mv", str(path), f"{path}.old"], check=True)
        subprocess.run(["cp", "-a", f"{path}.old", str(path)], check=True)
        return path
    if how == "made afresh":
        subprocess.run(["mv", str(path), f"{path}.old"], check=True)
        path.mkdir()
        return path
    if how == "a flipped link":
        v2 = real.with_name("v2")
        subprocess.run(["cp", "-a", str(real), str(v2)], check=True)
        subprocess.run(f'ln -sfn v2 "{path}.tmp" && mv -T "{path}.tmp" "{path}"', shell=True,
                       check=True)
        return v2
    raise AssertionError(how)


@pytest.mark.parametrize("how", ["restored from a copy", "made afresh", "a flipped link"])
def test_a_replaced_root_is_followed_by_running_servers(child_env, tmp_path, how):
    """A server started before the operator replaced its root and one started after both work in
    the root now there: a push from one head lands in it once, and both serve the same head."""
    if how == "a flipped link":
        (tmp_path / "v1").mkdir()
        os.symlink("v1", tmp_path / "root")
    root = tmp_path / "root"
    head, ours, theirs = commit_hash("head"), commit_hash("ours"), commit_hash("theirs")
    with HttpServer(server_env(child_env, root), tmp_path) as before:
        assert put_ref(before.port, "a", head).status == 204
        now = replace_root(how, root)
        condition = ("If-None-Match", "*") if how == "made afresh" else ("If-Match", f'"{head}"')
        with HttpServer(server_env(child_env, root), tmp_path) as after:
            assert conditional_put(before.port, "a", ours, condition).status == 204
            assert conditional_put(after.port, "a", theirs, condition).status == 412
            assert (now / "agents/a/refs/heads/main").read_text() == ours
            for server in (before, after):
                assert send(server.port, "GET", "/agents/a/refs/heads/main").body.decode() == ours
            if how != "a flipped link":
                shutil.rmtree(f"{root}.old")
                assert send(before.port, "GET", "/agents/a/refs/heads/main").body.decode() == ours


def test_a_mount_over_the_root_is_followed_and_comes_off_an_idle_server(child_env, tmp_path):
    """In the server's own private mount namespace: a tmpfs mounted over the root takes the next
    push, and with the server idle it unmounts without being forced."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        pytest.skip("needs root, unshare and nsenter")
    launcher = tmp_path / "tarnwick-in-namespace"
    launcher.write_text(f'#!/bin/sh\nexec unshare -m --propagation private "{TARNWICK}" "$@"\n')
    launcher.chmod(0o755)
    probe = subprocess.run([str(launcher), "config-path"], capture_output=True, env=child_env,
                           timeout=60)
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: " + probe.stderr.decode(errors="replace"))
    root = tmp_path / "root"
    env = server_env(child_env, root)
    head, ours = commit_hash("head"), commit_hash("ours")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(http_server, "TARNWICK", str(launcher))
        server = HttpServer(env, tmp_path).start()
    try:
        assert put_ref(server.port, "a", head).status == 204
        in_server = ["nsenter", "-t", str(server.proc.pid), "-m"]
        subprocess.run([*in_server, "mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(root)],
                       check=True)
        try:
            assert send(server.port, "GET", "/agents/a/refs/heads/main").status == 404
            reply = conditional_put(server.port, "a", ours, ("If-None-Match", "*"))
            assert reply.status == 204, reply.body
            shown = subprocess.run([*in_server, "cat", str(root / "agents/a/refs/heads/main")],
                                   capture_output=True, check=True)
            assert shown.stdout.decode() == ours
        finally:
            unmounted = subprocess.run([*in_server, "umount", str(root)], capture_output=True)
        assert unmounted.returncode == 0, unmounted.stderr.decode(errors="replace")
        assert (root / "agents/a/refs/heads/main").read_text() == head
        assert send(server.port, "GET", "/agents/a/refs/heads/main").body.decode() == head
    finally:
        server.stop()
