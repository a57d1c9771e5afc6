"""The operator's maintenance commands through the installed console script: stats, migrate,
novelty, restore, resolve-updates and polarity, against stores seeded through the module and the
scripted model."""

import datetime
import json
import os
import sqlite3

import pytest

import tarnwick


def seed(db, edges):
    """Records (decision, outcome, relation, task_tag) edges; returns their ids in order."""
    os.makedirs(os.path.dirname(db), exist_ok=True)
    mem = tarnwick.Tarnwick(db)
    for decision, outcome, relation, tag in edges:
        answer = mem.record_decision(decision, outcome, relation, tag)
        assert not answer.startswith("❌"), answer
    del mem
    with sqlite3.connect(db) as conn:
        return [r[0] for r in conn.execute("SELECT id FROM causal_edges ORDER BY id")]


def sql(db, query, *params):
    with sqlite3.connect(db) as conn:
        return conn.execute(query, params).fetchall()


def text(out):
    return out.stdout.decode()


@pytest.fixture
def model_env(child_env, fake_openai):
    return dict(child_env, TARNWICK_LLM_API=fake_openai.url, TARNWICK_LLM_KEY="k")


def chat(content):
    return {"path": "/chat/completions", "content": content}


# --- stats ---------------------------------------------------------------------------------

def test_stats_of_a_fresh_store(run_tarnwick, db_path):
    out = run_tarnwick("stats")
    assert out.returncode == 1, "the folder is missing and stats does not create it"
    assert not os.path.exists(os.path.dirname(db_path))

    os.makedirs(os.path.dirname(db_path))
    out = run_tarnwick("stats")
    assert out.returncode == 0, out.stderr
    assert text(out) == (
        f"tarnwick stats — {db_path}\n"
        "  file: 0 B · schema v19\n"
        "\n"
        "  chunks:            0  (q_value 0.50–0.50, avg 0.500; 0 tuned by consolidation)\n"
        "  causal edges:      0 active · 0 invalidated\n"
        "  facts:             0 active · 0 superseded/invalidated\n"
        "  meta edges:        0\n"
        "  co-occurrence:     0\n"
        "  edge embeddings:   0\n"
        "\n"
        "  context edges:     0 (v14 abduction substrate)\n"
        "  fork pairs:        0 (same-context natural experiments)\n")


