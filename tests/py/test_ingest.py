"""The session commands end to end: extract and reasoning through the console script against
the scripted chat server, one transcript per agent format."""

import json
import sqlite3

import pytest

MODEL = "test-model"


def long_text(i, size=120):
    head = f"Message {i:02d}: "
    return head + "w" * (size - len(head))


def write_lines(path, objects, extra=""):
    path.write_text("".join(json.dumps(o) + "\n" for o in objects) + extra, encoding="utf-8")
    return path


def claude_session(tmp_path, texts):
    lines = [{"type": "assistant", "message": {"content": [{"type": "text", "text": t}]}}
             for t in texts]
    lines.append({"type": "assistant", "message": {"content": [
        {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "ls"}},
        {"type": "tool_use", "id": "t2", "name": "Write", "input": {"file_path": "a"}}]}})
    return write_lines(tmp_path / "claude.jsonl", lines), "claude"


def codex_session(tmp_path, texts):
    lines = [{"type": "response_item", "payload": {"type": "message", "role": "assistant",
                                                   "content": [{"type": "output_text", "text": t}]}}
             for t in texts]
    lines += [{"type": "response_item", "payload": {"type": "function_call", "name": "shell",
                                                    "arguments": "{}", "call_id": f"c{i}"}}
              for i in range(2)]
    return write_lines(tmp_path / "codex.jsonl", lines), "codex"


def kimi_session(tmp_path, texts):
    lines = [{"type": "message", "message": {"role": "assistant", "content": [
        {"type": "text", "text": t}]}} for t in texts]
    lines.append({"type": "message", "message": {"role": "assistant", "content": [
        {"type": "toolCall", "id": "k1", "name": "read", "arguments": {}},
        {"type": "toolCall", "id": "k2", "name": "write", "arguments": {}}]}})
    return write_lines(tmp_path / "kimi.jsonl", lines), "openclaw"


def grok_session(tmp_path, texts):
    folder = tmp_path / "grok"
    folder.mkdir()
    lines = [{"type": "assistant", "content": t} for t in texts]
    lines.append({"type": "assistant", "content": "ok", "tool_calls": [
        {"id": "g1", "name": "write", "arguments": "{}"},
        {"id": "g2", "name": "read", "arguments": "{}"}]})
    write_lines(folder / "chat_history.jsonl", lines)
    return folder, None


FORMATS = {"claude": (claude_session, "ClaudeCode"), "codex": (codex_session, "Codex"),
           "kimi": (kimi_session, "Kimi"), "grok": (grok_session, "Grok")}


def llm_env(child_env, server):
    env = dict(child_env)
    env.update(TARNWICK_LLM_API=server.url, TARNWICK_LLM_KEY="sk-test", TARNWICK_LLM_MODEL=MODEL)
    return env


def rows(db, sql):
    with sqlite3.connect(db) as conn:
        return conn.execute(sql).fetchall()


