"""Shared fixtures: every test runs with no model settings and a private HOME and database."""

import os
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

# The installed console script; its folder goes first on PATH for the child processes.
SCRIPTS_DIR = sysconfig.get_path("scripts")
TARNWICK = shutil.which("tarnwick", path=SCRIPTS_DIR) or shutil.which("tarnwick")


def signals_at(action, *signals):
    """A preexec_fn that starts a child with each of `signals` at `action`. A test that signals
    its child sets the action it depends on: the suite may run where a parent changed it (SIGINT
    is ignored in a script's background job, SIGHUP under nohup)."""

    def preexec():
        for sig in signals:
            signal.signal(sig, action)

    return preexec


def _clean_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("TARNWICK_") or name == "DEEPSEEK_API_KEY":
            monkeypatch.delenv(name)


@pytest.fixture(autouse=True)
def isolated_env(tmp_path, monkeypatch):
    """No model endpoint can be reached and nothing outside tmp_path is written."""
    _clean_environment(monkeypatch)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("TARNWICK_DB", str(home / "db" / "causal.db"))
    monkeypatch.setenv("PATH", SCRIPTS_DIR + os.pathsep + os.environ.get("PATH", ""))
    monkeypatch.chdir(tmp_path)
    return home


@pytest.fixture
def db_path(isolated_env):
    return os.environ["TARNWICK_DB"]


@pytest.fixture
def child_env():
    """The environment for a child `tarnwick`: the cleaned one of this test."""
    return dict(os.environ)


@pytest.fixture
def run_tarnwick(child_env):
    """Runs the console script to its end; returns the CompletedProcess (bytes)."""

    def run(*args, input=b"", env=None, timeout=60):
        assert TARNWICK, "the tarnwick console script is not installed"
        return subprocess.run([TARNWICK, *args], input=input, capture_output=True,
                              env=env if env is not None else child_env, timeout=timeout)

    return run


@pytest.fixture
def fake_openai():
    from fake_openai import FakeOpenAI

    with FakeOpenAI() as server:
        yield server


_PLACEHOLDER = b"the MCP stdio server is not part of this build\n"


@pytest.fixture(scope="session")
def _stdio_server_built(tmp_path_factory):
    home = tmp_path_factory.mktemp("probe-home")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARNWICK_") and k != "DEEPSEEK_API_KEY"}
    env.update(HOME=str(home), TARNWICK_DB=str(home / "causal.db"))
    probe = subprocess.run([TARNWICK], input=b"", capture_output=True, env=env, timeout=60)
    return probe.stderr != _PLACEHOLDER


@pytest.fixture
def needs_stdio_server(_stdio_server_built):
    """Skips while the program is built without its stdio server (its placeholder answers)."""
    if not _stdio_server_built:
        pytest.skip("this build of the program has no MCP stdio server yet")