def test_stats_of_a_seeded_store_matches_the_tables(run_tarnwick, child_env, db_path):
    tags = ["alpha"] * 4 + ["beta"] * 3 + ["gamma"] * 2 + ["delta", "epsilon", "zeta"]
    ids = seed(db_path, [(f"decision {i} about {t}", f"outcome {i} of {t}",
                          "caused" if i % 3 else "prevented", t) for i, t in enumerate(tags)])
    mem = tarnwick.Tarnwick(db_path)
    for key, value, scope in (("editor", "uses vim", "user"), ("deploy.day", "friday", "agent"),
                              ("deploy.window", "evening", "agent")):
        assert not mem.record_fact(key, value, scope=scope).startswith("❌")
    del mem
    with sqlite3.connect(db_path) as conn:
        conn.execute("UPDATE causal_edges SET task_tag = NULL WHERE id IN (?, ?, ?, ?, ?)",
                     ids[:5])
        conn.execute("UPDATE causal_edges SET relation = 'co_occurrence' WHERE id = ?", (ids[5],))
        conn.execute("UPDATE causal_edges SET valid_to = 1 WHERE id = ?", (ids[-1],))
        conn.execute("UPDATE chunks SET created_at = 1718000000 WHERE created_at = "
                     "(SELECT MAX(created_at) FROM chunks)")
        conn.execute("UPDATE chunks SET q_value = 0.8 WHERE rowid = (SELECT MIN(rowid) FROM chunks)")
        for correct, resolved in ((1, 5), (1, 5), (0, 5), (None, 5), (None, None)):
            conn.execute("INSERT INTO pending_predictions (created_at, option_a, option_b, "
                         "verdict, method, confidence, resolved_at, correct) "
                         "VALUES (1, 'a', 'b', 'prefer_a', 'm', 0.5, ?, ?)", (resolved, correct))

    env = dict(child_env, TZ="Pacific/Kiritimati")
    out = run_tarnwick("stats", env=env)
    assert out.returncode == 0, out.stderr
    lines = text(out).splitlines()

    def one(q):
        return sql(db_path, q)[0][0]

    relations = sql(db_path, "SELECT relation, COUNT(*) FROM causal_edges WHERE valid_to IS NULL "
                             "GROUP BY relation ORDER BY 2 DESC")
    scopes = sql(db_path, "SELECT scope, COUNT(*) FROM agent_facts WHERE valid_to IS NULL "
                          "GROUP BY scope ORDER BY 2 DESC")
    top = sql(db_path, "SELECT COALESCE(task_tag,'untagged'), COUNT(*) FROM causal_edges WHERE "
                       "valid_to IS NULL GROUP BY task_tag ORDER BY 2 DESC LIMIT 5")
    newest = one("SELECT MAX(created_at) FROM chunks")
    q = sql(db_path, "SELECT MIN(q_value), MAX(q_value), AVG(q_value) FROM chunks")[0]
    want = [
        f"tarnwick stats — {db_path}",
        f"  file: {fmt_size(os.path.getsize(db_path))} · schema v19",
        "",
        f"  chunks:            {one('SELECT COUNT(*) FROM chunks')}  (q_value {q[0]:.2f}–"
        f"{q[1]:.2f}, avg {q[2]:.3f}; 1 tuned by consolidation)",
        f"  causal edges:      {len(ids) - 1} active · 1 invalidated",
        *[f"      {r:<14} {n}" for r, n in relations],
        "  facts:             3 active · 0 superseded/invalidated",
        *[f"      {s:<14} {n}" for s, n in scopes],
        "  meta edges:        0",
        "  co-occurrence:     " + str(one("SELECT COUNT(*) FROM cooccurrence_edges")),
        "  edge embeddings:   0",
        "",
        "  top task tags:     " + ", ".join(f"{t} ({n})" for t, n in top),
        "  latest memory:     " + datetime.datetime.fromtimestamp(
            newest, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"),
    ]
    assert lines[:len(want)] == want
    assert "      co_occurrence  1" in lines
    assert top[0] == ("untagged", 5) and len(top) == 5
    assert "  predictions:       4 resolved (67% accuracy, 1 ambiguous) · 1 pending" in lines


def fmt_size(n):
    if n < 1024:
        return f"{n} B"
    value, units = n / 1024, ["KiB", "MiB", "GiB"]
    while value >= 1024 and len(units) > 1:
        value, units = value / 1024, units[1:]
    return f"{value:.1f} {units[0]}"


def test_stats_prediction_accuracy_without_verdicts(run_tarnwick, db_path):
    seed(db_path, [])
    with sqlite3.connect(db_path) as conn:
        for _ in range(3):
            conn.execute("INSERT INTO pending_predictions (created_at, option_a, option_b, "
                         "verdict, method, confidence, resolved_at) "
                         "VALUES (1, 'a', 'b', 'prefer_a', 'm', 0.5, 5)")
    out = run_tarnwick("stats")
    assert text(out).endswith("  predictions:       3 resolved (n/a accuracy, 3 ambiguous) · 0 pending\n")


def test_stats_arguments(run_tarnwick, tmp_path, db_path):
    usage = b"\nUsage: tarnwick stats [--db <PATH>]\n"
    for args, err in [(("--db",), b"--db requires a path" + usage),
                      (("a.db",), b"unknown flag: a.db" + usage),
                      (("--dry-run",), b"unknown flag: --dry-run" + usage),
                      (("--db=x.db",), b"unknown flag: --db=x.db" + usage)]:
        out = run_tarnwick("stats", *args)
        assert (out.returncode, out.stdout, out.stderr) == (1, b"", err), args
    second = tmp_path / "second.db"
    out = run_tarnwick("stats", "--db", str(tmp_path / "first.db"), "--db", str(second))
    assert out.returncode == 0, out.stderr
    assert text(out).startswith(f"tarnwick stats — {second}\n")
    assert second.exists() and not (tmp_path / "first.db").exists()


# --- migrate -------------------------------------------------------------------------------

def test_migrate_creates_then_finds_nothing_to_do(run_tarnwick, tmp_path):
    db = tmp_path / "new" / "deeper" / "m.db"
    first = run_tarnwick("migrate", "--db", str(db))
    assert first.returncode == 0, first.stderr
    assert text(first) == (f"=== Schema migration ===\nDB: {db}\n"
                           "user_version before: 0\nuser_version after:  19\n")
    second = run_tarnwick("migrate", "--db", str(db))
    assert text(second) == (f"=== Schema migration ===\nDB: {db}\n"
                            "user_version before: 19\nuser_version after:  19\n"
                            "(already up to date)\n")
    out = run_tarnwick("migrate", "--db")
    assert (out.returncode, out.stderr) == (
        1, b"--db requires a path\nUsage: tarnwick migrate [--db <PATH>]\n")
    out = run_tarnwick("migrate", "now")
    assert out.stderr == b"unknown flag: now\nUsage: tarnwick migrate [--db <PATH>]\n"


def test_migrate_refuses_an_empty_path(run_tarnwick, child_env):
    # SQLite would migrate a private temporary database and report success.
    for args, env in ((["--db", ""], child_env), ([], {**child_env, "TARNWICK_DB": ""})):
        out = run_tarnwick("migrate", *args, env=env)
        assert (out.returncode, out.stdout, out.stderr) == (1, b"", b"database path is empty\n")


# --- novelty -------------------------------------------------------------------------------

def test_novelty_on_an_empty_store_and_from_the_graph(run_tarnwick, db_path):
    seed(db_path, [])
    out = run_tarnwick("novelty", "deploy on friday", "the build broke")
    assert out.returncode == 0, out.stderr
    assert text(out) == ("=== Novelty gate (entropy) ===\n"
                         "decision: \"deploy on friday\"\n"
                         "actual:   \"the build broke\"\n"
                         "surprise: 1.00  — RECORD\n")

    seed(db_path, [("deploy on friday", "weekend pager storm", "caused", "ops")])
    # The seed itself is among the activated nodes, so it is predicted too.
    out = run_tarnwick("novelty", "deploy on friday", "deploy on friday weekend pager storm",
                       "--mode", " ENTROPY ")
    assert text(out) == ("=== Novelty gate (entropy) ===\n"
                         "decision: \"deploy on friday\"\n"
                         "actual:   \"deploy on friday weekend pager storm\"\n"
                         "surprise: 0.00  — skip\n"
                         "predicted: deploy on friday | weekend pager storm\n")
    out = run_tarnwick("novelty", "a", "b", "c")
    assert out.returncode == 1
    assert out.stderr == (b"Usage: tarnwick novelty <decision> <actual> "
                          b"[--mode entropy|prediction_gap|hybrid] [--db <PATH>]\n")


def test_novelty_warns_of_prevented_outcomes(run_tarnwick, db_path):
    seed(db_path, [("deploy on friday", "weekend pager storm", "caused", "ops"),
                   ("deploy on friday", "quiet weekend", "prevented", "ops")])
    out = run_tarnwick("novelty", "deploy on friday", "weekend pager storm")
    assert text(out) == ("=== Novelty gate (entropy) ===\n"
                         "decision: \"deploy on friday\"\n"
                         "actual:   \"weekend pager storm\"\n"
                         "surprise: 0.40 (borderline) — skip\n"
                         "predicted: deploy on friday | weekend pager storm\n"
                         "warnings:  quiet weekend\n")


@pytest.mark.parametrize("mode, label", [("gap", "prediction_gap"), ("Prediction-Gap", "prediction_gap"),
                                         ("HYBRID", "hybrid"), ("nonsense", "entropy")])
def test_novelty_mode_spellings(run_tarnwick, db_path, mode, label):
    seed(db_path, [])
    out = run_tarnwick("novelty", "x", "y", "--mode", mode, "--db")
    assert out.returncode == 0, out.stderr
    assert text(out).startswith(f"=== Novelty gate ({label}) ===\n")


WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliet", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra",
         "tango", "uniform", "victor"]