def chat_requests(server):
    return [json.loads(r["body"]) for r in server.requests() if r["path"].endswith("/chat/completions")]


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_extract_distils_every_format_in_batches_of_15(fmt, tmp_path, run_tarnwick, child_env,
                                                       fake_openai, db_path):
    make, display = FORMATS[fmt]
    texts = [long_text(i) for i in range(31)] + ["x" * 99]
    session, agent = make(tmp_path, texts)
    fake_openai.script(
        {"content": json.dumps([
            {"kind": "fact", "text": "The build uses CMake."},
            {"kind": "causal", "causal_relation": "prevented", "decision": "added a CI gate",
             "text": "Broken merges stopped."},
            {"kind": "causal", "text": "Deploys got faster."},
            {"kind": "preference", "text": "The user prefers tabs."}])},
        {"content": "```json\n[]\n```"},
        {"content": json.dumps([{"kind": "lesson", "text": "Run tests first."},
                                {"kind": "event", "text": "Release 2 shipped."}])})
    args = ["extract", str(session)] + (["--agent", agent] if agent else [])
    got = run_tarnwick(*args, env=llm_env(child_env, fake_openai))
    assert got.returncode == 0, got.stderr
    assert got.stderr == b""
    assert got.stdout.decode() == (
        f"Extracting memories from: {session} (agent={display})\n"
        "  31 assistant messages, 2 tool calls\n"
        f"LLM: {MODEL} @ {fake_openai.url}\n"
        "  31 non-trivial messages to distill\n"
        "  batch 1: 4 items: [fact] [causal(prevented)] [causal(caused)] [pref]\n"
        "  batch 2: nothing worth remembering\n"
        "  batch 3: 2 items: [lesson] [event]\n"
        "\n=== Extraction complete ===\n"
        "  Batches distilled:     3\n"
        "  Facts/preferences:     3\n"
        "  Rudada edges:          2\n"
        "  Other episodes:        1\n"
        "  Total memories:        6\n"
        "\nTotal causal edges in DB: 2\n")

    sent = chat_requests(fake_openai)
    assert len(sent) == 3
    users = [b["messages"][1]["content"] for b in sent]
    assert texts[14] in users[0] and texts[15] not in users[0]
    assert texts[15] in users[1] and texts[29] in users[1]
    assert texts[30] in users[2] and texts[29] not in users[2]

    assert sorted(rows(db_path, "SELECT key, value, scope, source, confidence FROM agent_facts")) == [
        ("event", "Release 2 shipped.", "user", "reasoning", 0.8),
        ("fact", "The build uses CMake.", "user", "reasoning", 0.8),
        ("lesson", "Run tests first.", "user", "reasoning", 0.8),
        ("preference", "The user prefers tabs.", "user", "reasoning", 0.8)]
    assert rows(db_path, """
        SELECT cf.text, ct.text, ce.relation, ce.confidence, ce.task_tag, ce.discovered_by,
               ce.outcome_polarity
        FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id
        ORDER BY ce.id""") == [
        ("added a CI gate", "Broken merges stopped.", "prevented", 0.8, "reasoning", "llm_inferred",
         None),
        ("decision", "Deploys got faster.", "caused", 0.7, "reasoning", "llm_inferred", None)]


def test_extract_alternates_speakers_within_each_batch(tmp_path, run_tarnwick, child_env,
                                                        fake_openai):
    session, agent = claude_session(tmp_path, [long_text(i) for i in range(3)])
    got = run_tarnwick("extract", "--agent", agent, str(session),
                       env=llm_env(child_env, fake_openai))
    assert got.returncode == 0, got.stderr
    user = chat_requests(fake_openai)[0]["messages"][1]["content"]
    order = [user.index(long_text(i)) for i in range(3)]
    assert order == sorted(order)
    # Each turn is shown with its speaker just before its text.
    for i, speaker in enumerate(["assistant", "user", "assistant"]):
        before = user[:order[i]]
        assert before.rstrip().endswith(f"{speaker}:"), before[-40:]


def test_extract_without_settings_or_path(tmp_path, run_tarnwick, db_path):
    session, agent = claude_session(tmp_path, [long_text(0)])
    got = run_tarnwick("extract", str(session), "--agent", agent)
    assert got.returncode == 1
    assert got.stdout.decode() == (f"Extracting memories from: {session} (agent=ClaudeCode)\n"
                                   "  1 assistant messages, 2 tool calls\n")
    assert got.stderr == (b"No LLM configured. Set DEEPSEEK_API_KEY or TARNWICK_LLM_API + "
                          b"TARNWICK_LLM_KEY\n")
    assert rows(db_path, "SELECT COUNT(*) FROM agent_facts") == [(0,)]

    usage = run_tarnwick("extract", "--agent", "claude")
    assert usage.returncode == 1 and usage.stdout == b""
    assert usage.stderr.startswith(b"Usage: tarnwick extract <session-dir|session-file>")
    assert usage.stderr.count(b"\n") == 7


