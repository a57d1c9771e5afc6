"""push, pull, clone, remote and cloud through the installed `tarnwick`: a shared folder between
three stores, and hostile servers that must never change a local history."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest

from conftest import TARNWICK
from hostile_sync import HostileSync


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def fail(result):
    assert result.returncode == 1, result.stdout.decode()
    return result.stderr.decode()


def lesson(run_tarnwick, tmp_path, db, text):
    f = tmp_path / "lesson.jsonl"
    f.write_text(
        json.dumps({"type": "chunk", "id": "a", "text": text + " decision"}) + "\n" +
        json.dumps({"type": "chunk", "id": "b", "text": text + " outcome"}) + "\n" +
        json.dumps({"type": "edge", "from_id": "a", "to_id": "b", "relation": "caused"}) + "\n")
    ok(run_tarnwick("import", str(f), "--db", db))
    ok(run_tarnwick("commit", "-m", text, "--db", db))


def edges(db):
    con = sqlite3.connect(db)
    try:
        return con.execute("SELECT COUNT(*) FROM causal_edges").fetchone()[0]
    finally:
        con.close()


def test_three_stores_share_a_folder(run_tarnwick, tmp_path):
    a, b, c = (str(tmp_path / f"{n}.db") for n in "abc")
    shared = tmp_path / "shared" / "team"
    lesson(run_tarnwick, tmp_path, a, "one")
    assert ok(run_tarnwick("remote", "add", "origin", str(shared), "--db", a)) == (
        f"remote origin \u2192 {shared}\n")
    assert ok(run_tarnwick("push", "--db", a)) == f"pushed 1 commit(s) \u2192 {shared}\n"
    assert "edges 1" in ok(run_tarnwick("clone", str(shared), "--db", b))
    lesson(run_tarnwick, tmp_path, b, "two")
    assert ok(run_tarnwick("push", "--db", b)).startswith("pushed 1 commit(s)")
    assert "everything up-to-date" in ok(run_tarnwick("push", "--db", b))
    out = ok(run_tarnwick("pull", "--db", a))
    assert out.startswith("pulled 1 commit(s) \u2192 working tree updated (edges 2,")
    assert ok(run_tarnwick("pull", "--db", a)) == "already up to date\n"
    assert edges(a) == 2
    assert "edges 2" in ok(run_tarnwick("clone", "file://" + str(shared), "--db", c))

    # c commits on its own; a pushes: c can neither push nor pull, and keeps its history.
    lesson(run_tarnwick, tmp_path, c, "three")
    lesson(run_tarnwick, tmp_path, a, "four")
    ok(run_tarnwick("push", "--db", a))
    assert "remote has commit(s) you don't" in fail(run_tarnwick("push", "--db", c))
    assert "histories diverged: local HEAD" in fail(run_tarnwick("pull", "--db", c))
    assert edges(c) == 3
    assert ok(run_tarnwick("remote", "list", "--db", c)) == f"origin\tfile://{shared}\n"


@pytest.mark.parametrize("tmpdir", ["missing", "file"])
def test_a_temp_folder_that_is_no_folder_is_named(run_tarnwick, child_env, tmp_path, tmpdir):
    """Pull and clone stage what they download in the system's temp folder when the store has no
    history folder yet: a TMPDIR that names no folder is said to be so, by name and value, and
    nothing is made. A store with its history folder stages there and needs no temp folder."""
    a, b, existing = (str(tmp_path / f"{n}.db") for n in ("a", "b", "existing"))
    shared = str(tmp_path / "shared")
    lesson(run_tarnwick, tmp_path, a, "one")
    ok(run_tarnwick("push", shared, "--db", a))
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    ok(run_tarnwick("import", str(empty), "--db", existing))
    bad = tmp_path / ("nowhere" if tmpdir == "missing" else "a-file")
    if tmpdir == "file":
        bad.write_text("")
    env = dict(child_env, TMPDIR=str(bad))
    reason = "No such file or directory" if tmpdir == "missing" else "Not a directory"
    said = (f"TMPDIR names no folder: {bad} ({reason}); point TMPDIR at a folder that exists, or "
            "unset it to use /tmp\n")
    before = sorted(p.name for p in tmp_path.iterdir())
    for args in (["clone", shared, "--db", b], ["pull", shared, "--db", b],
                 ["pull", shared, "--db", existing]):
        err = fail(run_tarnwick(*args, env=env))
        assert err.endswith(said) and "internal error" not in err, (args, err)
        assert sorted(p.name for p in tmp_path.iterdir()) == before, args
    # A store with its history folder stages there.
    ok(run_tarnwick("pull", shared, "--db", existing))
    lesson(run_tarnwick, tmp_path, a, "two")
    ok(run_tarnwick("push", shared, "--db", a))
    assert ok(run_tarnwick("pull", shared, "--db", existing, env=env)).startswith("pulled 1")
    assert ok(run_tarnwick("pull", shared, "--db", existing, env=env)) == "already up to date\n"


@pytest.mark.parametrize("mode,message", [
    ("redirect", "GET refs \u2192 HTTP 302: (empty body)"),
    ("error1000", "GET refs \u2192 HTTP 500: " + "e" * 200 + "\n"),
    ("huge_length", "remote ref exceeds 4 KiB"),
    ("bad_ref", "remote ref is not a commit hash"),
    ("endless", "remote object aaaaaaaa exceeds 64 MiB"),
    ("cut_short", "sync server unreachable"),
])
def test_hostile_servers_change_nothing(run_tarnwick, tmp_path, mode, message):
    db = str(tmp_path / "mine.db")
    lesson(run_tarnwick, tmp_path, db, "mine")
    state = tmp_path / "mine.db.vq"
    head = (state / "refs" / "heads" / "main").read_text()
    objects = sorted(os.listdir(state / "objects"))
    with HostileSync(mode) as server:
        err = fail(run_tarnwick("pull", server.url + "/agents/x", "--db", db))
        assert message in err
        if mode == "bad_ref":
            assert server.requests == [("GET", "/agents/x/refs/heads/main")]
        fail(run_tarnwick("clone", server.url + "/agents/x", "--db", str(tmp_path / "new.db")))
    assert (state / "refs" / "heads" / "main").read_text() == head
    assert sorted(os.listdir(state / "objects")) == objects
    assert edges(db) == 1
    assert not (tmp_path / "new.db").exists() and not (tmp_path / "new.db.vq").exists()


def test_stalled_server_times_out(run_tarnwick, tmp_path):
    with HostileSync("stall") as server:
        err = fail(run_tarnwick("pull", server.url + "/agents/x", "--db", str(tmp_path / "x.db"),
                                timeout=90))
    assert err.startswith("sync server unreachable")


def test_cloud_checks_the_agent_id_before_sending(run_tarnwick, tmp_path):
    with HostileSync("redirect") as server:
        assert fail(run_tarnwick("cloud", "register", "../x", server.url)) == (
            "invalid agent id: ../x\n")
        assert server.requests == []
    usage = fail(run_tarnwick("cloud"))
    assert usage.startswith("Usage: tarnwick cloud register <agent_id> <server-url> [--db P]\n")


def test_plain_http_token_warning(run_tarnwick, child_env, tmp_path):
    env = dict(child_env, TARNWICK_HTTP_AUTH_TOKEN="t0ken")
    # No server listens there; the warning comes before the request.
    err = fail(run_tarnwick("pull", "http://example.invalid:9/agents/x", "--db",
                            str(tmp_path / "x.db"), env=env))
    assert err.startswith("warning: sending a bearer token over plain http to example.invalid\n")
    assert "t0ken" not in err


# Run in a new user and mount namespace: mounts a small tmpfs on argv[1] holding a copy of argv[2],
# fills it, runs the rest of argv, and prints what it answered and every file on the tmpfs (but the
# filler) before and after, as JSON. Nothing it mounts outlives it.
ON_A_FULL_DISK = r"""
import hashlib, json, os, subprocess, sys
disk, stage, command = sys.argv[1], sys.argv[2], sys.argv[3:]
mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tw-full", disk],
                         capture_output=True)