# The graph predicts the seed "kappa" and its outcome, 11 tokens in all; the actual text shares
# `shared` of them and adds `new` ones, which sets the entropy surprise (1 - shared/union).
@pytest.mark.parametrize("shared, new, surprise, asks", [
    (9, 4, "0.40", True),    # 9/15
    (6, 9, "0.70", True),    # 6/20
    (11, 7, "0.39", False),  # 11/18
    (4, 3, "0.71", False),   # 4/14
])
def test_novelty_hybrid_consults_the_model_only_when_borderline(
        run_tarnwick, model_env, fake_openai, db_path, shared, new, surprise, asks):
    predicted = ["kappa"] + WORDS[:10]
    seed(db_path, [("kappa", " ".join(WORDS[:10]), "caused", "t")])
    actual = " ".join(predicted[:shared] + WORDS[10:10 + new])
    fake_openai.script(chat("kappa"))
    out = run_tarnwick("novelty", "kappa", actual, "--mode", "hybrid", env=model_env)
    assert out.returncode == 0, out.stderr
    calls = [r for r in fake_openai.requests() if r["path"].endswith("/chat/completions")]
    assert len(calls) == (1 if asks else 0)
    if asks:
        assert "predicted: kappa\n" in text(out)
    else:
        assert f"surprise: {surprise}  — " in text(out)


