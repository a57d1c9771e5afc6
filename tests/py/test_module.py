"""The installed extension module: its surface, the Tarnwick class, argument conversion, _main."""

import gc
import importlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import tarnwick
from tarnwick import Tarnwick

SIGNATURES = [
    ("in_memory", "()"),
    ("record_decision", "($self, decision, outcome, relation, task_tag, confidence_source=None, "
                        "context=None, influenced_by=None)"),
    ("remember", "($self, messages, date=None)"),
    ("search_causal", "($self, task_tag=None, query=None, limit=None, detail_level=None, "
                      "max_tokens=None, explain=None)"),
    ("record_fact", "($self, key, value, scope=None, confidence=None, replace_same_key=None)"),
    ("search_facts", "($self, query=None, scope=None, limit=None)"),
    ("search_memory", "($self, query, task_tag=None, scope=None, limit=None, detail_level=None, "
                      "max_tokens=None, explain=None)"),
    ("trace_cause", "($self, outcome_description)"),
    ("trace_cause_chain", "($self, outcome_description, max_depth=None, min_confidence=None, "
                          "limit=None)"),
    ("invalidate_decision", "($self, edge_id, reason=None)"),
    ("resolve_updates", "($self, limit=None, apply=False)"),
    ("search_patterns", "($self, query=None, task_tag=None, limit=None)"),
    ("invalidate_pattern", "($self, edge_id, reason=None)"),
    ("causal_directory", "($self, limit=None)"),
    ("intervention_query", "($self, action, task_tag=None, max_depth=None, limit=None)"),
    ("counterfactual_query", "($self, decision, alternative, task_tag=None, limit=None)"),
    ("prediction_report", "($self)"),
    ("reconstruct_lesson", "($self, query, max_edges=None, calibrate=None)"),
]


def test_module_surface_and_signatures():
    assert tarnwick.__all__ == ["Tarnwick", "_main", "__version__"]
    assert tarnwick.__version__ == "0.10.0"
    assert tarnwick.__doc__ == "tarnwick: an agent memory system with a causal core."
    assert Path(tarnwick.__file__).name == "tarnwick.abi3.so"
    assert tarnwick._main.__name__ == "_main" and tarnwick._main.__text_signature__ == "()"

    assert Tarnwick.__text_signature__ == "(db_path)"
    doc = Tarnwick.__doc__.split("\n")
    assert doc[0] == "Unified agent memory: facts, temporal state, and decision→outcome causal"
    assert doc[2:5] == ["", "Example:", "    >>> from tarnwick import Tarnwick"]
    assert doc[-1] == "memory degrades gracefully to BM25-only retrieval."
    assert len(doc) == 14

    methods = [n for n in vars(Tarnwick) if not n.startswith("__")]
    assert methods == [name for name, _ in SIGNATURES]
    for name, signature in SIGNATURES:
        assert getattr(Tarnwick, name).__text_signature__ == signature, name
    assert Tarnwick.in_memory.__doc__ == "An ephemeral in-memory memory (tests, scratch use)."
    assert Tarnwick.record_fact.__doc__ == (
        "Record a flat fact (preference / tech_stack / config / project).\n"
        "Idempotent; set replace_same_key=True to retire outdated values under\n"
        "the same key+scope. scope: user (default) / session / agent.")


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("tarnwick")
    try:
        assert importlib.import_module("tarnwick") is first
    finally:
        sys.modules["tarnwick"] = first


def test_second_interpreter_is_refused():
    pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import tarnwick
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import tarnwick")
        except Exception as e:
            print("refused:", e)
        else:
            print("imported")
        tarnwick.Tarnwick.in_memory().record_fact("k", "v")
        print("main still works")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout and "does not support sub-interpreters" in out.stdout
    assert out.stdout.endswith("main still works\n")


def test_interpreter_exit_with_a_daemon_thread_inside_a_call():
    # The worker keeps calling in; once the interpreter finalizes, the call under way ends by
    # taking the interpreter lock back, which ends the thread by unwinding its stack. The module
    # garbage's finalizer keeps finalization going long enough for such a call to end within it.
    code = textwrap.dedent("""
        import threading, time
        from tarnwick import Tarnwick

        m = Tarnwick.in_memory()
        m.record_fact("k", "v")
        calling = threading.Event()

        def work():
            calling.set()
            while True:
                m.search_facts(query="v")

        class Linger:
            def __del__(self):
                time.sleep(0.3)

        linger = Linger()
        threading.Thread(target=work, daemon=True).start()
        assert calling.wait(30)
        print("exiting", flush=True)
    """)
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=60)
        assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr
        assert "FATAL" not in out.stderr, out.stderr


