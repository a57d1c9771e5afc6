"""Clone, pull and checkout stage their work in folders and temp stores of their own, made afresh
beside whatever a killed process with the same pid left at those names, and the copies and
backups of a private store stay private."""

import json
import os
import signal
import sqlite3
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import TARNWICK, signals_at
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


def run_together(commands, env, timeout=60):
    """Starts every command at once and waits for them all: (exit status, stdout, stderr) each."""
    procs = [subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for cmd in commands]
    said = []
    try:
        for proc in procs:
            out, err = proc.communicate(timeout=timeout)
            said.append((proc.returncode, out.decode(), err.decode()))
    except subprocess.TimeoutExpired:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        raise
    return said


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
        said = run_together([["unshare", "-pf", "--mount-proc", TARNWICK, "clone", str(remote),
                               "--db", str(tmp_path / f"r{round_}-{i}.db")] for i in range(2)], env)
        for code, out, err in said:
            assert code == 0, (round_, err)
            assert out.startswith("Cloned agent local"), out
    assert os.listdir(staging) == []


# Two clones into one target, started together round after round: the one that says it cloned
# keeps its store, branch and origin, and the other is refused and takes none of them away.
def test_clones_racing_for_one_target_leave_the_winner_whole(tmp_path, remote, run_tarnwick,
                                                             child_env):
    head = (remote / "refs" / "heads" / "main").read_text().strip()
    for round_ in range(20):
        db = tmp_path / f"race{round_}" / "c.db"
        state = Path(str(db) + ".vq")
        said = run_together([[TARNWICK, "clone", str(remote), "--db", str(db)]] * 2, child_env)
        assert sorted(code for code, _, _ in said) == [0, 1], (round_, said)
        for code, out, err in said:
            if code == 0:
                assert out.startswith("Cloned agent local \u00b7 edges 2"), out
            else:
                assert err == f"refusing to clone over existing DB {db}\n", err
        assert sorted(os.listdir(db.parent)) == ["c.db", "c.db.vq"], round_
        assert (state / "refs" / "heads" / "main").read_text().strip() == head
        assert (state / "HEAD").read_text().strip() == "ref: refs/heads/main"
        log = ok(run_tarnwick("log", "--db", str(db)))
        assert "(second)" in log and "(first)" in log, log
        remotes = json.loads((state / "config.json").read_text())["remotes"]
        assert remotes["origin"]["url"] == f"file://{remote}"


# Scripts run jobs one at a time under flock(1) on a folder of theirs. A clone or a checkout
# into that folder goes on at once, whether the lock is its own parent's or another process's.
def test_a_lock_on_the_stores_folder_holds_up_neither_clone_nor_checkout(tmp_path, remote,
                                                                         child_env):
    folder = tmp_path / "mem"
    folder.mkdir()

    def run(*args, under_flock=False):
        cmd = [TARNWICK, *args]
        if under_flock:
            cmd = ["flock", str(folder), *cmd]
        # Well within the 30 s a placing command would wait for a lock held by another.
        return ok(subprocess.run(cmd, env=child_env, capture_output=True, timeout=20))

    for name, holder_cmd in (("parent", None), ("other", ["flock", str(folder), "sleep", "60"])):
        db = folder / f"{name}.db"
        holder = subprocess.Popen(holder_cmd) if holder_cmd else None
        try:
            if holder:
                deadline = time.monotonic() + 30
                while subprocess.run(["flock", "-n", str(folder), "true"]).returncode == 0:
                    assert time.monotonic() < deadline, "the folder was never locked"
                    time.sleep(0.01)
            assert run("clone", str(remote), "--db", str(db),
                       under_flock=not holder).startswith("Cloned agent local")
            assert run("checkout", "HEAD~1", "--db", str(db),
                       under_flock=not holder).startswith("checkout ")
        finally:
            if holder:
                holder.kill()
                holder.wait()
        assert "(first)" in run("log", "--db", str(db))
        assert len(os.listdir(Path(str(db) + ".vq") / "backups")) == 1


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


BIG_EDGES = 40000


@pytest.fixture(scope="module")
def big_remote(tmp_path_factory):
    """A folder remote whose one commit holds BIG_EDGES edges (~20 MB): long enough to download
    and apply that a clone can be interrupted in either step."""
    root = tmp_path_factory.mktemp("big")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARNWICK_") and k != "DEEPSEEK_API_KEY"}
    env["HOME"] = str(root)
    records = root / "records.jsonl"
    with open(records, "w") as f:
        for i in range(BIG_EDGES):
            f.write(json.dumps({"type": "chunk", "id": f"d{i}",
                                "text": f"decision {i} moved the cache in front of the queue"})
                    + "\n")
            f.write(json.dumps({"type": "chunk", "id": f"o{i}",
                                "text": f"outcome {i} latency fell and the queue drained"}) + "\n")
            f.write(json.dumps({"type": "edge", "from_id": f"d{i}", "to_id": f"o{i}",
                                "relation": "caused"}) + "\n")
    origin = root / "origin.db"
    folder = root / "remote"
    for args in (["import", str(records)], ["commit", "-m", "big"], ["push", str(folder)]):
        result = subprocess.run([TARNWICK, *args, "--db", str(origin)], env=env,
                                capture_output=True, timeout=600)
        assert result.returncode == 0, result.stderr.decode()
    return folder


