"""The installed `tarnwick` console script: exit codes, the stdio server's start and stop."""

import json
import os
import pty
import select
import signal
import sqlite3
import subprocess
import time
import urllib.request

import pytest

from conftest import TARNWICK, signals_at
from http_server import HttpServer

def _reap(proc):
    """Kills `proc` if it still runs (a hang) and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()


INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                         "clientInfo": {"name": "pytest", "version": "0"}}}


def test_settings_commands_and_help(run_tarnwick, isolated_env):
    out = run_tarnwick("config-path")
    assert (out.returncode, out.stdout) == (0, f"{isolated_env}/.local/share/tarnwick/config.json\n".encode())
    assert run_tarnwick("setconfig").returncode == 2
    assert run_tarnwick("setconfig", "TARNWICK_LLM_MODEL=m1").returncode == 0
    assert b"TARNWICK_LLM_MODEL" in run_tarnwick("getconfig").stdout

    helps = [run_tarnwick(word) for word in ("help", "-h", "--help")]
    assert {(h.returncode, h.stdout) for h in helps} == {(0, helps[0].stdout)}
    assert helps[0].stdout.decode().startswith("tarnwick — CLI and MCP server\n\nUsage: tarnwick")
    assert helps[0].stdout.count(b"\n") == 59


def test_a_settings_file_that_is_a_folder_holds_no_settings(run_tarnwick, child_env, tmp_path):
    """Readers of TARNWICK_CONFIG find no settings in a folder; the writer names it."""
    folder = tmp_path / "settings"
    folder.mkdir()
    env = dict(child_env, TARNWICK_CONFIG=str(folder))
    cases = [(["getconfig"], 0, b""),
             (["polarity"], 0, b""),
             (["sleep"], 0, None),
             (["setconfig", "TARNWICK_LLM_MODEL=m"], 1,
              f"read {folder}: Is a directory\n".encode())]
    for args, code, err in cases:
        out = run_tarnwick(*args, env=env)
        assert out.returncode == code, (args, out.stderr)
        assert b"internal error" not in out.stderr, args
        if err is not None:
            assert out.stderr == err, args
        if args == ["getconfig"]:
            lines = out.stdout.decode().splitlines()
            assert lines[0] == f"config file: {folder}"
            assert all(line.endswith("=(unset)") for line in lines[1:]), lines
    assert list(folder.iterdir()) == []


@pytest.mark.usefixtures("needs_stdio_server")
def test_server_with_closed_input_fails_cleanly(run_tarnwick, db_path):
    out = run_tarnwick(input=b"")
    assert out.returncode == 1
    assert out.stdout == b""
    assert out.stderr.startswith(b"MCP server error: ")


@pytest.mark.usefixtures("needs_stdio_server")
def test_server_refuses_an_uncreatable_database_folder(run_tarnwick, child_env, tmp_path):
    (tmp_path / "plain").write_text("x")
    env = dict(child_env, TARNWICK_DB=str(tmp_path / "plain" / "sub" / "causal.db"))
    out = run_tarnwick(input=json.dumps(INITIALIZE).encode() + b"\n", env=env)
    assert out.returncode == 1
    assert out.stdout == b""
    assert b"Not a directory" in out.stderr


@pytest.mark.usefixtures("needs_stdio_server")
@pytest.mark.parametrize("args, what", [([], "no command given"),
                                        (["--version"], "'--version' is not a command")])
def test_stdio_server_on_a_terminal_says_it_waits(args, what, child_env, db_path):
    """A mistyped command starts the server; at a terminal it says so before it waits."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([TARNWICK, *args], stdin=slave, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=child_env)
    os.close(slave)
    try:
        # A bound against a hang only: the line comes before the server reads anything.
        ready, _, _ = select.select([proc.stderr], [], [], 60)
        assert ready, "no line on stderr"
        assert proc.stderr.readline().decode() == (
            f"tarnwick: {what}; serving MCP over stdio, waiting for JSON-RPC on standard input "
            "(Ctrl-C ends it; `tarnwick help` lists the commands)\n")
        os.write(master, b"\x04")  # end of input at the terminal
        assert proc.wait(timeout=60) == 1
        assert proc.stdout.read() == b""
    finally:
        _reap(proc)
        os.close(master)


@pytest.mark.usefixtures("needs_stdio_server")
def test_ctrl_c_stops_the_stdio_server(child_env, db_path):
    proc = subprocess.Popen([TARNWICK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=child_env,
                            preexec_fn=signals_at(signal.SIG_DFL, signal.SIGINT))
    try:
        proc.stdin.write(json.dumps(INITIALIZE).encode() + b"\n")
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline())
        assert answer["id"] == 1 and "result" in answer
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == -signal.SIGINT
    finally:
        _reap(proc)
    assert os.path.isfile(db_path)