# --- restore -------------------------------------------------------------------------------

def test_restore_revives_a_retired_edge(run_tarnwick, db_path):
    ids = seed(db_path, [("pin the compiler", "reproducible builds", "caused", "build"),
                         ("pin the compiler", "slow upgrades", "caused", "build")])
    mem = tarnwick.Tarnwick(db_path)
    assert not mem.invalidate_decision(ids[0], "outdated").startswith("❌")
    assert "reproducible builds" not in mem.search_memory("reproducible builds")
    del mem
    sql_exec(db_path, "UPDATE causal_edges SET superseded_by = ? WHERE id = ?", ids[1], ids[0])

    out = run_tarnwick("restore", f"+{ids[0]}")
    assert out.returncode == 0, out.stderr
    assert text(out) == (f"Restored edge {ids[0]}: \"pin the compiler\" → \"reproducible builds\" "
                         "(caused) · confidence 0.60\n"
                         "The old lesson is live again and will surface in searches.\n")
    assert sql(db_path, "SELECT valid_to, superseded_by FROM causal_edges WHERE id = ?",
               ids[0]) == [(None, None)]
    assert "reproducible builds" in tarnwick.Tarnwick(db_path).search_memory("reproducible builds")

    again = run_tarnwick("restore", str(ids[0]))
    assert (again.returncode, again.stdout) == (0, b"")
    assert again.stderr.decode() == (f"Edge {ids[0]} was not superseded (or does not exist) — "
                                     "nothing to restore.\n")
    assert run_tarnwick("restore", "-0").returncode == 0


@pytest.mark.parametrize("args, err", [
    ((), "Usage: tarnwick restore <edge_id> [--db <PATH>]"),
    (("7x",), "edge id must be an integer, got: 7x"),
    (("99999999999999999999",), "edge id must be an integer, got: 99999999999999999999"),
    (("7", "8"), "unexpected argument: 8"),
])
def test_restore_arguments(run_tarnwick, db_path, args, err):
    out = run_tarnwick("restore", *args)
    assert (out.returncode, out.stderr.decode()) == (1, err + "\n")


def sql_exec(db, query, *params):
    with sqlite3.connect(db) as conn:
        conn.execute(query, params)


# --- resolve-updates -----------------------------------------------------------------------

def seed_pairs(db, groups):
    """One decision per group, each recorded with two outcomes; the group's later edge gets the
    event time given, so pairs come in a known order. Returns the (old, new) ids per group."""
    edges = []
    for decision, old, new, _ in groups:
        edges += [(decision, old, "caused", "t"), (decision, new, "caused", "t")]
    ids = seed(db, edges)
    pairs = []
    for k, (_, _, _, when) in enumerate(groups):
        old_id, new_id = ids[2 * k], ids[2 * k + 1]
        sql_exec(db, "UPDATE causal_edges SET event_time = ? WHERE id = ?", when, new_id)
        sql_exec(db, "UPDATE causal_edges SET event_time = 1 WHERE id = ?", old_id)
        pairs.append((old_id, new_id))
    return pairs


def verdict(supersedes, reasoning):
    return chat(json.dumps({"supersedes": supersedes, "reasoning": reasoning}))


