"""The benchmark commands through the installed console script, models scripted on 127.0.0.1."""

import re

from tarnwick import Tarnwick


def test_model_benchmarks_need_chat_settings(run_tarnwick):
    for command, line in (
        ("bench-agent", "bench-agent requires an LLM (it measures LLM-agent behavior).\n"),
        ("bench-compaction", "bench-compaction requires an LLM (it measures LLM compaction).\n"),
    ):
        r = run_tarnwick(command)
        assert r.returncode == 1
        assert r.stdout == b""
        assert r.stderr.decode() == line + "Set TARNWICK_LLM_API + TARNWICK_LLM_KEY and retry.\n"


def test_bench_compaction_end_to_end(run_tarnwick, child_env, fake_openai, tmp_path):
    fake_openai.set_default("/chat/completions", {"content": "a shorter log"})
    fake_openai.script({"path": "/chat/completions", "content": "STAMPEDE it was"})
    env = dict(child_env, TARNWICK_LLM_API=fake_openai.url + "/v1?key=secret",
               TARNWICK_LLM_KEY="k", TARNWICK_LLM_MODEL="m")
    r = run_tarnwick("bench-compaction", "--compressions", "2", "--rounds", "9", env=env)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out.startswith(f"LLM: m @ {fake_openai.url}/v1\nseed=42 rounds=6 compressions=2\n\n")
    assert "secret" not in out
    # k = 1 and k = 2: three compactions, then two questions per scenario per level.
    assert len(fake_openai.requests()) == 3 + 2 * 6 * 2
    assert "| 2 | 0% | 0% | 0% | 100% | +100% |" in out
    report = re.search(r"Report written to (bench-results-\d+\.md)\n$", out).group(1)
    assert (tmp_path / report).read_text() in out

    fake_openai.reset()
    fake_openai.script({"path": "/chat/completions", "status": 500, "body": "down"})
    r = run_tarnwick("bench-compaction", "--compressions", "1", env=env)
    assert r.returncode == 1
    assert len(list(tmp_path.glob("bench-results-*.md"))) == 1


def test_bench_agent_writes_its_files(run_tarnwick, child_env, fake_openai, tmp_path):
    fake_openai.set_default("/chat/completions",
                            {"content": '{"action":"run_command","cmd":"cargo nextest run"}'})
    env = dict(child_env, TARNWICK_LLM_API=fake_openai.url, TARNWICK_LLM_KEY="k",
               TARNWICK_HTTP_TIMEOUT_SECS="1")
    r = run_tarnwick("bench-agent", "--tasks", "3", "--steps", "2", env=env)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "families: db-path, nextest, proxy-github\n" in out
    assert "| B (tarnwick) | 1/3 | 2.0 | 0% (0/3) | 0% (0/0) |" in out
    results = tmp_path / "benches" / "agent" / "results"
    names = sorted(p.name.split("-")[2] for p in results.iterdir())
    assert names == ["results", "transcript", "transcript"]
    # Groups A and B, two steps for each of the three tasks.
    assert len(fake_openai.requests()) == 2 * 3 * 2


def test_bench_tokens_on_a_small_store(run_tarnwick, db_path, tmp_path):
    mem = Tarnwick(db_path)
    mem.record_decision("used redis mutex", "deadlock under load", "caused", "ops")
    del mem
    queries = tmp_path / "q.txt"
    queries.write_text("redis\n\n   \n缓存\n")
    r = run_tarnwick("bench-tokens", "--queries", str(queries), "--topk", "3")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out.startswith(f"# bench-tokens (token efficiency, P6)\n\ndb: {db_path}   queries: 2")
    assert "| 缓存 | raw | 0 | 0 |\n|   | rrf | 0 | 0 |\n|   | layered | 3 | " in out
    assert "\n## Totals (2 queries)\n" in out
    r = run_tarnwick("bench-tokens", "--queries", str(queries), "--topk", "-1")
    assert r.returncode == 1
    assert r.stderr == b"invalid digit found in string\n"