# (given path, HOME or None for unset, where the file lands relative to the working folder)
HOME_CASES = [
    ("~/mem/a.db", "h", "h/mem/a.db"),
    ("~/mem/a.db", None, "~/mem/a.db"),
    ("~user/a.db", "h", "~user/a.db"),
    ("~", "h", "~"),
    ("a.db", "h", "a.db"),
]


@pytest.mark.parametrize("given,home,lands", HOME_CASES)
def test_constructor_path_rules(tmp_path, monkeypatch, given, home, lands):
    if home is None:
        monkeypatch.delenv("HOME")
    else:
        monkeypatch.setenv("HOME", str(tmp_path / home))
    mem = Tarnwick(given)
    assert (tmp_path / lands).is_file()
    assert mem.record_fact("k", "v").startswith("✅")


def test_constructor_refusals(tmp_path):
    (tmp_path / "plain").write_text("x")
    (tmp_path / "folder").mkdir()
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"not a database at all" * 100)
    cases = [
        ((Path("a.db"),), TypeError, "argument 'db_path': 'PosixPath' object cannot be converted to 'str'"),
        ((b"a.db",), TypeError, "argument 'db_path': 'bytes' object cannot be converted to 'str'"),
        ((), TypeError, "Tarnwick() missing 1 required positional argument: 'db_path'"),
        (("a", "b"), TypeError, "Tarnwick() takes 1 positional argument but 2 were given"),
        ((str(tmp_path / "plain" / "sub" / "a.db"),), RuntimeError,
         f"failed to create db dir: {tmp_path / 'plain' / 'sub'}: Not a directory"),
        ((str(tmp_path / "folder"),), RuntimeError,
         f"failed to open memory db: {tmp_path / 'folder'}: unable to open database file"),
        ((str(junk),), RuntimeError, f"failed to open memory db: {junk}: file is not a database"),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc) as info:
            Tarnwick(*args)
        assert str(info.value).startswith(message), (args, str(info.value))
    with pytest.raises(TypeError, match="unexpected keyword argument 'path'"):
        Tarnwick(path="a.db")
    assert junk.read_bytes() == b"not a database at all" * 100
    Tarnwick(db_path="kw.db")
    assert Path("kw.db").is_file()


