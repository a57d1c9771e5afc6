"""Writers that meet another's lock or leftovers: a ref PUT waiting for a locked ref holds none of
the server's threads, a refused conditional PUT creates nothing, and an atomic write passes over
the temp files a killed process with the same pid left behind."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

import http_server
from conftest import TARNWICK
from http_server import HttpServer, build_request, raw_request

ADMIN = "admin-token-0123456789abcdef"
SHARED = "shared-token-0123456789abcdef"
MCP_HEADERS = [("Accept", "application/json, text/event-stream"),
               ("Content-Type", "application/json")]
LIST = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'

# Takes an exclusive flock on argv[1], says so, and keeps it until its stdin closes (at most 30 s).
HOLDER = r"""
import fcntl, os, select, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
select.select([sys.stdin], [], [], 30)
"""


def commit_hash(label):
    return hashlib.sha256(label.encode()).hexdigest()


def etag(hash_):
    return f'"{hash_}"'


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def tree(root):
    """Every path under `root` with the bytes of each file (None for a folder)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            out[os.path.relpath(os.path.join(folder, name), root)] = None
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


@pytest.fixture
def sync_server(child_env, tmp_path):
    env = dict(child_env, TARNWICK_SYNC_ROOT=str(tmp_path / "root"),
               TARNWICK_HTTP_AUTH_TOKEN=SHARED, TARNWICK_ADMIN_TOKEN=ADMIN)
    with HttpServer(env, tmp_path) as server:
        server.root = tmp_path / "root"
        yield server


def send(port, method, path, headers=(), body=b"", token=SHARED, timeout=5):
    auth = [("Authorization", "Bearer " + token)] if token else []
    return raw_request(port, build_request(method, path, [("Host", "127.0.0.1"), *auth,
                                                          *headers], body), timeout=timeout)


def put_ref(port, agent, hash_, condition=(), timeout=5):
    return send(port, "PUT", f"/agents/{agent}/refs/heads/main", condition, hash_.encode(),
                timeout=timeout)


def test_locked_ref_holds_no_thread_of_the_server(sync_server):
    port = sync_server.port
    base, other_base = commit_hash("held base"), commit_hash("other base")
    assert put_ref(port, "held", base).status == 204
    assert put_ref(port, "other", other_base).status == 204
    heads = sync_server.root / "agents" / "held" / "refs" / "heads"

    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(heads / "main.lock")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"locked\n"
        # More waiting PUTs than the server has threads for store and sync work.
        news = [commit_hash(f"held new {i}") for i in range(16)]
        replies = [None] * len(news)

        def push(i):
            try:
                replies[i] = put_ref(port, "held", news[i], [("If-Match", etag(base))], timeout=20)
            except OSError as e:
                replies[i] = e

        pushers = [threading.Thread(target=push, args=(i,), daemon=True) for i in range(16)]
        for t in pushers:
            t.start()
        time.sleep(0.3)

        other_new = commit_hash("other new")
        probes = [
            ("GET another agent's ref",
             lambda: send(port, "GET", "/agents/other/refs/heads/main"), 200, other_base.encode()),
            ("conditional PUT to another agent",
             lambda: put_ref(port, "other", other_new, [("If-Match", etag(other_base))]), 204, b""),
            ("GET /readyz", lambda: send(port, "GET", "/readyz", token=None), 200, b""),
            ("GET /metrics",
             lambda: send(port, "GET", "/metrics"), 200, b"tarnwick_uptime_seconds"),
            ("POST /mcp tools/list",
             lambda: send(port, "POST", "/mcp", MCP_HEADERS, LIST, token=None), 200,
             b'"record_decision"'),
        ]
        for name, request, status, within in probes:
            started = time.monotonic()
            try:
                reply = request()
            except OSError as e:
                pytest.fail(f"{name}: no answer after {time.monotonic() - started:.1f} s ({e!r})")
            elapsed = time.monotonic() - started
            assert (reply.status, elapsed < 1.0) == (status, True), (name, reply.status, elapsed)
            assert within in reply.body, (name, reply.body[:200])
        assert send(port, "GET", "/agents/other/refs/heads/main").body == other_new.encode()

        time.sleep(1.5)
        assert replies == [None] * 16, "a PUT was answered while its ref was locked"
    finally:
        holder.stdin.close()
        try:
            holder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait(timeout=10)

    deadline = time.monotonic() + 25
    for t in pushers:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in pushers), "a PUT was still waiting after the release"
    statuses = sorted((getattr(r, "status", repr(r)) for r in replies), key=str)
    assert statuses == [204] + [412] * 15, statuses
    winner = news[[r.status for r in replies].index(204)]
    assert {r.header("etag") for r in replies if r.status == 412} == {etag(winner)}
    current = send(port, "GET", "/agents/held/refs/heads/main")
    assert (current.body, current.header("etag")) == (winner.encode(), etag(winner))
    assert sorted(os.listdir(heads)) == ["main", "main.lock"]