def test_resolve_updates_reports_each_verdict_and_goes_on_after_failures(
        run_tarnwick, model_env, fake_openai, db_path):
    long_decision = "retry the flaky upload step with exponential backoff and jitter always"
    pairs = seed_pairs(db_path, [(long_decision, "uploads recovered", "uploads still failed", 400),
                                 ("use the cache", "faster builds", "stale artifacts", 300),
                                 ("pin the toolchain", "stable builds", "missed fixes", 200),
                                 ("squash commits", "clean history", "lost context", 100)])
    fake_openai.script(verdict(False, "both hold"), {"path": "/chat/completions", "status": 500},
                       chat("not json"), verdict(True, ""))
    before = sql(db_path, "SELECT id, valid_to FROM causal_edges ORDER BY id")
    out = run_tarnwick("resolve-updates", env=model_env)
    assert out.returncode == 0, out.stderr
    got = text(out)
    assert got.startswith(
        "C7 update-resolver: 4 candidate edge(s) with repeated decisions but different outcomes\n"
        f"\n[edge {pairs[0][0]}] \"{long_decision[:60]}\" → \"uploads recovered\"\n"
        "            now: \"uploads still failed\"  ✓ keep — both hold\n"
        f"[edge {pairs[1][0]}] \"use the cache\" → \"faster builds\"\n"
        "            now: \"stale artifacts\"  ⚠ judge failed: LLM API returned status 500")
    # The unreadable reply's message carries the raw reply on a line of its own.
    assert ("            now: \"missed fixes\"  ⚠ judge failed: Failed to parse supersession "
            "verdict: ") in got
    assert "\nRaw: not json (kept, rule-based fallback)\n" in got
    assert got.endswith(
        f"[edge {pairs[3][0]}] \"squash commits\" → \"clean history\"\n"
        "            now: \"lost context\"  ✗ would supersede\n"
        "\nPreview only (no changes). Re-run with --apply to invalidate the superseded edges.\n")
    assert sql(db_path, "SELECT id, valid_to FROM causal_edges ORDER BY id") == before


def test_resolve_updates_apply_retires_a_shared_old_edge_once(
        run_tarnwick, model_env, child_env, fake_openai, db_path):
    a, b, c = seed(db_path, [("use the cache", "faster builds", "caused", "t"),
                             ("use the cache", "stale artifacts", "caused", "t"),
                             ("use the cache", "flaky tests", "caused", "t")])
    # B and C end in equal texts, so the pairs are (A, C) and (A, B), the newer C first.
    sql_exec(db_path, "UPDATE chunks SET text = 'stale artifacts' WHERE id = "
                      "(SELECT to_id FROM causal_edges WHERE id = ?)", c)
    for edge, when in ((a, 100), (b, 200), (c, 300)):
        sql_exec(db_path, "UPDATE causal_edges SET event_time = ? WHERE id = ?", when, edge)

    preview = run_tarnwick("resolve-updates", "--apply", env=child_env)
    assert text(preview) == (
        "C7 update-resolver: 2 candidate edge(s) with repeated decisions but different outcomes\n"
        "No TARNWICK_LLM_API configured — set it to get LLM verdicts (rule-based fallback only).\n"
        "\n"
        f"[edge {a}] \"use the cache\" → \"faster builds\"\n"
        "            now: \"stale artifacts\"  (no LLM — preview only)\n"
        f"[edge {a}] \"use the cache\" → \"faster builds\"\n"
        "            now: \"stale artifacts\"  (no LLM — preview only)\n"
        "\nApplied: 0 edge(s) invalidated.\n")

    fake_openai.set_default("/chat/completions",
                            {"content": json.dumps({"supersedes": True, "reasoning": "newer"})})
    out = run_tarnwick("resolve-updates", "--apply", "--limit", "+10", env=model_env)
    assert out.returncode == 0, out.stderr
    assert text(out) == (
        "C7 update-resolver: 2 candidate edge(s) with repeated decisions but different outcomes\n"
        "\n"
        f"[edge {a}] \"use the cache\" → \"faster builds\"\n"
        "            now: \"stale artifacts\"  ✗ SUPERSEDED — newer\n"
        "\nApplied: 1 edge(s) invalidated.\n")
    assert len([r for r in fake_openai.requests() if r["path"].endswith("/chat/completions")]) == 1
    assert sql(db_path, "SELECT id FROM causal_edges WHERE valid_to IS NOT NULL") == [(a,)]
    assert sql(db_path, "SELECT superseded_by FROM causal_edges WHERE id = ?", a) == [(None,)]
    none = run_tarnwick("resolve-updates", "--limit", "0", env=model_env)
    assert text(none) == "No repeated-decision candidates found — nothing to resolve.\n"


