"""`session-commit` through the installed `tarnwick`: the message rules (given, from the scripted
chat model, from counts), the commit it makes, --push, and its refusals."""

import json
import os

import pytest

MODEL = "test-model"
HEURISTIC_NOTICE = ("session-commit: --l0-llm requested but no LLM config / no parseable session "
                    "\u2014 heuristic message\n")


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def lesson(run_tarnwick, tmp_path, db, text):
    f = tmp_path / f"{text}.jsonl"
    f.write_text(
        json.dumps({"type": "chunk", "id": "a", "text": text + " decision"}) + "\n" +
        json.dumps({"type": "chunk", "id": "b", "text": text + " outcome"}) + "\n" +
        json.dumps({"type": "edge", "from_id": "a", "to_id": "b", "relation": "caused"}) + "\n")
    ok(run_tarnwick("import", str(f), "--db", db))


def claude_transcript(tmp_path):
    """Two tool calls, one result (an event) and one long assistant text."""
    lines = [
        {"type": "assistant", "message": {"content": [
            {"type": "text", "text": "I will rebuild the index because the old one is stale. " * 3},
            {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "make index"}},
            {"type": "tool_use", "id": "t2", "name": "Write", "input": {"file_path": "a.txt"}}]}},
        {"type": "user", "message": {"content": [
            {"type": "tool_result", "tool_use_id": "t1", "content": "index rebuilt"}]}},
    ]
    path = tmp_path / "claude.jsonl"
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))
    return path


def log_messages(run_tarnwick, db):
    out = ok(run_tarnwick("log", "--oneline", "--db", db))
    return [line.split("  ", 1)[1] for line in out.splitlines() if "  " in line]


@pytest.fixture
def store(run_tarnwick, tmp_path):
    """A store with one committed lesson and one new one."""
    db = str(tmp_path / "s.db")
    lesson(run_tarnwick, tmp_path, db, "first")
    ok(run_tarnwick("commit", "-m", "first", "--db", db))
    lesson(run_tarnwick, tmp_path, db, "second")
    return db


def test_empty_store_commits_nothing(run_tarnwick, tmp_path):
    db = str(tmp_path / "empty.db")
    out = ok(run_tarnwick("session-commit", "-m", "", "--db", db))
    assert out == ("session-commit: nothing to commit (store is empty \u2014 the first lesson will "
                   "create the first snapshot)\n")
    assert ok(run_tarnwick("log", "--db", db)) == "(no commits yet)\n"


def test_heuristic_messages(run_tarnwick, tmp_path, store):
    transcript = claude_transcript(tmp_path)
    cases = [
        # arguments, the message, a text standard error must hold
        ([str(transcript), "--agent", "CLAUDE"],
         "session claude.jsonl: 1 new lesson(s) (2 decisions, 1 events)", ""),
        # An unknown kind reads a Grok folder; a file fails to parse and the counts are zero.
        ([str(transcript), "--agent", "nobody"],
         "session claude.jsonl: 1 new lesson(s) (0 decisions, 0 events)",
         "session-commit: parse warning (GrokParser expects a session directory"),
        # A transcript of another format gives nothing, and a hint.
        ([str(transcript), "--agent", "codex"],
         "session claude.jsonl: 1 new lesson(s) (0 decisions, 0 events)",
         f"\u26a0\ufe0f {transcript}: no line in the Codex format; is --agent right?\n"),
        # A lone "-" is a session path, not a flag.
        (["-"], "session -: 1 new lesson(s) (0 decisions, 0 events)", "parse warning"),
        ([], "session (auto): 1 new lesson(s) (0 decisions, 0 events)", ""),
        (["--l0-llm", str(transcript), "--agent", "claude"],
         "session claude.jsonl: 1 new lesson(s) (2 decisions, 1 events)", HEURISTIC_NOTICE),
        (["-m", "my own words", "--l0-llm"], "my own words", ""),
    ]
    for i, (args, message, stderr) in enumerate(cases):
        if i > 0:
            lesson(run_tarnwick, tmp_path, store, f"case{i}")
        got = run_tarnwick("session-commit", *args, "--db", store)
        assert ok(got).endswith(f"session-commit: {message}\n"), args
        assert stderr in got.stderr.decode(), args
        assert log_messages(run_tarnwick, store)[0] == message
    # Nothing new: the commit has nothing to do and the count says so.
    assert ok(run_tarnwick("session-commit", "--db", store)).endswith(
        "session-commit: session (auto): 0 new lesson(s) (0 decisions, 0 events)\n")