def test_constructor_in_a_removed_working_folder(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(RuntimeError) as info:
        Tarnwick("rel.db")
    assert str(info.value) == ("failed to open memory db: rel.db: cannot find the working folder "
                               "(it was removed?): cd to a folder that exists, or give an absolute "
                               "path")
    Tarnwick(str(tmp_path / "abs.db"))
    assert (tmp_path / "abs.db").is_file()


def test_file_store_keeps_writes_across_instances(db_path):
    mem = Tarnwick(db_path)
    assert Path(db_path).parent.is_dir()
    mem.record_fact("editor", "vim")
    mem.record_decision("enabled connection pooling", "latency dropped", "caused", "db")
    del mem
    gc.collect()
    again = Tarnwick(db_path)
    assert '"vim"' in again.search_facts()
    assert "enabled connection pooling" in again.causal_directory()


def test_in_memory_instances_share_nothing():
    a, b = Tarnwick.in_memory(), Tarnwick.in_memory()
    a.record_fact("editor", "vim")
    assert '"vim"' in a.search_facts()
    assert '"vim"' not in b.search_facts()
    assert b.record_fact("editor", "emacs").endswith("id: 1)")


def test_methods_reach_the_core_with_their_arguments():
    m = Tarnwick.in_memory()
    first = m.record_decision("enabled connection pooling", "latency dropped under load",
                              "caused", "db")
    assert first.startswith("✅ Recorded: [db] enabled connection pooling →(caused)→ "
                            "latency dropped under load") and first.endswith("id: 1)")
    second = m.record_decision(decision="disabled connection pooling", outcome="timeouts under load",
                               relation="caused", task_tag="db", confidence_source="user_feedback",
                               context="peak traffic", influenced_by=(1,))
    assert "id: 2" in second and "Influenced by: #1" in second
    assert m.record_decision("a", "b", "bogus", "db").startswith("❌")

    assert "confidence: 1.00" in m.record_fact("editor", "vim", confidence=1)
    m.record_fact("shell", "zsh", scope="agent")
    assert m.record_fact("k", "v", scope="bogus").startswith("❌ Invalid scope 'bogus'")
    assert "1 most recent fact(s)" in m.search_facts(limit=True)
    assert '"zsh"' in m.search_facts(scope="agent") and '"vim"' not in m.search_facts(scope="agent")
    assert m.remember("we moved the cache to redis").startswith("✅ Stored raw")

    assert "/l0]" in m.search_causal(query="pooling", detail_level="l0")
    assert "↳ [seed]" in m.search_causal(query="pooling", explain=True)
    assert "timeouts under load" in m.search_memory("timeouts", task_tag="db")
    assert "disabled connection pooling" in m.trace_cause("timeouts under load")
    assert (m.trace_cause_chain("timeouts under load")
            == m.trace_cause_chain("timeouts under load", 3, 0.5, 5))
    assert "enabled connection pooling" in m.intervention_query("enabled connection pooling")
    verdict = m.counterfactual_query("enabled connection pooling", "disabled connection pooling",
                                     task_tag="db")
    assert 'A. "enabled connection pooling"' in verdict and 'B. "disabled connection pooling"' in verdict
    assert isinstance(m.prediction_report(), str)
    assert "enabled connection pooling" in m.causal_directory(limit=5)
    assert "enabled connection pooling" in m.reconstruct_lesson("pooling", max_edges=5)
    assert m.search_patterns().startswith("📭")
    assert m.invalidate_pattern(5).startswith("❌")
    assert m.resolve_updates().startswith("⚠ No LLM configured")
    assert m.resolve_updates(limit=3, apply=True).startswith("⚠ No LLM configured")

    assert m.invalidate_decision(2, reason="wrong").startswith("✅ Invalidated edge #2")
    assert "disabled connection pooling" not in m.trace_cause("timeouts under load")
    assert m.invalidate_decision(99) == "❌ Edge #99 not found."


def _call(method, *args, **kwargs):
    return lambda m: getattr(m, method)(*args, **kwargs)


DECISION = ("a", "b", "caused", "t")
ARGUMENT_ERRORS = [
    (_call("record_decision", "a", "b", "caused"), TypeError,
     "Tarnwick.record_decision() missing 1 required positional argument: 'task_tag'"),
    (_call("record_decision", "a"), TypeError,
     "Tarnwick.record_decision() missing 3 required positional arguments: 'outcome', 'relation' "
     "and 'task_tag'"),
    (_call("record_decision", *DECISION, influenced_by="3"), TypeError,
     "argument 'influenced_by': Can't extract `str` to `Vec`"),
    (_call("record_decision", *DECISION, influenced_by=[3, "x"]), TypeError,
     "argument 'influenced_by': 'str' object cannot be interpreted as an integer"),
    (_call("record_decision", *DECISION, influenced_by=5), TypeError,
     "argument 'influenced_by': 'int' object cannot be converted to 'Sequence'"),
    (_call("record_decision", *DECISION, influenced_by=[2 ** 63]), OverflowError, None),
    (_call("record_decision", "a", b"b", "caused", "t"), TypeError,
     "argument 'outcome': 'bytes' object cannot be converted to 'str'"),
    (_call("record_decision", *DECISION, context="\ud800"), UnicodeEncodeError, None),
    (_call("search_causal", explain=1), TypeError,
     "argument 'explain': 'int' object cannot be converted to 'bool'"),
    (_call("search_facts", limit=-1), OverflowError, None),
    (_call("search_facts", limit=2 ** 64), OverflowError, None),
    (_call("search_facts", limit=1.5), TypeError,
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    (_call("search_facts", nope=1), TypeError,
     "Tarnwick.search_facts() got an unexpected keyword argument 'nope'"),
    (_call("search_facts", "q", query="q"), TypeError,
     "Tarnwick.search_facts() got multiple values for argument 'query'"),
    (_call("search_facts", 1, 2, 3, 4), TypeError,
     "Tarnwick.search_facts() takes from 0 to 3 positional arguments but 4 were given"),
    (_call("record_fact", "k", "v", confidence="high"), TypeError,
     "argument 'confidence': must be real number, not str"),
    (_call("record_fact", "k", "v", replace_same_key=0), TypeError,
     "argument 'replace_same_key': 'int' object cannot be converted to 'bool'"),
    (_call("resolve_updates", apply=None), TypeError,
     "argument 'apply': 'NoneType' object cannot be converted to 'bool'"),
    (_call("invalidate_decision", 2 ** 63), OverflowError, None),
    (_call("invalidate_decision", "1"), TypeError,
     "argument 'edge_id': 'str' object cannot be interpreted as an integer"),
    (_call("trace_cause_chain", "x", min_confidence=[1]), TypeError, "argument 'min_confidence': "),
    (_call("prediction_report", 1), TypeError, None),
]


def test_argument_errors_raise_before_the_core():
    m = Tarnwick.in_memory()
    for call, exc, message in ARGUMENT_ERRORS:
        with pytest.raises(exc) as info:
            call(m)
        if message is not None:
            assert str(info.value).startswith(message), str(info.value)
    with pytest.raises(TypeError):
        Tarnwick.search_facts(object())
    # Nothing reached the store: the first decision recorded now gets the first id.
    assert m.record_decision(*DECISION).endswith("id: 1)")


def test_methods_release_the_interpreter_lock(monkeypatch, fake_openai):
    monkeypatch.setenv("TARNWICK_LLM_API", fake_openai.url)
    monkeypatch.setenv("TARNWICK_LLM_KEY", "test-key")
    fake_openai.script({"path": "/chat/completions", "delay": 1.5,
                        "content": '{"polarity": "negative"}'})
    m = Tarnwick.in_memory()
    answers = []
    worker = threading.Thread(target=lambda: answers.append(
        m.record_decision("enabled connection pooling", "latency dropped", "caused", "db")))
    worker.start()
    started = time.monotonic()
    while not fake_openai.requests():
        assert time.monotonic() - started < 10, "the chat request never arrived"
        time.sleep(0.01)
    # The worker now waits on the model; this thread keeps running meanwhile.
    ticks = 0
    until = time.monotonic() + 0.3
    while time.monotonic() < until:
        ticks += 1
    assert worker.is_alive() and ticks > 1000
    worker.join(timeout=30)
    assert answers and answers[0].startswith("✅ Recorded")
    assert "1 negative" in m.counterfactual_query("enabled connection pooling", "something else")


def test_threads_share_one_instance(db_path):
    m = Tarnwick(db_path)
    errors = []

    def work(n):
        try:
            for i in range(15):
                assert m.record_fact(f"key{n}-{i}", f"value {n} {i}").startswith("✅")
                m.search_memory(f"value {n}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert "90 most recent fact(s)" in m.search_facts(limit=500)


@pytest.mark.parametrize("argv", [["tarnwick", "config-path"], ("tarnwick", "config-path")])
def test_main_runs_a_command(monkeypatch, capfd, isolated_env, argv):
    monkeypatch.setattr(sys, "argv", argv)
    assert tarnwick._main() == 0
    assert capfd.readouterr().out == f"{isolated_env}/.local/share/tarnwick/config.json\n"


def test_main_exit_codes(monkeypatch, capfd, isolated_env):
    for argv, code in [(["tarnwick", "setconfig"], 2),
                       (["tarnwick", "setconfig", "NOT_A_KEY=1"], 1),
                       (["tarnwick", "setconfig", "TARNWICK_LLM_MODEL=m1"], 0),
                       (["tarnwick", "help"], 0)]:
        monkeypatch.setattr(sys, "argv", argv)
        assert tarnwick._main() == code, argv
    out = capfd.readouterr().out
    assert out.endswith("DB: $TARNWICK_DB, default ~/.local/share/tarnwick/causal.db\n")
    assert (isolated_env / ".local/share/tarnwick/config.json").is_file()


def test_main_argv_errors(monkeypatch):
    cases = [("tarnwick", TypeError, "Can't extract `str` to `Vec`"),
             (["tarnwick", 3], TypeError, "'int' object cannot be converted to 'str'"),
             (7, TypeError, "'int' object cannot be converted to 'Sequence'"),
             ([], ValueError, "sys.argv is empty"),
             (["tarnwick", "\ud800"], UnicodeEncodeError, None)]
    for argv, exc, message in cases:
        monkeypatch.setattr(sys, "argv", argv)
        with pytest.raises(exc) as info:
            tarnwick._main()
        if message is not None:
            assert str(info.value).startswith(message)
    monkeypatch.delattr(sys, "argv")
    with pytest.raises(AttributeError):
        tarnwick._main()


def _wait_exit(pid, guard_seconds):
    """The child's exit code; None when it was killed after `guard_seconds` (a hang) or died."""
    deadline = time.monotonic() + guard_seconds
    while True:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.005)


def test_children_forked_while_threads_use_the_store_open_their_own(db_path):
    m = Tarnwick(db_path)
    stop = threading.Event()
    errors = []
    writes = []

    def writer(n):
        i = 0
        while not stop.is_set():
            answer = m.record_decision(f"writer {n} chose plan {i}", f"result {i}", "caused",
                                       "forks", context=f"ctx {i % 5}")
            if not answer.startswith("✅"):
                errors.append(answer)
            writes.append(i)
            i += 1

    def reader():
        while not stop.is_set():
            m.search_memory("chose plan", task_tag="forks")
            m.search_causal(task_tag="forks", query="plan result")

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(2)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 60
        while len(writes) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        outcomes = []
        for n in range(50):
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    own = Tarnwick(db_path)
                    answer = own.record_decision(f"child {n} chose plan", "its result", "caused",
                                                 "forks")
                    code = 0 if answer.startswith("✅") else 2
                except BaseException:  # noqa: BLE001 - the exit code tells the parent
                    code = 1
                os._exit(code)
            outcomes.append(_wait_exit(pid, 30))
            if outcomes[-1] != 0:
                break
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=120)
    assert outcomes == [0] * 50
    assert not errors
    db = sqlite3.connect(db_path)
    try:
        texts = {t for (t,) in db.execute("SELECT c.text FROM causal_edges e JOIN chunks c "
                                          "ON c.id = e.from_id WHERE c.text LIKE 'child %'")}
    finally:
        db.close()
    assert texts == {f"child {n} chose plan" for n in range(50)}



# A parent whose thread keeps recording facts while each child is forked as one of its embeddings
# waits on the endpoint; prints the children's exit codes (None for a child that hung) and whether
# every answer of the parent succeeded. Run in a fresh interpreter, whose shared embedding client
# reads this test's settings.
_FORK_WHILE_WAITING = textwrap.dedent("""
    import json, os, signal, sys, threading, time, urllib.request
    from tarnwick import Tarnwick

    db_path, call, server = sys.argv[1:4]

    def in_flight():
        with urllib.request.urlopen(server + "/_requests", timeout=10) as reply:
            return any(r["finished"] is None for r in json.load(reply))

    def wait_exit(pid, guard_seconds):
        deadline = time.monotonic() + guard_seconds
        while True:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got == pid:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return None
            time.sleep(0.005)

    m = Tarnwick(db_path)
    stop = threading.Event()
    answers = []

    def recorder():
        i = 0
        while not stop.is_set() and i < 10_000:
            answers.append(m.record_fact(f"parent.{i}", f"value {i}"))
            i += 1

    thread = threading.Thread(target=recorder)
    thread.start()
    outcomes = []
    try:
        for n in range(4):
            deadline = time.monotonic() + 10
            while not in_flight() and time.monotonic() < deadline:
                time.sleep(0.002)
            pid = os.fork()
            if pid == 0:
                code = 3
                try:
                    own = Tarnwick(db_path)
                    if call == "record_fact":
                        answer = own.record_fact(f"child.{n}", "recorded")
                    else:
                        if call == "record_decision_no_polarity":
                            os.environ["TARNWICK_NO_LLM_POLARITY"] = "1"
                        answer = own.record_decision(f"child {n} chose plan", "it worked",
                                                     "caused", "forks")
                    code = 0 if answer.startswith("✅") else 2
                except BaseException:
                    code = 1
                os._exit(code)
            outcomes.append(wait_exit(pid, 30))
            if outcomes[-1] != 0:
                break
    finally:
        stop.set()
        thread.join(timeout=60)
    print(json.dumps({"outcomes": outcomes,
                      "parent_ok": bool(answers) and all(a.startswith("✅") for a in answers)}))
""")


@pytest.mark.parametrize("call", ["record_fact", "record_decision", "record_decision_no_polarity"])
def test_children_forked_while_a_thread_waits_on_the_model_record(db_path, monkeypatch,
                                                                  fake_openai, call):
    monkeypatch.setenv("TARNWICK_LLM_API", fake_openai.url)
    monkeypatch.setenv("TARNWICK_LLM_KEY", "test-key")
    # Every embedding stays open a while, so each fork lands while the parent's thread waits.
    fake_openai.set_default("/embeddings", {"embedding": [1.0, 0.5], "delay": 0.3})
    out = subprocess.run([sys.executable, "-c", _FORK_WHILE_WAITING, db_path, call,
                          fake_openai.url], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {"outcomes": [0] * 4, "parent_ok": True}
    # Every child embedded its own record, and the parent kept embedding its own.
    inputs = [r["body"] for r in fake_openai.requests() if r["path"] == "/embeddings"]
    assert sum("child" in body for body in inputs) == 4
    assert any("parent" in body for body in inputs)
