"""`sleep --restore` of the console script: its source read as SQLite reads it; signals mid-way."""

import os
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import TARNWICK, signals_at


def _make_store(run_tarnwick, path, edges, pad_rows=0):
    """A migrated store of `edges` decisions; `pad_rows` rows of an indexed extra table make its
    full check take a second or so."""
    assert run_tarnwick("sleep", "--dry-run", "--db", path).returncode == 0
    conn = sqlite3.connect(path)
    conn.executescript(f"""
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {edges})
        INSERT INTO chunks (id, text, created_at)
          SELECT 'd' || i, 'put a cache in front of service ' || i, 1000 + i FROM n
          UNION ALL SELECT 'o' || i, 'latency of service ' || i || ' fell', 1000 + i FROM n;
        INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time,
                                  discovered_at)
          SELECT 'd' || substr(id, 2), id, 'caused', 0.6, 'ops', 1000, 1000
          FROM chunks WHERE id LIKE 'o%';
        CREATE TABLE pad (id INTEGER PRIMARY KEY, k BLOB, b BLOB);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {pad_rows})
        INSERT INTO pad (k, b) SELECT randomblob(12), randomblob(60) FROM n WHERE {pad_rows} > 0;
        CREATE INDEX pad_k ON pad (k);
        CREATE INDEX pad_b ON pad (substr(b, 1, 12));
    """)
    conn.commit()
    conn.close()


def _query(path, sql):
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def _killed_mid_write(path, statements, journal_mode):
    """Runs `statements` on `path` in a child that SIGKILL ends right after them: with no COMMIT
    among them, its changes spill into the file (a cache of two pages) and the journal stays hot;
    in WAL mode a commit lives only in the log (no checkpoint ran)."""
    pid = os.fork()
    if pid == 0:
        try:
            conn = sqlite3.connect(path, isolation_level=None)
            conn.execute(f"PRAGMA journal_mode={journal_mode}")
            conn.execute("PRAGMA cache_size=2")
            conn.execute("PRAGMA wal_autocheckpoint=0")
            for sql in statements:
                conn.execute(sql)
        finally:
            os.kill(os.getpid(), signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status)


def _folder(path):
    """Every file in the folder with its size, modification time and bytes."""
    out = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        st = os.lstat(full)
        with open(full, "rb") as f:
            out[name] = (st.st_size, st.st_mtime_ns, f.read())
    return out


def test_a_hot_journal_is_rolled_back_in_the_copy(run_tarnwick, db_path, tmp_path):
    os.makedirs(os.path.dirname(db_path))
    source = str(tmp_path / "src" / "crashed.db")
    os.makedirs(os.path.dirname(source))
    _make_store(run_tarnwick, source, 500)
    conn = sqlite3.connect(source)
    conn.execute("PRAGMA journal_mode=DELETE")
    conn.close()
    _killed_mid_write(source, ["BEGIN", "UPDATE causal_edges SET confidence = 0.123"], "DELETE")
    assert os.path.exists(source + "-journal")
    before = _folder(os.path.dirname(source))

    out = run_tarnwick("sleep", "--restore", source, "--db", db_path)
    assert out.returncode == 0, out.stderr
    confidences = _query(db_path, "SELECT confidence, count(*) FROM causal_edges GROUP BY 1")
    assert confidences == [(0.6, 500)]
    assert _folder(os.path.dirname(source)) == before