def start_clone(args, env, seen):
    """Starts `args` and waits until `seen()` finds what it looks for; returns the process."""
    proc = subprocess.Popen([TARNWICK, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            preexec_fn=signals_at(signal.SIG_DFL, signal.SIGTERM))
    deadline = time.monotonic() + 120
    while not seen():
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            out, err = proc.communicate()
            pytest.fail(f"the clone was not caught in time: {err.decode()}")
        time.sleep(0.001)
    return proc


def check_cloned(result, db, remote):
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().startswith(f"Cloned agent local \u00b7 edges {BIG_EDGES} ")
    state = Path(str(db) + ".vq")
    head = (remote / "refs" / "heads" / "main").read_text().strip()
    assert (state / "refs" / "heads" / "main").read_text().strip() == head
    assert (state / "HEAD").read_text().strip() == "ref: refs/heads/main"
    remotes = json.loads((state / "config.json").read_text())["remotes"]
    assert remotes["origin"]["url"] == f"file://{remote}"
    con = sqlite3.connect(db)
    try:
        assert con.execute("SELECT COUNT(*) FROM causal_edges").fetchone()[0] == BIG_EDGES
    finally:
        con.close()
    return remotes


def interrupt_scene(tmp_path, child_env, name):
    """An empty temp folder of its own (TMPDIR in the environment returned) and an empty folder
    `name` for the store: (temp folder, environment, store folder)."""
    staging = tmp_path / "tmp"
    staging.mkdir()
    target = tmp_path / name
    target.mkdir()
    return staging, dict(child_env, TMPDIR=str(staging)), target


# A clone ended by a signal while it downloads or while it applies leaves nothing at the store's
# path, and the same clone then runs to its end. SIGTERM removes what the clone had staged; after
# kill -9 a temporary leftover may stay, under a name no later clone takes.
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
@pytest.mark.parametrize("step", ["downloading", "applying"])
def test_interrupted_clone_runs_again(big_remote, sig, step, tmp_path, child_env):
    staging, env, target = interrupt_scene(tmp_path, child_env, "c")
    db = target / "c.db"
    state = Path(str(db) + ".vq")
    args = ["clone", str(big_remote), "--db", str(db)]

    def seen():
        if step == "downloading":
            return os.listdir(staging)
        return [n for n in os.listdir(target) if n.startswith(".c.db.clone.tmp-")]

    proc = start_clone(args, env, seen)
    assert not db.exists() and not state.exists()
    proc.send_signal(sig)
    proc.communicate(timeout=60)
    assert proc.returncode == -sig
    assert not db.exists() and not state.exists()
    if sig == signal.SIGTERM:
        assert os.listdir(staging) == []
        assert os.listdir(target) == []

    again = subprocess.run([TARNWICK, *args], env=env, capture_output=True, timeout=300)
    if sig == signal.SIGTERM:
        assert os.listdir(staging) == []
        assert sorted(os.listdir(target)) == ["c.db", "c.db.vq"]
    check_cloned(again, db, big_remote)


# A pull into a store that does not exist yet, ended by SIGTERM while it downloads or while it
# applies, leaves nothing at the store's name or beside it, and the same pull then runs to its end.
@pytest.mark.parametrize("step", ["downloading", "applying"])
def test_interrupted_pull_into_a_new_store_leaves_nothing(big_remote, step, tmp_path, child_env):
    staging, env, target = interrupt_scene(tmp_path, child_env, "p")
    db = target / "p.db"
    args = ["pull", str(big_remote), "--db", str(db)]

    def seen():
        if step == "downloading":
            return os.listdir(staging)
        return db.exists()

    proc = start_clone(args, env, seen)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGTERM
    assert os.listdir(target) == []
    assert os.listdir(staging) == []

    again = subprocess.run([TARNWICK, *args], env=env, capture_output=True, timeout=300)
    assert again.returncode == 0, again.stderr.decode()
    assert again.stdout.decode().startswith(f"pulled 1 commit(s)"), again.stdout
    assert sorted(os.listdir(target)) == ["p.db", "p.db.vq"]
    assert os.listdir(staging) == []


# Remotes registered for the store before it is cloned stay through an interrupted clone and
# its rerun, which finds the remote by that name.
def test_interrupted_clone_keeps_the_state_folder_it_found(big_remote, tmp_path, child_env):
    env = dict(child_env, TMPDIR=str(tmp_path))
    db = tmp_path / "c" / "c.db"
    state = Path(str(db) + ".vq")
    ok(subprocess.run([TARNWICK, "remote", "add", "src", str(big_remote), "--db", str(db)],
                      env=env, capture_output=True, timeout=60))
    before = {p.relative_to(state): p.read_bytes() if p.is_file() else None
              for p in state.rglob("*")}
    args = ["clone", "src", "--db", str(db)]

    def temp_store():
        return [n for n in os.listdir(db.parent) if n.startswith(".c.db.clone.tmp-")]

    for sig in (signal.SIGTERM, signal.SIGKILL):
        proc = start_clone(args, env, temp_store)
        proc.send_signal(sig)
        proc.communicate(timeout=60)
        assert proc.returncode == -sig
        assert not db.exists()
        assert {p.relative_to(state): p.read_bytes() if p.is_file() else None
                for p in state.rglob("*")} == before
    remotes = check_cloned(
        subprocess.run([TARNWICK, *args], env=env, capture_output=True, timeout=300), db,
        big_remote)
    assert remotes["src"] == {"url": str(big_remote)}