@pytest.mark.parametrize("args, err", [
    (("--db",), "--db requires a path\nUsage: tarnwick resolve-updates [--db <PATH>] [--limit N] [--apply]"),
    (("--limit",), "--limit requires a number"),
    (("--limit", "-1"), "bad limit: -1"),
    (("--limit", "99999999999999999999"), "bad limit: 99999999999999999999"),
    (("db.sqlite",), "unknown flag: db.sqlite\nUsage: tarnwick resolve-updates [--db <PATH>] [--limit N] [--apply]"),
])
def test_resolve_updates_arguments(run_tarnwick, db_path, args, err):
    out = run_tarnwick("resolve-updates", *args)
    assert (out.returncode, out.stdout, out.stderr.decode()) == (1, b"", err + "\n")


# --- polarity ------------------------------------------------------------------------------

OUTCOMES = ["deploy failed with errors", "all tests passed", "meeting happened", "mixed bag"]


def seed_unjudged(db):
    ids = seed(db, [(f"decision on {o}", o, "caused", "t") for o in OUTCOMES])
    sql_exec(db, "UPDATE causal_edges SET outcome_polarity = NULL")
    return ids


def test_polarity_with_the_model_falls_back_per_row(run_tarnwick, model_env, fake_openai, db_path):
    ids = seed_unjudged(db_path)
    fake_openai.script(chat('{"polarity": "neutral"}'), {"path": "/chat/completions", "status": 500},
                       chat("garbage"), chat('{"polarity": "mixed"}'))
    port = fake_openai.url.rsplit(":", 1)[1]
    env = dict(model_env, TARNWICK_LLM_API=f"http://user:secret@127.0.0.1:{port}")
    out = run_tarnwick("polarity", env=env)
    assert out.returncode == 0, out.stderr
    got = text(out)
    assert got.startswith(f"LLM: deepseek-chat @ http://127.0.0.1:{port}\n"
                          "Judging polarity of 4 edge(s)...\n\n"
                          f"[1/4] edge {ids[0]} → neutral\n"
                          f"[2/4] edge {ids[1]} LLM judge failed: LLM API returned status 500")
    assert "secret" not in got
    assert (f" (heuristic fallback)\n[2/4] edge {ids[1]} → positive\n"
            f"[3/4] edge {ids[2]} LLM judge failed: Failed to parse LLM polarity") in got
    assert text(out).endswith(f"[4/4] edge {ids[3]} → mixed\n\n=== Polarity backfill complete ===\n"
                              "  processed:  4\n  updated:    4\n  llm failed: 2\n  failed:     0\n")
    assert sql(db_path, "SELECT outcome_polarity FROM causal_edges ORDER BY id") == [
        ("neutral",), ("positive",), ("neutral",), ("mixed",)]


def test_polarity_without_a_model_uses_the_keywords(run_tarnwick, child_env, db_path):
    ids = seed_unjudged(db_path)
    sql_exec(db_path, "UPDATE causal_edges SET valid_to = 5 WHERE id = ?", ids[3])
    sql_exec(db_path, "UPDATE causal_edges SET outcome_polarity = 'mixed' WHERE id = ?", ids[2])
    out = run_tarnwick("polarity", "--limit", "0")
    assert text(out) == ("No LLM configured — using the signal-word heuristic.\n"
                         "No valid edges missing outcome polarity. Nothing to do.\n")
    out = run_tarnwick("polarity", "--limit", "5", "--db", db_path)
    assert out.returncode == 0, out.stderr
    assert text(out) == ("No LLM configured — using the signal-word heuristic.\n"
                         "Judging polarity of 2 edge(s)...\n\n"
                         f"[1/2] edge {ids[0]} → negative\n"
                         f"[2/2] edge {ids[1]} → positive\n"
                         "\n=== Polarity backfill complete ===\n"
                         "  processed:  2\n  updated:    2\n  llm failed: 0\n  failed:     0\n")
    assert sql(db_path, "SELECT outcome_polarity FROM causal_edges ORDER BY id") == [
        ("negative",), ("positive",), ("mixed",), (None,)]


@pytest.mark.parametrize("args, err", [
    (("--db",), "--db requires a path\nUsage: tarnwick polarity [--db <PATH>] [--limit N]"),
    (("--limit",), "--limit requires a number\nUsage: tarnwick polarity [--db <PATH>] [--limit N]"),
    (("--limit", "+"), "--limit must be a positive integer, got: +"),
    (("--limit", "-3"), "--limit must be a positive integer, got: -3"),
    (("--apply",), "unknown flag: --apply\nUsage: tarnwick polarity [--db <PATH>] [--limit N]"),
])
def test_polarity_arguments(run_tarnwick, db_path, args, err):
    out = run_tarnwick("polarity", *args)
    assert (out.returncode, out.stderr.decode()) == (1, err + "\n")