@pytest.mark.usefixtures("needs_stdio_server")
def test_stdio_server_logs_its_four_events_on_stderr_only(run_tarnwick, child_env, db_path):
    ping = {"jsonrpc": "2.0", "id": 2, "method": "ping"}
    env = dict(child_env, TARNWICK_LOG="info")
    out = run_tarnwick(input=(json.dumps(INITIALIZE) + "\n" + json.dumps(ping) + "\n").encode(),
                       env=env)
    assert out.returncode == 0, out.stderr
    answers = [json.loads(line) for line in out.stdout.decode().splitlines()]
    assert [a["id"] for a in answers] == [1, 2] and answers[1]["result"] == {}
    events = [line.split(" INFO tarnwick_cli::commands::misc: ", 1)[1]
              for line in out.stderr.decode().splitlines()
              if " INFO tarnwick_cli::commands::misc: " in line]
    assert events == [f"Opening tarnwick DB at {db_path}", "Tarnwick ready: 0 existing edges",
                      "MCP server initialized; waiting for shutdown", "MCP server shut down"]


def test_arguments_reach_the_program_as_the_shell_gave_them(run_tarnwick, tmp_path, db_path):
    """Bytes that are not UTF-8 (a Latin-1 file name) reach the program unchanged, as they reach
    the standalone one, and no Python traceback is ever printed."""
    latin1 = os.fsencode(tmp_path) + b"/caf\xe9.jsonl"
    with open(latin1, "wb"):
        pass
    out = run_tarnwick("import", latin1)
    assert out.returncode == 0, out.stderr
    assert os.path.isfile(db_path)

    missing = run_tarnwick("import", os.fsencode(tmp_path) + b"/na\xefve.jsonl")
    assert missing.returncode == 1
    assert b"na\\xefve.jsonl" in missing.stderr
    assert b"Traceback" not in out.stderr + missing.stderr


def _catches(pid, sig):
    """Whether the process `pid` has a handler for `sig` now."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    return False


def test_ctrl_c_ends_a_command_as_it_ends_the_program(child_env, db_path):
    """Ctrl-C during a command that is not a server ends it at once, by the signal, with no
    Python traceback: the command is never left to run to its end."""
    proc = subprocess.Popen([TARNWICK, "import", "/dev/stdin"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env,
                            preexec_fn=signals_at(signal.SIG_DFL, signal.SIGINT))
    try:
        # The program's own handlers are armed once the command runs (SIGTERM is one of them;
        # the interpreter never handles it): from then on Ctrl-C reaches the command.
        deadline = time.monotonic() + 60
        while not _catches(proc.pid, signal.SIGTERM):
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == -signal.SIGINT
        assert b"Traceback" not in proc.stderr.read()
    finally:
        _reap(proc)


def _with_sigint(action):
    """A preexec_fn that starts the child with SIGINT's action `action`, as a parent shell sets it
    (ignored for a background job of a script or under `trap '' INT`)."""
    return signals_at(action, signal.SIGINT)


def _wait_armed(proc):
    deadline = time.monotonic() + 60
    while not _catches(proc.pid, signal.SIGTERM):
        assert proc.poll() is None and time.monotonic() < deadline
        time.sleep(0.01)


def test_an_ignored_ctrl_c_stays_ignored_by_a_command(child_env, db_path):
    """A Ctrl-C the parent set to ignored (a background job of a script, `trap '' INT`) leaves the
    command to finish its work, as it leaves the standalone program."""
    proc = subprocess.Popen([TARNWICK, "import", "/dev/stdin"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env,
                            preexec_fn=_with_sigint(signal.SIG_IGN))
    try:
        _wait_armed(proc)
        proc.send_signal(signal.SIGINT)
        records = "".join(json.dumps(r) + "\n" for r in [
            {"type": "chunk", "id": "d", "text": "cache the index"},
            {"type": "chunk", "id": "o", "text": "queries got faster"},
            {"type": "edge", "from_id": "d", "to_id": "o", "relation": "caused"}])
        try:
            _, err = proc.communicate(records.encode(), timeout=60)
        except BrokenPipeError:  # ended by the signal before it read anything
            _, err = proc.communicate(timeout=60)
    finally:
        _reap(proc)
    assert proc.returncode == 0, err
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT count(*) FROM causal_edges").fetchone() == (1,)


@pytest.mark.parametrize("action", [signal.SIG_IGN, signal.SIG_DFL], ids=["ignored", "default"])
def test_ctrl_c_to_the_http_server_keeps_what_it_inherited(child_env, db_path, tmp_path, action):
    """The HTTP server keeps serving through a Ctrl-C the parent set to ignored; at its default
    action Ctrl-C ends the server at once, by the signal, with no traceback."""
    with HttpServer(child_env, tmp_path, preexec_fn=_with_sigint(action)) as server:
        server.proc.send_signal(signal.SIGINT)
        if action == signal.SIG_IGN:
            with urllib.request.urlopen(f"{server.url}/healthz", timeout=10) as r:
                assert r.status == 200
            assert server.proc.poll() is None
            server.stop()
            assert server.proc.returncode == -signal.SIGTERM
        else:
            assert server.proc.wait(timeout=10) == -signal.SIGINT
    assert b"Traceback" not in server.stderr()
