"""The `sleep` and `drift` commands of the console script on real store files."""

import datetime
import json
import os
import sqlite3
import time

import pytest


def _edge(conn, decision, outcome, *, confidence=0.5, tag=None, discovered_at=None,
          event_time=1000):
    discovered_at = discovered_at or int(time.time())
    for text in (decision, outcome):
        conn.execute("INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?, ?, ?)",
                     ("c-" + text, text, discovered_at))
    cur = conn.execute(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time, "
        "discovered_at) VALUES (?, ?, 'caused', ?, ?, ?, ?)",
        ("c-" + decision, "c-" + outcome, confidence, tag, event_time, discovered_at))
    return cur.lastrowid


def _dump(path):
    conn = sqlite3.connect(path)
    try:
        return [conn.execute(sql).fetchall() for sql in (
            "SELECT id, confidence, valid_to, last_accessed_at, bias_flag FROM causal_edges",
            "SELECT id, q_value FROM chunks ORDER BY id",
            "SELECT id, from_id, to_id, relation FROM meta_causal_edges")]
    finally:
        conn.close()


@pytest.fixture
def store(run_tarnwick, db_path):
    """A migrated store with duplicate edges to merge."""
    assert run_tarnwick("sleep", "--dry-run").returncode == 0
    conn = sqlite3.connect(db_path)
    with conn:
        for _ in range(3):
            _edge(conn, "pin the compiler version", "build failed", tag="ci")
        _edge(conn, "cache the wheels", "it passed", tag="ci")
    conn.close()
    return db_path


def _live(path):
    conn = sqlite3.connect(path)
    try:
        return conn.execute("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL").fetchone()[0]
    finally:
        conn.close()


def test_sleep_in_place_and_dry_run(run_tarnwick, store):
    before = _dump(store)
    dry = run_tarnwick("sleep", "--dry-run")
    assert dry.returncode == 0, dry.stderr
    text = dry.stdout.decode()
    assert text.startswith("=== Sleep Consolidation Report (DRY RUN) ===\nDB: " + store)
    assert "  redundant edges merged: 2\n" in text
    assert "\n(dry run — no changes were written)\n" in text
    assert _dump(store) == before

    real = run_tarnwick("sleep")
    assert real.returncode == 0, real.stderr
    err = real.stderr.decode()
    assert err.startswith("[sleep] store opened, starting consolidation\n"
                          "[consolidate] stage 0 done (diversity ")
    assert err.endswith("[sleep] consolidation returned\n")
    assert "  redundant edges merged: 2\n" in real.stdout.decode()
    assert _live(store) == 2


def test_sleep_auto_skips_a_store_without_chunks(run_tarnwick, db_path):
    out = run_tarnwick("sleep", "--auto")
    assert out.returncode == 0
    assert out.stdout.decode() == ("=== Sleep Consolidation: SKIPPED (recent diversity 0.00 < 0.4)"
                                   " — nothing new to consolidate ===\n")


def test_immutable_consolidates_a_copy_and_refuses_to_overwrite(run_tarnwick, store):
    before = _dump(store)
    folder = os.path.dirname(store)
    out = run_tarnwick("sleep", "--immutable", "--dry-run")
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode()
    assert text.startswith("=== Sleep Consolidation (IMMUTABLE — new store) ===\n"
                           f"  original untouched: {store}\n  consolidated store: {folder}/causal.consolidated-")
    copy = text.split("  consolidated store: ", 1)[1].split("\n", 1)[0]
    assert f"  to activate: sleep --restore {copy} [--db {store}]\n\n=== Sleep Consolidation Report ===" in text
    assert f"Consolidated store (original untouched): {copy}\n" in text
    assert _dump(store) == before
    assert _live(copy) == 2

    # A rerun within the same second would target an existing name: refused, nothing written.
    now = datetime.datetime.now(datetime.timezone.utc)
    taken = []
    for s in range(0, 30):
        name = os.path.join(folder, "causal.consolidated-" +
                            (now + datetime.timedelta(seconds=s)).strftime("%Y%m%d_%H%M%S"))
        if not os.path.exists(name):
            open(name, "w").close()
            taken.append(name)
    again = run_tarnwick("sleep", "--immutable")
    assert again.returncode == 1
    message = again.stderr.decode()
    assert "already exists — refusing to overwrite" in message
    assert all(os.path.getsize(name) == 0 for name in taken)
    assert _dump(store) == before