if mounted.returncode != 0:
    print(json.dumps({"skip": mounted.stderr.decode()}))
    sys.exit(0)
subprocess.run(["cp", "-a", stage + "/.", disk], check=True)
fd = os.open(os.path.join(disk, ".filler"), os.O_WRONLY | os.O_CREAT, 0o600)
try:
    while True:
        os.write(fd, bytes(65536))
except OSError:
    pass
os.close(fd)

def files():
    out = {}
    for folder, _, names in os.walk(disk):
        for name in names:
            path = os.path.join(folder, name)
            if name != ".filler":
                with open(path, "rb") as f:
                    out[os.path.relpath(path, disk)] = hashlib.sha256(f.read()).hexdigest()
    return out

before = files()
run = subprocess.run(command, capture_output=True)
print(json.dumps({"rc": run.returncode, "stderr": run.stderr.decode(), "before": before,
                  "after": files()}))
"""


def on_a_full_disk(disk, command, env):
    """Runs `command` with the folder `disk` on a full tmpfs (holding what `disk` holds now)."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare here")
    stage = disk.parent / (disk.name + ".stage")
    disk.rename(stage)
    disk.mkdir()
    try:
        run = subprocess.run(["unshare", "-rm", sys.executable, "-c", ON_A_FULL_DISK, str(disk),
                              str(stage), *command], capture_output=True, env=env, timeout=120)
    finally:
        disk.rmdir()
        stage.rename(disk)
    if run.returncode != 0:
        pytest.skip("no mount namespace can be made here: " + run.stderr.decode())
    report = json.loads(run.stdout)
    if "skip" in report:
        pytest.skip("no tmpfs can be mounted here: " + report["skip"])
    return report


@pytest.mark.parametrize("command", ["commit", "push"])
def test_full_disk_names_the_file_and_changes_nothing(command, run_tarnwick, child_env, tmp_path):
    db = str(tmp_path / "mine.db")
    remote = tmp_path / "remote"
    lesson(run_tarnwick, tmp_path, db, "one")
    ok(run_tarnwick("push", str(remote), "--db", db))
    if command == "commit":
        f = tmp_path / "more.jsonl"
        f.write_text(
            json.dumps({"type": "chunk", "id": "c", "text": "two decision"}) + "\n" +
            json.dumps({"type": "chunk", "id": "d", "text": "two outcome"}) + "\n" +
            json.dumps({"type": "edge", "from_id": "c", "to_id": "d", "relation": "caused"}) + "\n")
        ok(run_tarnwick("import", str(f), "--db", db))
        disk, args = tmp_path / "mine.db.vq", ["commit", "-m", "two", "--db", db]
    else:
        lesson(run_tarnwick, tmp_path, db, "two")
        disk, args = remote, ["push", str(remote), "--db", db]

    report = on_a_full_disk(disk, [TARNWICK, *args], child_env)
    assert report["rc"] == 1, report
    assert re.fullmatch(f"{re.escape(str(disk))}/objects/[0-9a-f]{{64}}: "
                        "No space left on device\n", report["stderr"]), report["stderr"]
    assert report["after"] == report["before"]