def test_model_message(run_tarnwick, child_env, tmp_path, store, fake_openai):
    env = dict(child_env, TARNWICK_LLM_API=fake_openai.url, TARNWICK_LLM_KEY="sk-test",
               TARNWICK_LLM_MODEL=MODEL)
    transcript = claude_transcript(tmp_path)
    args = ("session-commit", str(transcript), "--agent", "claude", "--l0-llm", "--db", store)

    fake_openai.script({"content": "  Rebuilt the\n\tstale   index \n"})
    got = run_tarnwick(*args, env=env)
    assert ok(got).endswith("session-commit: Rebuilt the stale index\n")
    assert got.stderr.decode() == "session-commit: L0 via LLM\n"
    sent = json.loads(fake_openai.requests()[-1]["body"])
    assert (sent["max_tokens"], sent["temperature"]) == (70, pytest.approx(0.2))
    assert sent["messages"][0]["content"].startswith("You summarize an AI agent session")
    user = sent["messages"][1]["content"]
    assert user.startswith("Session: claude.jsonl\n\nSession activity:\ndecision: Bash\n"
                           "decision: Write\nevent: Bash \u2192 success\nassistant: I will")
    assert user.endswith("\n\nOne-line summary:")

    lesson(run_tarnwick, tmp_path, store, "third")
    fake_openai.script({"content": "word " * 100})
    assert ok(run_tarnwick(*args, env=env)).endswith(
        "session-commit: " + ("word " * 52)[:256].strip() + "\n")

    # A failed request and a blank reply fall back to the counts.
    for reply, notice in [({"status": 500, "json": {"error": "down"}},
                           "session-commit: LLM L0 failed (LLM API returned status 500"),
                          ({"content": " \n "}, HEURISTIC_NOTICE)]:
        lesson(run_tarnwick, tmp_path, store, "more" + str(reply.get("status", 0)))
        fake_openai.script(reply)
        got = run_tarnwick(*args, env=env)
        assert ok(got).endswith(
            "session-commit: session claude.jsonl: 1 new lesson(s) (2 decisions, 1 events)\n")
        assert got.stderr.decode().startswith(notice)


def test_push_after_commit(run_tarnwick, tmp_path, store):
    shared = tmp_path / "shared"
    out = ok(run_tarnwick("session-commit", "--push", str(shared), "--db", store))
    assert f"pushed 2 commit(s) \u2192 {shared}\n" in out
    assert out.endswith("session-commit: session (auto): 1 new lesson(s) (0 decisions, 0 events)\n")
    head = (tmp_path / "s.db.vq" / "refs" / "heads" / "main").read_text().strip()
    assert (shared / "refs" / "heads" / "main").read_text().strip() == head


USAGE = ("Usage: tarnwick session-commit [<session-file|dir>] [--agent grok|claude|codex|kimi] "
         "[-m <msg>] [--l0-llm] [--push <remote>] [--db P]")


@pytest.mark.parametrize("args,message", [
    (["-m"], "-m requires a message\n" + USAGE),
    (["--message"], "-m requires a message\n" + USAGE),
    (["--agent"], "--agent requires a kind\n" + USAGE),
    (["--push"], "--push requires a remote name/path\n" + USAGE),
    (["--bogus"], "unknown flag: --bogus\n" + USAGE),
    (["a", "b"], "unexpected extra argument: b\n" + USAGE),
    (["-m", ""], "empty commit message"),
])
def test_refusals_commit_nothing(run_tarnwick, store, args, message):
    got = run_tarnwick("session-commit", "--db", store, *args)
    assert got.returncode == 1
    assert got.stderr.decode() == message + "\n"
    assert log_messages(run_tarnwick, store) == ["first"]


def test_db_option_without_value(run_tarnwick):
    got = run_tarnwick("session-commit", "--db")
    assert got.returncode == 1
    assert got.stderr.decode() == "--db requires a path\n" + USAGE + "\n"
    assert not os.path.exists(os.environ["TARNWICK_DB"])
