"""search_memory over /mcp from `tarnwick http` in single-store mode and in multi-tenant mode (one
token) on the same store of N decisions: req/s, p50 and p99 at 1 and 8 connections, the server
pinned to cores 0-1 and wrk to cores 2-3. Then, in single-store mode, 1,000 sequential
search_memory calls of distinct words: how much the store file (with its log) grew and how many
co-occurrence rows were added, while serving and after the server stopped (with --calls past 1,000,
the file's size and the recall audit trail's rows after every 1,000).

The stores come from server_memory_bench --make-store (decisions of a Zipf vocabulary "tok0" ...
plus a tenth as many facts). Every run is bounded in time; each server is stopped at the end.

    python bench/http/store_modes.py --tarnwick build/dev/tarnwick \
        --make-store build/dev/server_memory_bench [--sizes 10000 100000] [--duration 10]
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench import start_server, tenant_file

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "mcp_call.lua")
SERVER_CPUS = "0,1"
CLIENT_CPUS = "2,3"
TOKEN = "bench-token-store-modes-0123456789"
QUERY = "deploy latency"


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def body(query):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "search_memory", "arguments": {"query": query}}})


def call(port, query, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=body(query).encode(),
                                 method="POST", headers={
                                     "Content-Type": "application/json",
                                     "Accept": "application/json, text/event-stream"})
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(req, timeout=120) as r:
        text = json.loads(r.read())["result"]["content"][0]["text"]
    return text


def prewarming(pid):
    """Whether the server still runs its "memory-prewarm" thread: until it ends, queries answer
    quickly without the graph while that thread takes a core to build it."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == "memory-prewarm":
                    return True
        except OSError:
            pass
    return False


def warm(proc, port, token):
    """Calls until the prewarm thread is gone and two answers in a row take under a second (at
    most 300 s)."""
    deadline = time.monotonic() + 300
    fast = 0
    while time.monotonic() < deadline and fast < 2:
        started = time.monotonic()
        call(port, QUERY, token)
        if prewarming(proc.pid):
            fast = 0
            time.sleep(0.5)
        else:
            fast = fast + 1 if time.monotonic() - started < 1 else 0
    time.sleep(1)


def ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(port, duration, connections, token):
    env = dict(os.environ, MCP_BODY=body(QUERY))
    if token:
        env["TOKENS"] = token
    cmd = ["taskset", "-c", CLIENT_CPUS, "wrk", f"-t{min(connections, 2)}", f"-c{connections}",
           f"-d{duration}s", "--timeout", "10s", "--latency", "-s", LUA,
           f"http://127.0.0.1:{port}/mcp"]
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=duration + 60).stdout
    p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", out)
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    non200 = re.search(r"non-200: (\d+)", out)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50": ms(*p50.groups()), "p99": ms(*p99.groups()),
            "non200": int(non200.group(1)) if non200 else 0}


def store_bytes(db):
    """(file, log) sizes in bytes."""
    return tuple(os.path.getsize(db + s) if os.path.exists(db + s) else 0 for s in ("", "-wal"))


def sizes(pair):
    return f"{pair[0] / 1048576:.1f}+{pair[1] / 1048576:.1f}"


