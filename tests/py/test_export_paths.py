"""`tarnwick export` as a shell runs it: into the descriptor the shell set up for standard output
(after what a `>>` log held, from the start after `>`, into a pipe whose reader may go away) with
its summary on standard error, to new files below linked folders, and never over its own store."""

import json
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


def json_lines(data):
    """The records of an export's bytes; fails on any line that is not a JSON object."""
    assert data.endswith(b"\n"), data[-200:]
    records = [json.loads(line) for line in data.splitlines()]
    assert all(isinstance(r, dict) for r in records)
    return records


def summary_of(stderr, path):
    assert stderr.startswith(SUMMARY), stderr
    assert f"File: {path}\n".encode() in stderr
    assert len(stderr.splitlines()) == 7


@pytest.mark.parametrize("path", DESCRIPTOR_PATHS)
def test_export_to_standard_output_appends_to_the_log(path, run_tarnwick, db_path, child_env,
                                                      tmp_path):
    fill(run_tarnwick, db_path, tmp_path, 50)
    log = tmp_path / "log.txt"
    log.write_bytes(b"kept\n")
    inode = log.stat().st_ino
    out = sh(f'"$TW" export {path} >> log.txt', child_env, tmp_path)
    assert out.returncode == 0
    summary_of(out.stderr, path)
    data = log.read_bytes()
    assert data.startswith(b'kept\n{"exported_at":'), data[:200]
    assert len(json_lines(data[len(b"kept\n"):])) == 1 + 50 + 49  # header, chunks, edges
    assert log.stat().st_ino == inode  # written where the shell opened it, not replaced
    assert no_temp_files(tmp_path)


@pytest.mark.parametrize("path", DESCRIPTOR_PATHS)
def test_export_to_standard_output_into_a_file_and_a_pipe(path, run_tarnwick, db_path, child_env,
                                                          tmp_path):
    fill(run_tarnwick, db_path, tmp_path, 20000)
    out = sh(f'"$TW" export {path} > out.txt', child_env, tmp_path)
    assert out.returncode == 0
    summary_of(out.stderr, path)
    data = (tmp_path / "out.txt").read_bytes()
    assert len(json_lines(data)) == 1 + 20000 + 19999
    piped = sh(f'"$TW" export {path} | cat', child_env, tmp_path)
    assert piped.returncode == 0
    assert json_lines(piped.stdout)[1:] == json_lines(data)[1:]  # all but the header's time
    summary_of(piped.stderr, path)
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


@pytest.mark.parametrize("redirections", ["> out.txt 3>&1", "3> out.txt > out.txt",
                                          "3>> out.txt >> out.txt"])
def test_export_to_standard_outputs_file_keeps_the_summary_apart(redirections, run_tarnwick,
                                                                 db_path, child_env, tmp_path):
    """Descriptor 3 a copy of standard output, or the same file opened a second time: the file
    holds the records alone, every one imported again."""
    fill(run_tarnwick, db_path, tmp_path, 5)
    out = sh(f'"$TW" export /dev/fd/3 {redirections}', child_env, tmp_path)
    assert out.returncode == 0
    summary_of(out.stderr, "/dev/fd/3")
    assert len(json_lines((tmp_path / "out.txt").read_bytes())) == 1 + 5 + 4
    imported = run_tarnwick("import", "out.txt", "--db", str(tmp_path / "other.db"))
    assert imported.returncode == 0 and b"  skipped_invalid:   0\n" in imported.stdout


def test_export_elsewhere_keeps_the_summary_on_standard_output(run_tarnwick, db_path, child_env,
                                                               tmp_path):
    fill(run_tarnwick, db_path, tmp_path, 5)
    # Standard error is another file: the summary stays on standard output.
    out = sh('"$TW" export /dev/stderr 2> err.txt', child_env, tmp_path)
    assert out.returncode == 0 and out.stdout.startswith(SUMMARY)
    assert len(json_lines((tmp_path / "err.txt").read_bytes())) == 1 + 5 + 4
    # A file named by its path is replaced by a new one: the summary goes to the file standard
    # output still holds open, which the export replaced, and the new one holds the records alone.
    out = sh('"$TW" export out.txt > out.txt', child_env, tmp_path)
    assert (out.returncode, out.stderr) == (0, b"")
    assert len(json_lines((tmp_path / "out.txt").read_bytes())) == 1 + 5 + 4


@pytest.mark.parametrize("script", [
    '"$TW" export t.db --db t.db',
    '"$TW" export "$PWD/t.db" --db t.db',
    '"$TW" export to-store --db t.db',
    '"$TW" export t.db-wal --db "$PWD/t.db"',
    '"$TW" export /dev/stdout --db t.db >> t.db',
])
def test_export_refuses_to_write_over_its_store(script, run_tarnwick, child_env, tmp_path):
    env = {**child_env, "TARNWICK_DB": str(tmp_path / "t.db")}
    fill(lambda *a: run_tarnwick(*a, env=env), str(tmp_path / "t.db"), tmp_path, 5)
    (tmp_path / "to-store").symlink_to("t.db")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    out = sh(script, child_env, tmp_path)
    assert out.returncode == 1 and out.stdout == b""
    assert b": this is the store" in out.stderr and out.stderr.endswith(b"; choose another file\n")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before