def test_extract_parse_errors_and_damaged_lines(tmp_path, run_tarnwick, child_env, fake_openai):
    env = llm_env(child_env, fake_openai)
    missing = tmp_path / "missing.jsonl"
    got = run_tarnwick("extract", str(missing), "--agent", "codex", env=env)
    assert got.returncode == 1 and got.stdout == b""
    assert got.stderr.decode().endswith(f"Session file not found: {missing}\n")

    # An unknown agent falls back to Grok, which reads the path as a session folder.
    session, _ = claude_session(tmp_path, [long_text(0)])
    got = run_tarnwick("extract", str(session), "--agent", "vim", env=env)
    assert got.returncode == 1
    assert got.stderr.decode() == (
        "Unknown agent vim; falling back to grok\n"
        f"chat_history.jsonl not found in {session}\n")

    bad = tmp_path / "bad.jsonl"
    bad.write_bytes(session.read_bytes() + b'{"type": "assistant", "message": \xff}\n')
    got = run_tarnwick("extract", str(bad), "--agent", "claude", env=env)
    assert got.returncode == 1
    assert got.stderr.endswith(b"stream did not contain valid UTF-8\n")
    assert fake_openai.requests() == []

    cut = tmp_path / "cut.jsonl"
    cut.write_bytes(session.read_bytes() + b'{"type": "assistant", "mess')
    got = run_tarnwick("extract", str(cut), "--agent", "claude", env=env)
    assert got.returncode == 0
    assert got.stderr.decode() == f"\u26a0\ufe0f {cut}: skipped 1 unreadable line(s)\n"


@pytest.mark.parametrize("command", ["extract", "judge", "reasoning"])
def test_a_transcript_of_another_format_gets_a_hint(command, tmp_path, run_tarnwick, child_env,
                                                    fake_openai):
    env = llm_env(child_env, fake_openai)
    session, _ = claude_session(tmp_path, [long_text(0)])
    got = run_tarnwick(command, str(session), "--agent", "codex", env=env)
    assert got.returncode == 0, got.stderr
    assert got.stderr.decode() == (
        f"\u26a0\ufe0f {session}: no line in the Codex format; is --agent right?\n")

    # Kimi CLI's own context file is no OpenClaw log: every line is unreadable as one.
    context = write_lines(tmp_path / "context.jsonl", [{"role": "user", "content": "hi"},
                                                       {"role": "_checkpoint", "id": 0}])
    got = run_tarnwick(command, str(context), "--agent", "kimi", env=env)
    assert got.returncode == 0, got.stderr
    assert got.stderr.decode().endswith(
        f"\u26a0\ufe0f {context}: no line in the Kimi format; is --agent right?\n")
    assert fake_openai.requests() == []


def test_extract_failed_batch_and_refused_write(tmp_path, run_tarnwick, child_env, fake_openai,
                                                db_path):
    session, agent = claude_session(tmp_path, [long_text(0)])
    env = llm_env(child_env, fake_openai)
    # The store exists, with a trigger that refuses one fact.
    assert run_tarnwick("extract", str(session), "--agent", agent).returncode == 1
    with sqlite3.connect(db_path) as conn:
        conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON agent_facts WHEN NEW.value = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
    fake_openai.script({"content": json.dumps([{"kind": "fact", "text": "good"},
                                               {"kind": "fact", "text": "bad"}])})
    got = run_tarnwick("extract", str(session), "--agent", agent, env=env)
    assert got.returncode == 0, got.stderr
    out = got.stdout.decode()
    assert "  batch 1: 2 items: [fact] [fact]\n" in out
    assert "  Facts/preferences:     1\n" in out and "  Total memories:        1\n" in out
    err = got.stderr.decode()
    assert err.startswith("\u26a0\ufe0f store write failed (fact): ") and "refused by test" in err

    # Every attempt of the one batch fails: the batch still counts, nothing is stored.
    fake_openai.set_default("/chat/completions", {"status": 500})
    got = run_tarnwick("extract", str(session), "--agent", agent, env=env, timeout=60)
    assert got.returncode == 0
    assert got.stderr.decode() == (
        "  batch 1 distill failed: LLM API returned status 500 Internal Server Error\n")
    out = got.stdout.decode()
    assert "  Batches distilled:     1\n" in out and "  Total memories:        0\n" in out


def test_extract_prints_the_endpoint_without_credentials(tmp_path, run_tarnwick, child_env,
                                                         fake_openai):
    session, agent = claude_session(tmp_path, [])
    env = llm_env(child_env, fake_openai)
    env["TARNWICK_LLM_API"] = f"http://user:secret@127.0.0.1:{fake_openai.port}/v1?key=secret#f"
    got = run_tarnwick("extract", str(session), "--agent", agent, env=env)
    assert got.returncode == 0
    assert f"LLM: {MODEL} @ http://127.0.0.1:{fake_openai.port}/v1\n".encode() in got.stdout
    assert b"secret" not in got.stdout + got.stderr
    assert b"  Batches distilled:     0\n" in got.stdout


