"""The snapshot commands run through the installed `tarnwick` on temporary stores: export and
import, commit, log and checkout."""

import json
import os
import sqlite3
import subprocess
import time

import pytest

from conftest import TARNWICK

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def add_edges(db, *pairs, relation="caused"):
    con = sqlite3.connect(db)
    for i, (decision, outcome) in enumerate(pairs):
        n = con.execute("SELECT COUNT(*) FROM chunks").fetchone()[0]
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, 1), (?, ?, 1)",
                    (f"d{n}", decision, f"o{n}", outcome))
        con.execute("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time,"
                    " discovered_at) VALUES (?, ?, ?, 0.9, ?, 1)", (f"d{n}", f"o{n}", relation, i))
    con.commit()
    con.close()


def create_store(run_tarnwick, tmp_path, db=None):
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    args = ["import", str(empty)] + (["--db", db] if db else [])
    ok(run_tarnwick(*args))


def count(db, sql):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql).fetchone()[0]
    finally:
        con.close()


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def fail(result):
    assert result.returncode == 1, result.stdout.decode()
    return result.stderr.decode()


def test_export_import_round_trip(run_tarnwick, db_path, tmp_path):
    create_store(run_tarnwick, tmp_path)
    add_edges(db_path, ("use redis", "latency fell password=hunter2"), ("add index", "query 10x"))
    out = tmp_path / "share.jsonl"
    text = ok(run_tarnwick("export", str(out)))
    assert "  redacted:    1\n" in text and text.startswith("=== Export complete ===\nDB:   ")
    lines = out.read_text().splitlines()
    assert json.loads(lines[0])["type"] == "header" and out.read_text().endswith("\n")
    assert any("[REDACTED]" in line for line in lines)
    ok(run_tarnwick("export", str(out), "--no-redact"))
    assert os.stat(out).st_mode & 0o777 == 0o600
    lines = out.read_text().splitlines()

    other = str(tmp_path / "other" / "b.db")
    assert ok(run_tarnwick("import", str(out), "--db", other)) == (
        "=== Import complete ===\n  imported:          2\n  skipped_duplicate: 0\n"
        "  skipped_invalid:   0\n")
    again = ok(run_tarnwick("import", str(out), "--db", other, "--align"))
    assert "  aligned:           2\n" in again
    back = tmp_path / "back.jsonl"
    ok(run_tarnwick("export", str(back), "--db", other, "--no-redact"))
    assert back.read_text().splitlines()[1:] == lines[1:]
    # Imported texts are found by the memory's own search.
    assert count(other, "SELECT COUNT(*) FROM bm25_index WHERE token = 'redis'") == 1


def test_usage_and_bad_input(run_tarnwick, tmp_path, db_path):
    assert fail(run_tarnwick("export")).startswith("Usage: tarnwick export <file.jsonl>")
    assert fail(run_tarnwick("import")).startswith("Usage: tarnwick import <file.jsonl>")
    assert fail(run_tarnwick("export", "f", "--since", "12x")) == (
        "--since must be an integer, got: 12x\n")
    missing = tmp_path / "nowhere" / "x.db"
    fail(run_tarnwick("import", str(tmp_path / "none.jsonl"), "--db", str(missing)))
    assert not missing.parent.exists()
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"type":"chunk","id":"a","text":"a"}\n{"type":"header","format_version":2}\n')
    assert "unsupported format_version Number(2) (expected 1)" in fail(
        run_tarnwick("import", str(bad), "--db", db_path))
    assert count(db_path, "SELECT COUNT(*) FROM chunks") == 0


def test_commit_log_checkout(run_tarnwick, db_path, tmp_path):
    assert ok(run_tarnwick("log")) == "(no commits yet)\n"
    create_store(run_tarnwick, tmp_path)
    first = ok(run_tarnwick("commit", "-m", "empty"))
    assert first.startswith("commit e3b0c442 \u2014 empty  (\u0394 edges +0")
    add_edges(db_path, ("a", "b"))
    ok(run_tarnwick("commit", "-m", "one"))
    add_edges(db_path, ("c", "d"))
    ok(run_tarnwick("commit", "-m", "two"))
    assert ok(run_tarnwick("commit", "-m", "same")) == "nothing to commit, working tree clean\n"
    oneline = ok(run_tarnwick("log", "--oneline")).splitlines()
    assert [l.split("  ", 1)[1] for l in oneline] == ["two", "one", "empty"]

    out = ok(run_tarnwick("checkout", "HEAD~1"))
    assert "(edges 1, meta_edges 0, chunks 2 restored)" in out and "pre-checkout backup:" in out
    assert count(db_path, "SELECT COUNT(*) FROM causal_edges") == 1
    # Redoing the undone change names the newer commit's object again: refused, history kept.
    add_edges(db_path, ("c", "d"))
    assert "snapshot equals earlier commit" in fail(run_tarnwick("commit", "-m", "redo"))
    ok(run_tarnwick("checkout", EMPTY[:8]))
    assert ok(run_tarnwick("log", "--oneline")).split()[0] == "e3b0c442"


@pytest.mark.usefixtures("needs_stdio_server")
def test_checkout_refuses_while_a_server_holds_the_store(run_tarnwick, child_env, db_path,
                                                         tmp_path):
    create_store(run_tarnwick, tmp_path)
    add_edges(db_path, ("a", "b"))
    ok(run_tarnwick("commit", "-m", "one"))
    server = subprocess.Popen([TARNWICK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=child_env)
    try:
        init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                           "clientInfo": {"name": "t", "version": "1"}}}
        server.stdin.write(json.dumps(init).encode() + b"\n")
        server.stdin.flush()
        assert "result" in json.loads(server.stdout.readline())
        err = fail(run_tarnwick("checkout", "HEAD"))
        assert err == "database is in use by another process; stop it before checkout\n"
    finally:
        server.kill()
        server.wait(timeout=10)
        for f in (server.stdin, server.stdout, server.stderr):
            f.close()
    assert "restored" in ok(run_tarnwick("checkout", "HEAD"))


def test_text_that_is_not_utf8_is_refused_and_history_stays_readable(run_tarnwick, db_path,
                                                                     tmp_path):
    from test_sync_locks import tree

    create_store(run_tarnwick, tmp_path)
    add_edges(db_path, ("a", "b"))
    ok(run_tarnwick("commit", "-m", "one"))
    folder = str(tmp_path / "remote")
    ok(run_tarnwick("remote", "add", "origin", folder))
    ok(run_tarnwick("push"))
    add_edges(db_path, ("c", "d"))
    state = db_path + ".vq"
    before = tree(state)
    for args, error in [
            ([b"commit", b"-m", b"caf\xe9 fix"], "commit message is not valid UTF-8\n"),
            ([b"remote", b"add", b"or\xe9", folder.encode()], "remote name is not valid UTF-8\n")]:
        assert fail(run_tarnwick(*args)) == error
        assert tree(state) == before

    assert ok(run_tarnwick("log", "--oneline")).split("  ", 1)[1] == "one\n"
    ok(run_tarnwick("commit", "-m", "caf\u00e9 fix"))
    assert [l.split("  ", 1)[1] for l in ok(run_tarnwick("log", "--oneline")).splitlines()] == [
        "caf\u00e9 fix", "one"]
    assert ok(run_tarnwick("push")) == f"pushed 1 commit(s) \u2192 {folder}\n"
    assert "restored" in ok(run_tarnwick("checkout", "HEAD~1"))
    assert "restored" in ok(run_tarnwick("checkout", "HEAD"))