def test_the_log_is_read_beside_the_file_a_link_or_standard_input_leads_to(run_tarnwick, db_path,
                                                                           tmp_path):
    os.makedirs(os.path.dirname(db_path))
    source = str(tmp_path / "s.db")
    _make_store(run_tarnwick, source, 500)
    # Committed, and then only in the log: the writer died before any checkpoint.
    _killed_mid_write(source, [
        "BEGIN",
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time,"
        " discovered_at) SELECT from_id, to_id, 'prevented', 0.6, 'ops', 1000, 1000"
        " FROM causal_edges WHERE id <= 50",
        "COMMIT"], "WAL")
    assert os.path.getsize(source + "-wal") > 0
    os.symlink("s.db", tmp_path / "latest.db")

    link = run_tarnwick("sleep", "--restore", str(tmp_path / "latest.db"), "--db", db_path)
    assert link.returncode == 0, link.stderr
    assert _query(db_path, "SELECT count(*) FROM causal_edges") == [(550,)]

    other = str(tmp_path / "other.db")
    piped = subprocess.run(f'"{TARNWICK}" sleep --restore /dev/stdin --db "{other}" < "{source}"',
                           shell=True, capture_output=True, timeout=60)
    assert piped.returncode == 0, piped.stderr
    assert _query(other, "SELECT count(*) FROM causal_edges") == [(550,)]

    # Standard input open on a file since deleted: its log cannot be told to be its own.
    os.link(source, tmp_path / "gone.db")
    os.link(source + "-wal", tmp_path / "gone.db-wal")
    with open(tmp_path / "gone.db", "rb") as gone:
        os.remove(tmp_path / "gone.db")
        refused = subprocess.run([TARNWICK, "sleep", "--restore", "/dev/stdin", "--db", other],
                                 stdin=gone, capture_output=True, timeout=60)
    assert refused.returncode == 1
    assert refused.stderr.decode() == (
        f"cannot read /dev/stdin: the file it leads to is not at {tmp_path / 'gone.db'} (deleted),"
        " so its log cannot be found beside it\n")


def _leftovers(folder):
    return [n for n in os.listdir(folder) if ".restore-" in n or ".tmp-" in n]


def _wait_for_private_copy(folder, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if any(n.startswith("causal.restore-") for n in os.listdir(folder)):
            return True
        time.sleep(0.001)
    return False


@pytest.fixture
def padded(run_tarnwick, db_path, tmp_path):
    """A source whose full check takes a second or so, and a store to restore it over."""
    source = str(tmp_path / "padded.db")
    _make_store(run_tarnwick, source, 300, pad_rows=400000)
    _make_store(run_tarnwick, db_path, 20)
    return source


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_restore_ended_by_a_signal_leaves_nothing(child_env, db_path, padded, sig):
    folder = os.path.dirname(db_path)
    old = _query(db_path, "SELECT count(*) FROM causal_edges")
    # The signal's action is the default at the start, as at a terminal.
    proc = subprocess.Popen([TARNWICK, "sleep", "--restore", padded, "--db", db_path],
                            env=child_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    try:
        assert _wait_for_private_copy(folder, proc)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Ended there and then, as the program ends at a terminal: never run on to its end first.
    assert proc.returncode == -sig
    assert b"Traceback" not in err
    assert _leftovers(folder) == []
    assert _query(db_path, "PRAGMA integrity_check") == [("ok",)]
    assert _query(db_path, "SELECT count(*) FROM causal_edges") in (old, [(300,)])


def test_a_restore_killed_outright_leaves_its_copy_to_the_next(run_tarnwick, child_env, db_path,
                                                               padded):
    folder = os.path.dirname(db_path)
    proc = subprocess.Popen([TARNWICK, "sleep", "--restore", padded, "--db", db_path],
                            env=child_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert _wait_for_private_copy(folder, proc)
        time.sleep(0.2)
    finally:
        proc.kill()
        proc.wait()
    assert [n for n in os.listdir(folder) if n.startswith("causal.restore-")]

    again = run_tarnwick("sleep", "--restore", padded, "--db", db_path)
    assert again.returncode == 0, again.stderr
    assert [n for n in os.listdir(folder) if n.startswith("causal.restore-")] == []
    assert _query(db_path, "SELECT count(*) FROM causal_edges") == [(300,)]


def test_an_immutable_sleep_ended_by_a_signal_leaves_no_copy(child_env, padded):
    """The consolidated copy `sleep --immutable` builds beside the store goes with the process."""
    folder = os.path.dirname(padded)
    proc = subprocess.Popen([TARNWICK, "sleep", "--immutable", "--db", padded], env=child_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=signals_at(signal.SIG_DFL, signal.SIGTERM))
    try:
        deadline = time.monotonic() + 60
        while not any(".tmp-" in n for n in os.listdir(folder)):
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.001)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGTERM
    assert [n for n in os.listdir(folder) if ".tmp-" in n or ".consolidated-" in n] == []