def judge(confidence):
    return {"content": f'{{"confidence": {confidence}, "reasoning": "r"}}'}


def test_reasoning_judges_and_stores_decisions(tmp_path, run_tarnwick, child_env, fake_openai,
                                               db_path):
    texts = ["é" * 2500, long_text(1), long_text(2), long_text(3)]
    session, agent = claude_session(tmp_path, texts)
    decisions = [{"decision": f"d{i}", "reasoning": f"because {i}"} for i in range(4)]
    decisions[3].pop("reasoning")
    fake_openai.script(
        {"content": "```json\n" + json.dumps(decisions) + "\n```"},
        judge(0.29), judge(0.3), judge(8), {"content": '{"confidence": NaN}'},
        {"status": 500},
        {"content": "No decisions worth remembering."},
        {"json": {"id": "x"}})
    got = run_tarnwick("reasoning", str(session), "--agent", agent,
                       env=llm_env(child_env, fake_openai))
    assert got.returncode == 0, got.stderr
    assert got.stdout.decode() == (
        f"LLM: {MODEL} @ {fake_openai.url}\n"
        f"Extracting reasoning-level decisions from: {session} (agent=ClaudeCode)\n"
        "Max messages to scan: 30\n\n"
        "\n=== Reasoning extraction complete ===\n"
        "  Messages scanned:        4\n"
        "  Messages with decisions: 1\n"
        "  Decisions extracted:     4\n"
        "  Edges inserted:          3\n"
        "  LLM calls:               4\n"
        "  LLM errors:              1\n"
        "\nTotal causal edges: 3\n")
    assert b"LLM extraction failed: LLM API status 500 Internal Server Error" in got.stderr

    assert rows(db_path, """
        SELECT cf.text, ct.text, ce.relation, ce.confidence, ce.task_tag, ce.discovered_by
        FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id
        ORDER BY ce.id""") == [
        ("d1", "because 1", "caused", 0.3, "reasoning", "llm_inferred"),
        ("d2", "because 2", "caused", 1.0, "reasoning", "llm_inferred"),
        ("d3", "", "caused", 0.5, "reasoning", "llm_inferred")]

    first = chat_requests(fake_openai)[0]
    assert list(first) == ["model", "messages", "max_tokens", "temperature"]
    assert first["model"] == MODEL and first["max_tokens"] == 500 and first["temperature"] == 0
    assert first["messages"][0]["role"] == "system"
    assert first["messages"][0]["content"].startswith("You are extracting decisions")
    assert first["messages"][1] == {"role": "user", "content": "é" * 2000 + "..."}


@pytest.mark.parametrize("args,scanned", [(["2"], 2), (["+0"], 0), (["-3", "x9"], 5)])
def test_reasoning_max_messages(args, scanned, tmp_path, run_tarnwick, child_env, fake_openai):
    session, agent = kimi_session(tmp_path, [long_text(i) for i in range(5)])
    got = run_tarnwick("reasoning", "--agent", agent, str(session), *args,
                       env=llm_env(child_env, fake_openai))
    assert got.returncode == 0, got.stderr
    out = got.stdout.decode()
    shown = 30 if scanned == 5 else scanned
    assert f"Max messages to scan: {shown}\n" in out
    assert f"  Messages scanned:        {scanned}\n" in out
    assert f"  LLM calls:               {scanned}\n" in out
    assert len(chat_requests(fake_openai)) == scanned


def test_reasoning_without_settings_or_path(tmp_path, run_tarnwick, child_env, db_path):
    session, _ = grok_session(tmp_path, [long_text(0)])
    env = dict(child_env, DEEPSEEK_API_KEY="sk-outside")
    got = run_tarnwick("reasoning", str(session), env=env)
    assert got.returncode == 1 and got.stdout == b""
    assert got.stderr == b"No LLM configured. Set TARNWICK_LLM_API + TARNWICK_LLM_KEY\n"
    import os
    assert not os.path.exists(db_path)

    usage = run_tarnwick("reasoning")
    assert usage.returncode == 1 and usage.stdout == b""
    assert usage.stderr.decode().splitlines() == [
        "Usage: tarnwick reasoning <session-dir|session-file> [max_messages] [--agent grok|claude]",
        "  Extracts high-value decisions from assistant reasoning text using LLM.",
        "  This is the v0.4 feature \u2014 captures decisions that tool_call extraction misses."]
