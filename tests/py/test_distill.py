"""The `distill` command through the installed console script, against the scripted model."""

import json
import sqlite3

import pytest

ITEMS = json.dumps([
    {"kind": "fact", "text": "Deploys run on Fridays now",
     "supersedes": "deploys run on mondays"},
    {"kind": "preference", "text": "Prefers short answers"},
    {"kind": "lesson", "text": "Pin the toolchain before a release"},
])


@pytest.fixture
def model_env(child_env, fake_openai):
    fake_openai.set_default("/chat/completions", {"content": ITEMS})
    return dict(child_env, TARNWICK_LLM_API=fake_openai.url, TARNWICK_LLM_KEY="k")


def session_file(path, date="2024-05-01", turns=(("user", "we moved deploys to friday"),)):
    path.write_text(json.dumps({"date": date, "turns": [list(t) for t in turns]}))
    return str(path)


def dump(db):
    with sqlite3.connect(db) as conn:
        return list(conn.iterdump())


def test_argument_errors_and_exit_codes(run_tarnwick, model_env, child_env, tmp_path):
    out = run_tarnwick("distill", "a.json", "--force", "--verbose", "b.json", env=model_env)
    assert (out.returncode, out.stderr) == (2, b"Unrecognized argument(s): --force, --verbose, b.json\n")
    out = run_tarnwick("distill", "--dry-run", env=model_env)
    assert out.returncode == 1
    assert out.stderr.startswith(b"Usage: tarnwick distill <session.json|session-dir> [--dry-run]\n")
    out = run_tarnwick("distill", "s.json", env=child_env)
    assert (out.returncode, out.stderr) == (
        1, b"No LLM configured. Set TARNWICK_LLM_API + TARNWICK_LLM_KEY (or DEEPSEEK_API_KEY)\n")
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "notes.txt").write_text("x")
    out = run_tarnwick("distill", str(tmp_path / "empty"), env=model_env)
    assert (out.returncode, out.stderr) == (
        1, f"No .json session files found at {tmp_path / 'empty'}\n".encode())
    # Any "--mode" hands the run over, where "--dry-run" is not accepted.
    out = run_tarnwick("distill", "--dry-run", "--mode", "batch", env=model_env)
    assert (out.returncode, out.stderr) == (1, b"unknown flag: --dry-run\n")
    out = run_tarnwick("distill", "--mode", "eager", "s.json", env=model_env)
    assert (out.returncode, out.stderr) == (
        1, b"--mode must be recurrence|batch (eager is the default mode), got: eager\n")


def test_eager_run_records_and_retires_and_a_dry_run_changes_nothing(
        run_tarnwick, model_env, fake_openai, db_path, tmp_path):
    folder = tmp_path / "sessions"
    folder.mkdir()
    good = session_file(folder / "a.json")
    (folder / "b.json").write_text('{"date": "2024-05-02"}')
    fake_openai.script({"path": "/chat/completions",
                        "content": '[{"kind": "fact", "text": "Deploys run on Mondays"}]'})
    first = run_tarnwick("distill", good, env=model_env)
    assert first.returncode == 0, first.stderr
    assert b"Facts recorded: 1 (outdated retired: 0)\n" in first.stdout
    out = run_tarnwick("distill", str(folder), env=model_env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == (
        f"{good}: 3 item(s)\n"
        "  [fact] Deploys run on Fridays now\n"
        "  [preference] Prefers short answers\n"
        "  [lesson] Pin the toolchain before a release\n"
        "\n=== Distill complete ===\n"
        "Sessions: 1/2 distilled\n"
        "Facts recorded: 2 (outdated retired: 1)\n"
        "Episodes recorded: 1\n")
    assert out.stderr.decode() == f"⚠️ {folder / 'b.json'}: missing 'turns' array\n"
    with sqlite3.connect(db_path) as conn:
        assert conn.execute("SELECT valid_to IS NOT NULL FROM agent_facts"
                            " WHERE value = 'Deploys run on Mondays'").fetchone() == (1,)
        # The fact vectors came from the scripted embeddings endpoint.
        assert conn.execute("SELECT COUNT(*) FROM agent_facts_embeddings").fetchone()[0] == 3

    before = dump(db_path)
    dry = run_tarnwick("distill", good, "--dry-run", env=model_env)
    assert dry.returncode == 0, dry.stderr
    assert dry.stdout.decode().startswith(f"{good}: 3 item(s) (dry run)\n  [fact] ")
    assert dry.stdout.decode().endswith(
        "Sessions: 1/1 distilled\nFacts recorded: 0 (outdated retired: 0)\nEpisodes recorded: 0\n")
    assert dump(db_path) == before


def test_nothing_to_remember_and_all_failed(run_tarnwick, model_env, fake_openai, tmp_path):
    fake_openai.set_default("/chat/completions", {"content": "[]"})
    quiet = session_file(tmp_path / "quiet.json")
    out = run_tarnwick("distill", quiet, env=model_env)
    assert out.returncode == 0
    assert out.stdout.decode().startswith(f"{quiet}: nothing worth remembering\n")
    assert b"Sessions: 0/1 distilled\n" in out.stdout

    folder = tmp_path / "broken"
    folder.mkdir()
    (folder / "a.json").write_bytes(b'{"date": "2024-05-01", "turns": [\xff]}')
    (folder / "b.json").write_text("not json")
    out = run_tarnwick("distill", str(folder), env=model_env)
    assert out.returncode == 1
    assert out.stdout.endswith(b"Sessions: 0/2 distilled\nFacts recorded: 0 (outdated retired: 0)\n"
                               b"Episodes recorded: 0\n")
    assert out.stderr.decode().count("⚠️ ") == 2


def test_pending_sessions_recur_together_in_a_batch_drain(run_tarnwick, model_env, fake_openai,
                                                          db_path, tmp_path):
    fake_openai.set_default("/embeddings", {"embedding": [1.0, 0.0]})
    folder = tmp_path / "talks"
    folder.mkdir()
    session_file(folder / "a.json", date="2024-05-01")
    session_file(folder / "b.json", date="2024-05-02")
    # A NaN threshold never matches: both sessions stay pending.
    out = run_tarnwick("distill", "--mode", "recurrence", str(folder), "--threshold", "nan",
                       env=model_env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().endswith("Sessions distilled: 0/2   pending: 2\n")
    out = run_tarnwick("distill", "--mode", "batch", "--db", db_path, env=model_env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode().splitlines()
    assert lines[:3] == ["", "=== Distill batch drain (recurrence) ===",
                         "distilled (topic recurred):   1"]
    assert lines[3].endswith(" (sim 1.00) → 3 item(s)")
    assert lines[4:] == ["eager fallback (no embedding): 0", "still pending (no recurrence): 0"]
    with sqlite3.connect(db_path) as conn:
        assert conn.execute("SELECT COUNT(*) FROM session_logs WHERE distilled_at IS NULL"
                            ).fetchone() == (0,)