def _consolidated(tmp_path):
    path = str(tmp_path / "consolidated.db")
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA page_size=2048")  # as a copy of a store has
    with conn:
        conn.execute("CREATE TABLE chunks (id TEXT PRIMARY KEY, text TEXT, created_at INTEGER)")
        conn.execute("CREATE TABLE causal_edges (id INTEGER PRIMARY KEY, from_id TEXT, to_id TEXT)")
        conn.execute("CREATE TABLE marker (v TEXT)")
        conn.execute("INSERT INTO marker VALUES ('consolidated')")
    conn.close()
    return path


def _files(path):
    return {name: open(name, "rb").read() for name in (path, path + "-wal") if os.path.exists(name)}


@pytest.mark.parametrize("damaged", [False, True])
def test_restore_is_refused_while_another_process_has_the_store_open(run_tarnwick, store, tmp_path,
                                                                     damaged):
    consolidated = _consolidated(tmp_path)
    if damaged:
        # Only the full check of the copy would find it wanting; the store in use is told first.
        with open(consolidated, "r+b") as f:
            f.seek(2048)  # the type of the second page, a table's root
            f.write(b"\xff")
    # A writer keeps the store open in WAL mode; its last rows live only in the log.
    live = sqlite3.connect(store)
    live.execute("PRAGMA journal_mode=WAL")
    live.execute("PRAGMA wal_autocheckpoint=0")
    with live:
        _edge(live, "only in the log", "it passed")
    assert os.path.getsize(store + "-wal") > 0
    before = _files(store)
    listing = sorted(os.listdir(os.path.dirname(store)))
    try:
        out = run_tarnwick("sleep", "--restore", consolidated, "--db", store)
        assert (out.returncode, out.stdout, out.stderr.decode()) == (
            1, b"", "database is in use by another process; stop it before restore\n")
        assert _files(store) == before
        assert sorted(os.listdir(os.path.dirname(store))) == listing  # no backup either
        # The writer goes on with its own store.
        with live:
            _edge(live, "written after the refusal", "it passed")
        marker = live.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'marker'")
        assert marker.fetchone() == (0,)
    finally:
        live.close()


def test_restore_onto_a_store_with_a_log_left_behind(run_tarnwick, store, tmp_path):
    consolidated = _consolidated(tmp_path)
    live = sqlite3.connect(store)
    live.execute("PRAGMA journal_mode=WAL")
    live.execute("PRAGMA wal_autocheckpoint=0")
    with live:
        _edge(live, "only in the log", "it passed")
    # The database and its log as a writer that died would leave them: nobody holds them.
    left = str(tmp_path / "left" / "causal.db")
    os.makedirs(os.path.dirname(left))
    for suffix in ("", "-wal"):
        with open(store + suffix, "rb") as src, open(left + suffix, "wb") as dst:
            dst.write(src.read())
    live.close()

    out = run_tarnwick("sleep", "--restore", consolidated, "--db", left)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    backup = lines[0].removeprefix("Backed up current store: ")
    assert os.path.basename(backup).startswith("causal.bak.")
    assert lines[1:] == [f"Restored consolidated store: {consolidated} → {left}",
                         f"Backup (rollback): {backup}"]
    fresh = sqlite3.connect(left)
    assert fresh.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert fresh.execute("SELECT v FROM marker").fetchall() == [("consolidated",)]
    fresh.close()
    # The backup holds what was only in the log.
    old = sqlite3.connect(backup)
    assert old.execute("SELECT COUNT(*) FROM chunks WHERE text = 'only in the log'").fetchone() == (1,)
    old.close()

    # A second restore in the same second gets a fresh backup name.
    again = run_tarnwick("sleep", "--restore", consolidated, "--db", left)
    assert again.returncode == 0
    second = again.stdout.decode().splitlines()[0].removeprefix("Backed up current store: ")
    assert second != backup and os.path.exists(backup)


