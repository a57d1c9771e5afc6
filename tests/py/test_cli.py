"""The installed `tarnwick` console script: exit codes, the stdio server's start and stop."""

import json
import os
import pty
import select
import signal
import subprocess

import pytest

from conftest import TARNWICK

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
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.usefixtures("needs_stdio_server")
def test_ctrl_c_stops_the_stdio_server(child_env, db_path):
    proc = subprocess.Popen([TARNWICK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=child_env)
    try:
        proc.stdin.write(json.dumps(INITIALIZE).encode() + b"\n")
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline())
        assert answer["id"] == 1 and "result" in answer
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == -signal.SIGINT
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()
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
