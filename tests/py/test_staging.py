"""Clone, pull and checkout stage their work in folders and temp stores of their own, made afresh
beside whatever a killed process with the same pid left at those names, and the copies and
backups of a private store stay private."""

import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import TARNWICK
from test_sync_locks import pid_namespace_works

PLANTED = b"planted by another process"
# The first numbers a fresh process tries, and a few more for the temp files it made before.
NUMBERS = range(8)


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def add_lesson(run_tarnwick, db, tmp_path, label):
    records = tmp_path / f"{label}.jsonl"
    records.write_text("".join(json.dumps(r) + "\n" for r in [
        {"type": "chunk", "id": f"{label}-d", "text": f"{label} decision"},
        {"type": "chunk", "id": f"{label}-o", "text": f"{label} outcome"},
        {"type": "edge", "from_id": f"{label}-d", "to_id": f"{label}-o", "relation": "caused"}]))
    ok(run_tarnwick("import", str(records), "--db", str(db)))
    ok(run_tarnwick("commit", "-m", label, "--db", str(db)))


def plant(kind, path, victim):
    if kind == "link":
        path.symlink_to(victim)
    elif kind == "file":
        path.write_bytes(PLANTED)
    else:
        path.mkdir()
        (path / "kept").write_bytes(PLANTED)


def untouched(kind, path, victim):
    if kind == "link":
        return path.is_symlink() and os.readlink(path) == str(victim)
    if kind == "file":
        return not path.is_symlink() and path.is_file() and path.read_bytes() == PLANTED
    return (not path.is_symlink() and path.is_dir() and os.listdir(path) == ["kept"]
            and (path / "kept").read_bytes() == PLANTED)


def as_pid_1(args, env, timeout=60):
    return subprocess.run(["unshare", "-pf", "--mount-proc", TARNWICK, *args], env=env,
                          capture_output=True, timeout=timeout)


@pytest.fixture
def remote(run_tarnwick, tmp_path):
    """A folder remote holding two commits, pushed from a store of its own."""
    origin = tmp_path / "origin" / "o.db"
    folder = tmp_path / "remote"
    for label in ("first", "second"):
        add_lesson(run_tarnwick, origin, tmp_path, label)
    ok(run_tarnwick("push", str(folder), "--db", str(origin)))
    return folder


def clone_case(tmp_path, run_tarnwick, remote, env):
    staging = tmp_path / "tmp"
    staging.mkdir()
    env["TMPDIR"] = str(staging)
    db = tmp_path / "c" / "c.db"
    names = [staging / f".tarnwick-clone-1-{n}" for n in NUMBERS]

    def check(out):
        assert out.startswith("Cloned agent local \u00b7 edges 2"), out

    return ["clone", str(remote), "--db", str(db)], names, staging, check


def pull_case(tmp_path, run_tarnwick, remote, env):
    db = tmp_path / "b" / "b.db"
    ok(run_tarnwick("clone", str(remote), "--db", str(db)))
    ok(run_tarnwick("checkout", "HEAD~1", "--db", str(db)))
    state = Path(str(db) + ".vq")
    names = [state / f".incoming-1-{n}" for n in NUMBERS]

    def check(out):
        assert out.startswith("pulled 1 commit(s) \u2192 working tree updated (edges 2"), out

    return ["pull", "--db", str(db)], names, state, check


def checkout_case(tmp_path, run_tarnwick, remote, env):
    db = tmp_path / "a" / "a.db"
    ok(run_tarnwick("clone", str(remote), "--db", str(db)))
    names = [db.parent / f".a.db.checkout.tmp-1-{n}" for n in NUMBERS]

    def check(out):
        assert "(edges 1, meta_edges 0, chunks 2 restored)" in out, out

    return ["checkout", "HEAD~1", "--db", str(db)], names, db.parent, check


@pytest.mark.parametrize("kind", ["link", "file", "folder"])
@pytest.mark.parametrize("case", [clone_case, pull_case, checkout_case],
                         ids=["clone", "pull", "checkout"])
def test_names_a_killed_process_left_are_passed_over(case, kind, tmp_path, run_tarnwick, remote,
                                                     child_env):
    if not pid_namespace_works():
        pytest.skip("no new pid namespace can be made here")
    env = dict(child_env)
    args, names, folder, check = case(tmp_path, run_tarnwick, remote, env)
    victim = tmp_path / "victim"
    victim.mkdir()
    for name in names:
        plant(kind, name, victim)
    before = set(os.listdir(folder))

    result = as_pid_1(args, env)
    check(ok(result))
    assert os.listdir(victim) == []
    assert [n.name for n in names if not untouched(kind, n, victim)] == []
    # What the command staged there went with it, and nothing else did.
    assert set(os.listdir(folder)) == before


def test_clones_as_pid_1_sharing_one_temp_folder(tmp_path, remote, child_env):
    if not pid_namespace_works():
        pytest.skip("no new pid namespace can be made here")
    staging = tmp_path / "tmp"
    staging.mkdir()
    env = dict(child_env, TMPDIR=str(staging))
    for round_ in range(4):
        clones = [subprocess.Popen(["unshare", "-pf", "--mount-proc", TARNWICK, "clone",
                                    str(remote), "--db", str(tmp_path / f"r{round_}-{i}.db")],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                  for i in range(2)]
        for proc in clones:
            try:
                out, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                raise
            assert proc.returncode == 0, (round_, err.decode())
            assert out.decode().startswith("Cloned agent local"), out
    assert os.listdir(staging) == []


def modes_wider_than(mode, paths):
    return {str(p): oct(stat.S_IMODE(p.stat().st_mode)) for p in paths
            if p.exists() and stat.S_IMODE(p.stat().st_mode) & ~mode}


def test_copies_of_a_private_store_stay_private(run_tarnwick, tmp_path, remote):
    db = tmp_path / "p" / "p.db"
    state = Path(str(db) + ".vq")
    old_mask = os.umask(0o022)
    try:
        ok(run_tarnwick("clone", str(remote), "--db", str(db)))
        for path in (db, Path(str(db) + "-wal"), Path(str(db) + "-shm")):
            if path.exists():
                path.chmod(0o600)
        stores = [db, Path(str(db) + "-wal"), Path(str(db) + "-shm")]

        ok(run_tarnwick("checkout", "HEAD~1", "--db", str(db)))
        assert db.exists() and len(os.listdir(state / "backups")) == 1
        assert modes_wider_than(0o600, stores + list((state / "backups").iterdir())) == {}

        assert ok(run_tarnwick("pull", "--db", str(db))).startswith("pulled 1 commit(s)")
        assert len(os.listdir(state / "backups")) == 2
        assert modes_wider_than(0o600, stores + list((state / "backups").iterdir())) == {}
    finally:
        os.umask(old_mask)