@pytest.mark.parametrize("args,message", [
    (["--restore"], "--restore requires a path\nUsage: tarnwick sleep --restore <consolidated.db> [--db <PATH>]\n"),
    (["--restore", "x.db", "--db"], "unexpected arg: --db\nUsage: tarnwick sleep --restore <consolidated.db> [--db <PATH>]\n"),
    (["--restore", "x.db", "--dry-run"], "unexpected arg: --dry-run\nUsage: tarnwick sleep --restore <consolidated.db> [--db <PATH>]\n"),
    (["--restore", "missing.db"], "consolidated store not found: missing.db\n"),
    (["--bogus"], "unknown flag: --bogus\nUsage: tarnwick sleep [--db <PATH>] [--dry-run] [--auto] [--immutable] | sleep --restore <consolidated.db>\n"),
])
def test_sleep_argument_errors(run_tarnwick, db_path, args, message):
    out = run_tarnwick("sleep", *args)
    assert (out.returncode, out.stdout, out.stderr.decode()) == (1, b"", message)
    assert not os.path.exists(db_path)


def test_bad_store_files_are_refused_unchanged(run_tarnwick, tmp_path):
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not a database at all" * 200)
    newer = tmp_path / "newer.db"
    conn = sqlite3.connect(newer)
    conn.execute("PRAGMA user_version = 20")
    conn.execute("CREATE TABLE t (x)")
    conn.close()
    for path, text in ((junk, "file is not a database"), (newer, "newer")):
        before = path.read_bytes()
        for command in ("sleep", "drift"):
            out = run_tarnwick(command, "--db", str(path))
            assert out.returncode == 1, command
            assert text in out.stderr.decode()
            assert path.read_bytes() == before


def test_supersession_stage_reports_failed_judgements(run_tarnwick, store, child_env, fake_openai):
    conn = sqlite3.connect(store)
    with conn:
        _edge(conn, "cache the wheels", "it broke the build", event_time=2000)
    conn.close()
    env = dict(child_env, TARNWICK_LLM_API=fake_openai.url, TARNWICK_LLM_KEY="k")
    fake_openai.script({"path": "/chat/completions", "status": 500})
    out = run_tarnwick("sleep", "--dry-run", env=env)
    assert out.returncode == 0, out.stderr
    assert "⚠️ supersession: 1 of 1 LLM judgement(s) failed\n" in out.stderr.decode()
    assert "①.7 C7 supersession (LLM judge): 0 lesson(s) retired" in out.stdout.decode()

    fake_openai.script({"path": "/chat/completions",
                        "content": json.dumps({"supersedes": True, "reasoning": "newer"})})
    out = run_tarnwick("sleep", env=env)
    assert out.returncode == 0, out.stderr
    assert "①.7 C7 supersession (LLM judge): 1 lesson(s) retired" in out.stdout.decode()
    assert "judgement(s) failed" not in out.stderr.decode()
    conn = sqlite3.connect(store)
    retired = conn.execute("SELECT valid_to IS NOT NULL FROM causal_edges ce JOIN chunks c "
                           "ON c.id = ce.to_id WHERE c.text = 'it passed'").fetchone()
    conn.close()
    assert retired == (1,)