def cooccurrence_rows(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as conn:
        return conn.execute("SELECT COUNT(*) FROM cooccurrence_edges").fetchone()[0]


def audit_rows(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as conn:
        return conn.execute("SELECT COUNT(*) FROM recall_audit").fetchone()[0]


def modes(args, tarnwick, base, size, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(HOME=work, TARNWICK_NO_LLM_POLARITY="1",
               TARNWICK_CONFIG=os.path.join(work, "no-config.json"))
    single_db = os.path.join(work, f"single-{size}.db")
    shutil.copy(base, single_db)
    auth = os.path.join(work, f"auth-{size}")
    os.makedirs(os.path.join(auth, "tenants"))
    shutil.copy(base, os.path.join(auth, "tenants", tenant_file("tenant0")))
    source = os.path.join(auth, "tokens.json")
    with open(source, "w") as f:
        json.dump({"sha256:" + hashlib.sha256(TOKEN.encode()).hexdigest(): "tenant0"}, f)
    runs = [("single-store", dict(env, TARNWICK_DB=single_db), None),
            ("multi-tenant", dict(env, TARNWICK_DB=os.path.join(auth, "route.db"),
                                  TARNWICK_TOKENS_FILE=source), TOKEN)]
    figures = {}
    for name, menv, token in runs:
        proc, port = start_server(menv, tarnwick)
        try:
            warm(proc, port, token)
            for conns in (1, 8):
                r = wrk(port, args.duration, conns, token)
                figures[(name, conns)] = r
                print(f"{size:>7} {name:<13} {conns} conn: {r['rps']:7.1f} req/s  "
                      f"p50 {r['p50']:8.2f} ms  p99 {r['p99']:8.2f} ms  non-200 {r['non200']}",
                      flush=True)
        finally:
            stop(proc)
    for conns in (1, 8):
        s, m = figures[("single-store", conns)], figures[("multi-tenant", conns)]
        print(f"{size:>7} single/multi at {conns} conn: {s['rps'] / m['rps']:.2f}x req/s")


def growth(args, tarnwick, base, size, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    db = os.path.join(work, f"growth-{size}.db")
    shutil.copy(base, db)
    env.update(HOME=work, TARNWICK_DB=db, TARNWICK_NO_LLM_POLARITY="1",
               TARNWICK_CONFIG=os.path.join(work, "no-config.json"))
    bytes0, rows0 = store_bytes(db), cooccurrence_rows(db)
    proc, port = start_server(env, tarnwick)
    try:
        warm(proc, port, None)
        bytes1, rows1 = store_bytes(db), cooccurrence_rows(db)
        started = time.monotonic()
        for i in range(args.calls):
            call(port, f"tok{(i * 7919) % 20000} {QUERY.split()[i % 2]}")
            if (i + 1) % 1000 == 0 and args.calls > 1000:
                # The recall audit trail keeps its newest rows only: past that the file levels off.
                print(f"  after {i + 1} calls: file+log MB {sizes(store_bytes(db))}, audit rows "
                      f"{audit_rows(db)}", flush=True)
            if time.monotonic() - started > args.growth_limit:
                print(f"  (stopped after {i + 1} calls: {args.growth_limit} s limit)")
                break
        took = time.monotonic() - started
        bytes2, rows2 = store_bytes(db), cooccurrence_rows(db)
    finally:
        stop(proc)
    bytes3, rows3 = store_bytes(db), cooccurrence_rows(db)
    print(f"{size:>7} single-store, {args.calls} sequential search_memory calls in {took:.1f} s: "
          f"file+log MB {sizes(bytes0)} -> {sizes(bytes1)} (warm) -> {sizes(bytes2)} (served) -> "
          f"{sizes(bytes3)} (stopped); co-occurrence rows {rows0} -> {rows1} -> {rows2} -> "
          f"{rows3}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarnwick", default=shutil.which("tarnwick"))
    ap.add_argument("--make-store", required=True, help="path of server_memory_bench")
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000])
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--growth-limit", type=int, default=600, help="seconds for the growth run")
    ap.add_argument("--skip-modes", action="store_true")
    ap.add_argument("--skip-growth", action="store_true")
    args = ap.parse_args()
    tarnwick = os.path.abspath(args.tarnwick)
    print(f"server {tarnwick} on cores {SERVER_CPUS}, wrk on cores {CLIENT_CPUS}, "
          f"{args.duration} s per run, query {QUERY!r}", flush=True)
    work = tempfile.mkdtemp(prefix="tw-store-modes-")
    try:
        for size in args.sizes:
            made = subprocess.run([os.path.abspath(args.make_store), "--make-store", str(size)],
                                  capture_output=True, text=True, check=True, timeout=7200)
            base = made.stdout.strip().splitlines()[-1]
            if not args.skip_modes:
                modes(args, tarnwick, base, size, work)
            if not args.skip_growth:
                growth(args, tarnwick, base, size, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
