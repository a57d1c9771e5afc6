"""`tarnwick export` as a shell runs it: into the descriptor the shell set up for standard output
(after what a `>>` log held, from the start after `>`, into a pipe whose reader may go away), and
to new files below linked folders."""

import sqlite3
import subprocess

import pytest

from conftest import TARNWICK

DESCRIPTOR_PATHS = ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"]
SUMMARY = b"=== Export complete ===\n"


def sh(script, env, cwd):
    """Runs `script` under /bin/sh with $TW naming the installed command."""
    return subprocess.run(["/bin/sh", "-c", script], env={**env, "TW": TARNWICK}, cwd=cwd,
                          capture_output=True, timeout=60)


def create_store(run_tarnwick, tmp_path):
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    assert run_tarnwick("import", str(empty)).returncode == 0


def fill(run_tarnwick, db_path, tmp_path, chunks):
    """A store whose export is about 300 bytes a chunk: `chunks` chunks in a chain of edges."""
    create_store(run_tarnwick, tmp_path)
    with sqlite3.connect(db_path) as conn:
        conn.executemany("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, 1)",
                         ((f"c{i}", f"text {i}") for i in range(chunks)))
        conn.executemany("INSERT INTO causal_edges (from_id, to_id, relation, event_time, "
                         "discovered_at) VALUES (?, ?, 'caused', 1, 1)",
                         ((f"c{i}", f"c{i + 1}") for i in range(chunks - 1)))


def no_temp_files(folder):
    return [p.name for p in folder.iterdir() if ".tmp-" in p.name] == []


@pytest.mark.parametrize("path", DESCRIPTOR_PATHS)
def test_export_to_standard_output_appends_to_the_log(path, run_tarnwick, db_path, child_env,
                                                      tmp_path):
    fill(run_tarnwick, db_path, tmp_path, 50)
    log = tmp_path / "log.txt"
    log.write_bytes(b"kept\n")
    inode = log.stat().st_ino
    out = sh(f'"$TW" export {path} >> log.txt', child_env, tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    data = log.read_bytes()
    assert data.startswith(b'kept\n{"exported_at":'), data[:200]
    lines, summary = data[len(b"kept\n"):].split(SUMMARY)
    assert len(lines.splitlines()) == 1 + 50 + 49  # header, chunks, edges
    assert f"File: {path}\n".encode() in summary
    assert log.stat().st_ino == inode  # written where the shell opened it, not replaced
    assert no_temp_files(tmp_path)


@pytest.mark.parametrize("path", DESCRIPTOR_PATHS)
def test_export_to_standard_output_into_a_file_and_a_pipe(path, run_tarnwick, db_path, child_env,
                                                          tmp_path):
    fill(run_tarnwick, db_path, tmp_path, 20000)
    out = sh(f'"$TW" export {path} > out.txt', child_env, tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    data = (tmp_path / "out.txt").read_bytes()
    assert data.startswith(b'{"exported_at":') and data.count(SUMMARY) == 1
    assert data.split(SUMMARY)[0].count(b"\n") == 1 + 20000 + 19999
    # A reader that stops early: the export ends (as `cat` would, by SIGPIPE), nothing hangs.
    piped = sh(f'"$TW" export {path} | head -c 100', child_env, tmp_path)
    assert (piped.returncode, piped.stderr, len(piped.stdout)) == (0, b"", 100)
    assert piped.stdout.startswith(b'{"exported_at":')
    assert no_temp_files(tmp_path)


def test_export_creates_new_files_below_linked_folders(run_tarnwick, tmp_path):
    create_store(run_tarnwick, tmp_path)
    (tmp_path / "real").mkdir()
    (tmp_path / "linkdir").symlink_to("real")
    (tmp_path / "dangling").symlink_to("nothing")
    for path in ["linkdir/new.jsonl", str(tmp_path / "linkdir" / "abs.jsonl")]:
        out = run_tarnwick("export", path)
        assert (out.returncode, out.stderr) == (0, b""), path
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["abs.jsonl", "new.jsonl"]
    out = run_tarnwick("export", "dangling")
    assert (out.returncode, out.stderr) == (1, b"dangling: No such file or directory\n")
    assert not (tmp_path / "nothing").exists()
    assert no_temp_files(tmp_path) and no_temp_files(tmp_path / "real")