@pytest.mark.parametrize("args,first_line", [
    (["--days", "0"], "--days must be between 1 and 3650"),
    (["--days", "3651"], "--days must be between 1 and 3650"),
    (["--days", "-1"], "--days requires an integer"),
    (["--days", "1.5"], "--days requires an integer"),
    (["--days", "4294967296"], "--days requires an integer"),
    (["--polarity-shift"], "--polarity-shift requires a float"),
    (["--volume-ratio", "x"], "--volume-ratio requires a float"),
    (["--db"], "--db requires a path"),
    (["some/path.db"], "unknown flag: some/path.db"),
    (["--help"], "unknown flag: --help"),
])
def test_drift_option_errors(run_tarnwick, db_path, args, first_line):
    out = run_tarnwick("drift", *args)
    assert out.returncode == 1
    assert out.stdout == b""
    assert out.stderr.decode() == (first_line + "\nUsage: tarnwick drift [--db <PATH>] [--json] [--days N]\n"
                                   "                     [--polarity-shift F] [--confidence-shift F]\n"
                                   "                     [--volume-ratio F] [--feedback-share F]\n")
    assert not os.path.exists(db_path)


def test_drift_text_and_json(run_tarnwick, store):
    text = run_tarnwick("drift", "--days", "+14", "--polarity-shift", "1e-1")
    assert text.returncode == 0
    assert text.stdout.decode().startswith(
        "=== Drift Report (hardening §3.3) ===\nwindow: last 14 day(s); edges: 4 total / 4 valid\n")
    out = run_tarnwick("drift", "--json", "--json")
    doc = json.loads(out.stdout)
    assert list(doc) == ["generated_at", "window_days", "edges_total", "edges_valid", "bias",
                         "trends", "trend_alerts", "propagation", "self_reinforcement",
                         "section_errors"]
    assert doc["bias"]["low_variance"][0] == {"decision_text": "pin the compiler version",
                                               "repetitions": 3, "polarity": False}
    assert out.stdout.endswith(b"}\n")


def test_immutable_copy_beside_a_store_whose_path_has_a_quote(run_tarnwick, tmp_path):
    folder = tmp_path / "it's here"
    db = str(folder / "agent.main.db")
    assert run_tarnwick("sleep", "--db", db).returncode == 0
    out = run_tarnwick("sleep", "--immutable", "--db", db)
    assert out.returncode == 0, out.stderr
    copies = [p.name for p in folder.iterdir() if ".consolidated-" in p.name]
    assert len(copies) == 1 and copies[0].startswith("agent.main.consolidated-")
    assert f"  consolidated store: {folder / copies[0]}\n" in out.stdout.decode()


def test_stored_control_bytes_are_shown_not_sent_to_the_terminal(run_tarnwick, db_path):
    """A transcript's texts can hold terminal controls: the reports show them as escapes,
    while JSON output keeps the texts exact."""
    assert run_tarnwick("sleep", "--dry-run").returncode == 0
    now = int(time.time())
    title = "Edit \x1b]0;pwned\x07\x1b[2J file"
    conn = sqlite3.connect(db_path)
    with conn:
        for _ in range(3):
            _edge(conn, title, "build failed \x03", tag="ci\x1b[31m", discovered_at=now,
                  event_time=now)
        _edge(conn, "write_stdin \x03 chars \u009b2J", "it passed \x7f", tag="ci\x1b[31m",
              discovered_at=now, event_time=now)
    conn.close()

    raw = [bytes([b]) for b in range(0x20) if b not in (0x09, 0x0A)] + [b"\x7f"]
    raw += ["\u009b".encode()]
    for args in (["sleep", "--dry-run"], ["drift"]):
        got = run_tarnwick(*args)
        assert got.returncode == 0, got.stderr
        for stream in (got.stdout, got.stderr):
            assert not [c for c in raw if c in stream], args
        text = got.stdout.decode()
        assert "Edit \\x1b]0;pwned\\x07\\x1b[2J file" in text, args
        assert "[ci\\x1b[31m]" in text, args
    assert "write_stdin \\x03 chars \\u009b2J" in run_tarnwick("sleep", "--dry-run").stdout.decode()

    doc = json.loads(run_tarnwick("drift", "--json").stdout)
    assert doc["bias"]["low_variance"][0]["decision_text"] == title