# --- judge ---------------------------------------------------------------------------------

def claude_transcript(path):
    """Two tool calls with results: a failed build and a written file."""
    lines = [
        {"type": "assistant", "message": {"content": [
            {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "cargo build"}},
            {"type": "tool_use", "id": "t2", "name": "Write", "input": {"file_path": "/tmp/a.txt"}}]}},
        {"type": "user", "message": {"content": [
            {"type": "tool_result", "tool_use_id": "t1",
             "content": "error: could not compile app (cargo)"},
            {"type": "tool_result", "tool_use_id": "t2", "content": "File written successfully"}]}},
    ]
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))
    return str(path)


def lesson(confidence, reasoning):
    return chat(json.dumps({"confidence": confidence, "reasoning": reasoning}))


def test_judge_rescores_recent_edges_and_clamps_what_it_stores(
        run_tarnwick, model_env, fake_openai, db_path, tmp_path):
    seed(db_path, [("pin the toolchain", "stable builds", "caused", "build"),
                   ("pin the toolchain", "missed fixes", "caused", "build")])
    sql_exec(db_path, "UPDATE causal_edges SET event_time = 1, task_tag = NULL")
    session = claude_transcript(tmp_path / "s.jsonl")
    fake_openai.script(lesson(1.5, "certain"), lesson(-0.2, "unlikely"),
                       {"path": "/chat/completions", "status": 500}, lesson(0.7, "plausible"))
    out = run_tarnwick("judge", session, "--agent", "claude", "--verbose", "extra", env=model_env)
    assert out.returncode == 0, out.stderr
    got = text(out)
    assert got.startswith(f"LLM: deepseek-chat @ {fake_openai.url}\n"
                          f"Extracting from: {session} (agent=ClaudeCode)\n"
                          "Extracted 2 edges (rule-based). Now re-judging top entries with LLM...\n\n"
                          "LLM-judging 4 highest-confidence decisions:\n\n")
    blocks = got.split("decisions:\n\n", 1)[1].split("\n\n")
    # The two extracted edges are the newest; the seeded pair shares one decision chunk.
    assert blocks[0].startswith("1. [") and "] 150% — " in blocks[0]
    assert "\n   LLM: 1.5 (\"certain\")\n   ↳ wrote confidence back to 1 edge(s)" in blocks[0]
    assert "] -20% — " in blocks[1] and "\n   LLM: -0.2 (\"unlikely\")\n" in blocks[1]
    assert blocks[2].startswith("3. pin the toolchain — LLM judge failed: ")
    # Untagged, and its write-back reaches both live edges of the shared decision.
    assert blocks[3] == ("4. [?] 70% — pin the toolchain\n   → " + blocks[3].split("→ ")[1].split("\n")[0]
                         + "\n   LLM: 0.7 (\"plausible\")\n   ↳ wrote confidence back to 2 edge(s)")
    assert blocks[4:] == [""]
    rows = sql(db_path, "SELECT confidence, discovered_by FROM causal_edges ORDER BY id")
    assert rows[:2] == [(0.7, "llm_inferred"), (0.7, "llm_inferred")]
    assert sorted(r[0] for r in rows[2:]) == [0.0, 1.0]
    assert {r[1] for r in rows[2:]} == {"llm_inferred"}


def test_judge_needs_a_session_and_a_model(run_tarnwick, child_env, model_env, tmp_path, db_path):
    out = run_tarnwick("judge", "--agent", "claude", env=model_env)
    assert (out.returncode, out.stdout) == (1, b"")
    assert out.stderr.decode().startswith(
        "Usage: tarnwick judge <session-dir|session-file> [--agent grok|claude]\n"
        "  Extracts decisions and uses a real LLM to judge causal confidence.\n\nRequired env:\n")
    out = run_tarnwick("judge", str(tmp_path / "s.jsonl"), env=child_env)
    assert (out.returncode, out.stdout, out.stderr) == (
        1, b"", b"No LLM configured. Set TARNWICK_LLM_API + TARNWICK_LLM_KEY\n")
    assert not os.path.exists(db_path)
    missing = run_tarnwick("judge", str(tmp_path / "nope.jsonl"), "--agent", "claude", env=model_env)
    assert missing.returncode == 1
    assert missing.stderr.startswith(b"Session file not found: ")