def test_refused_conditional_put_creates_nothing(sync_server, run_tarnwick, child_env, tmp_path):
    port, url = sync_server.port, sync_server.url
    base = commit_hash("present base")
    assert put_ref(port, "present", base).status == 204
    before = tree(sync_server.root)

    refused = [
        # agent, condition, ETag of the answer (the ref as it stands)
        ("ghost", ("If-Match", etag(commit_hash("anything"))), None),
        ("ghost", ("If-Match", "*"), None),
        ("present", ("If-None-Match", "*"), etag(base)),
        ("present", ("If-None-Match", etag(base)), etag(base)),
        ("present", ("If-Match", etag(commit_hash("stale"))), etag(base)),
    ]
    for agent, condition, tag in refused:
        reply = put_ref(port, agent, commit_hash("refused"), [condition])
        assert (reply.status, reply.body, reply.header("etag")) == (
            412, b"the ref does not name the expected commit", tag), (agent, condition)
        assert tree(sync_server.root) == before, (agent, condition)

    listed = send(port, "GET", "/agents", token=ADMIN)
    assert (listed.status, json.loads(listed.body)) == (
        200, {"agents": [{"agent_id": "present", "has_token": False}]})
    admin_env = dict(child_env, TARNWICK_ADMIN_TOKEN=ADMIN)
    assert ok(run_tarnwick("cloud", "list", url, "--db", str(tmp_path / "admin.db"),
                           env=admin_env)) == f"agents on {url}:\n  present (token: none)\n"
    assert send(port, "GET", "/agents/ghost/refs/heads/main").status == 404


# Plants "<prefix>.tmp-<own pid>-<n>" for n in 0..3, as an earlier run with this pid would have
# left them, then becomes the command, which keeps the pid.
PLANT_THEN_RUN = ('prefix=$1; shift; for n in 0 1 2 3; do printf leftover > "$prefix.tmp-$$-$n"; '
                  'done; exec "$@"')


def pid_namespace_works():
    try:
        probe = subprocess.run(["unshare", "-pf", "--mount-proc", "sh", "-c", 'test "$$" = 1'],
                               capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return probe.returncode == 0


def export_case(tmp_path, run_tarnwick):
    chunks = tmp_path / "chunks.jsonl"
    chunks.write_text("".join(json.dumps(r) + "\n" for r in [
        {"type": "chunk", "id": "a", "text": "cache the index"},
        {"type": "chunk", "id": "b", "text": "queries got faster"},
        {"type": "edge", "from_id": "a", "to_id": "b", "relation": "caused"}]))
    ok(run_tarnwick("import", str(chunks)))
    work = tmp_path / "work"
    work.mkdir()

    def check():
        lines = (work / "out.jsonl").read_text().splitlines()
        assert json.loads(lines[0])["type"] == "header"
        texts = sorted(json.loads(line).get("text", "") for line in lines[1:])
        assert texts == ["", "cache the index", "queries got faster"], texts

    return work, work / ".out.jsonl", [TARNWICK, "export", "out.jsonl"], check


def setconfig_case(tmp_path, run_tarnwick):
    config = Path(ok(run_tarnwick("config-path")).strip())
    config.parent.mkdir(parents=True)

    def check():
        assert json.loads(config.read_text()) == {"TARNWICK_LLM_MODEL": "m1"}
        assert config.stat().st_mode & 0o777 == 0o600

    return tmp_path, config, [TARNWICK, "setconfig", "TARNWICK_LLM_MODEL=m1"], check


@pytest.mark.parametrize("case", [export_case, setconfig_case], ids=["export", "setconfig"])
@pytest.mark.parametrize("namespace", ["same pid", "pid 1"])
def test_leftovers_of_an_earlier_run_with_the_same_pid(case, namespace, tmp_path, run_tarnwick,
                                                       child_env):
    launcher = []
    if namespace == "pid 1":
        if not pid_namespace_works():
            pytest.skip("no new pid namespace can be made here")
        launcher = ["unshare", "-pf", "--mount-proc"]
    cwd, prefix, command, check = case(tmp_path, run_tarnwick)

    with subprocess.Popen([*launcher, "sh", "-c", PLANT_THEN_RUN, "sh", str(prefix), *command],
                          cwd=cwd, env=child_env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
        try:
            _, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
    assert proc.returncode == 0, err.decode()
    check()
    pid = 1 if launcher else proc.pid
    leftovers = {p.name: p.read_bytes() for p in prefix.parent.iterdir() if ".tmp-" in p.name}
    assert leftovers == {f"{prefix.name}.tmp-{pid}-{n}": b"leftover" for n in range(4)}


NOBODY = 65534


# Where the clone lies below a folder only root may enter (as in a `mktemp -d`), the other user
# may still read its way to the installed program with this one capability; it grants no writes.
REACH = ["--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]


def as_nobody(command, reach=(), **kwargs):
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           *reach, *command], capture_output=True, timeout=60, **kwargs)


@pytest.fixture
def nobody_server(child_env, monkeypatch):
    """`tarnwick http` run as another user than the test's, over a root that user owns."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run the server as another user")
    base = Path(tempfile.mkdtemp(prefix="tw-nobody-"))
    try:
        os.chown(base, NOBODY, NOBODY)
        reach = []
        probe = as_nobody([TARNWICK, "config-path"], cwd=base, env=child_env)
        if probe.returncode != 0:
            reach = REACH
            probe = as_nobody([TARNWICK, "config-path"], reach, cwd=base, env=child_env)
        if probe.returncode != 0:
            pytest.skip("the installed tarnwick cannot run as another user here: " +
                        probe.stderr.decode(errors="replace"))
        launcher = base / "tarnwick-as-nobody"
        launcher.write_text(f'#!/bin/sh\nexec setpriv --reuid={NOBODY} --regid={NOBODY} '
                            f'--clear-groups {" ".join(reach)} "{TARNWICK}" "$@"\n')
        launcher.chmod(0o755)
        monkeypatch.setattr(http_server, "TARNWICK", str(launcher))
        monkeypatch.chdir(base)
        env = dict(child_env, HOME=str(base), TARNWICK_DB=str(base / "memory.db"),
                   TARNWICK_SYNC_ROOT=str(base / "root"), TARNWICK_HTTP_AUTH_TOKEN=SHARED,
                   TARNWICK_ADMIN_TOKEN=ADMIN)
        with HttpServer(env, base) as server:
            server.root = base / "root"
            yield server
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_fifo_of_another_user_at_a_lock_file_is_refused_at_once(nobody_server):
    port = nobody_server.port
    heads = nobody_server.root / "agents" / "held" / "refs" / "heads"
    heads.mkdir(parents=True)
    for folder in [heads, *heads.parents]:
        if folder == nobody_server.root.parent:
            break
        os.chown(folder, NOBODY, NOBODY)
    os.mkfifo(heads / "main.lock", 0o644)  # the test's, which the server may read but not write
    assert put_ref(port, "other", commit_hash("other base")).status == 204

    # More PUTs than the server has threads for store and sync work, all at once.
    replies = [None] * 8

    def push(i):
        started = time.monotonic()
        try:
            reply = put_ref(port, "held", commit_hash(f"held {i}"), timeout=10)
            replies[i] = (reply.status, reply.body, time.monotonic() - started)
        except OSError as e:
            replies[i] = e

    pushers = [threading.Thread(target=push, args=(i,), daemon=True) for i in range(8)]
    for t in pushers:
        t.start()
    probes = [
        ("GET another agent's ref",
         lambda: send(port, "GET", "/agents/other/refs/heads/main"), 200),
        ("PUT another agent's ref", lambda: put_ref(port, "other", commit_hash("other new")), 204),
        ("GET /readyz", lambda: send(port, "GET", "/readyz", token=None), 200),
        ("POST /mcp tools/list",
         lambda: send(port, "POST", "/mcp", MCP_HEADERS, LIST, token=None), 200),
    ]
    for name, request, status in probes:
        started = time.monotonic()
        try:
            reply = request()
        except OSError as e:
            pytest.fail(f"{name}: no answer after {time.monotonic() - started:.1f} s ({e!r})")
        assert (reply.status, time.monotonic() - started < 1.0) == (status, True), name
    for t in pushers:
        t.join(timeout=15)
    refusal = b"lock: agents/held/refs/heads/main.lock: not a regular file"
    assert [r[:2] if isinstance(r, tuple) else r for r in replies] == [(500, refusal)] * 8
    assert max(r[2] for r in replies) < 1.0, replies
    assert sorted(os.listdir(heads)) == ["main.lock"]
