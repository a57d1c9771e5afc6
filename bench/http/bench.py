"""Load figures of `tarnwick http` on 127.0.0.1: the server pinned to cores 0-1, wrk elsewhere.

Prints: tools/call search_facts over 1k facts (single store, and 10 tenants), /healthz p99 under
that load, and 1,000 tenants with one call each (pool 1000 and pool 64): statuses, descriptors
and threads. Every run is bounded in time; the server is stopped at the end.

    python bench/http/bench.py [--duration 10] [--connections 32]
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
LUA = os.path.join(HERE, "mcp_call.lua")
NCPU = os.cpu_count() or 2
SERVER_CPUS = "0,1"
CLIENT_CPUS = f"2-{NCPU - 1}" if NCPU > 2 else "0,1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(env, tarnwick=None):
    """`tarnwick http` (the one on PATH unless `tarnwick` names another) pinned to SERVER_CPUS."""
    port = free_port()
    cmd = ["taskset", "-c", SERVER_CPUS, tarnwick or shutil.which("tarnwick"), "http", "--port",
           str(port)]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1):
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("server did not come up")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def wrk(port, path, duration, connections, threads=4, env=None, script=LUA):
    cmd = ["taskset", "-c", CLIENT_CPUS, "wrk", f"-t{threads}", f"-c{connections}",
           f"-d{duration}s", "--timeout", "5s", "--latency"]
    if script:
        cmd += ["-s", script]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env)


def parse_wrk(text):
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", text)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    non200 = re.search(r"non-200: (\d+)", text)
    errors = re.search(r"Socket errors: (.*)", text)
    return {"rps": rps, "p99_ms": float(p99.group(1)) * scale,
            "non200": int(non200.group(1)) if non200 else 0,
            "socket_errors": errors.group(1) if errors else "none"}


def mcp_call(port, token=None, body=None):
    body = body or json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "search_facts", "arguments": {"query": "service latency", "limit": 5}}}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=body, method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def first_answer(port):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "search_facts", "arguments": {"query": "service latency", "limit": 5}}}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=body, method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())["result"]["content"][0]["text"]


def proc_counts(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        threads = int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))
    return fds, threads


def seed_facts(db, n):
    """n facts of six words each from a 400-word vocabulary (seeded), so a two-word query matches
    a few dozen of them, as in a varied memory."""
    import random
    from tarnwick import Tarnwick
    rng = random.Random(7)
    vocab = [f"w{i:03d}" for i in range(398)] + ["service", "latency"]
    t = Tarnwick(db)
    for i in range(n):
        t.record_fact(f"metric.{i}", " ".join(rng.choice(vocab) for _ in range(6)), "agent")
    del t
    # Fold the log into the file so that copies of it (the tenants' stores) hold every fact.
    import sqlite3
    with sqlite3.connect(db) as conn:
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        facts = conn.execute("SELECT COUNT(*) FROM agent_facts").fetchone()[0]
    assert facts == n, facts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=32)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="tw-http-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(HOME=work, TARNWICK_DB=os.path.join(work, "db", "causal.db"))
    os.makedirs(os.path.join(work, "db"))
    seed_facts(env["TARNWICK_DB"], 1000)
    print(f"server cores {SERVER_CPUS}, wrk cores {CLIENT_CPUS}, {args.connections} connections, "
          f"{args.duration} s per run")
    try:
        # Single store, with /healthz probed alongside.
        proc, port = start_server(env)
        sample = first_answer(port)
        assert "latency" in sample or "service" in sample, sample
        print(f"one answer: {sample[:90]!r}...")
        load = wrk(port, "/mcp", args.duration, args.connections)
        time.sleep(1)
        health = wrk(port, "/healthz", max(args.duration - 2, 1), 2, threads=1, script=None)
        h = parse_wrk(health.communicate()[0])
        r = parse_wrk(load.communicate()[0])
        print(f"search_facts, single store: {r['rps']:.0f} req/s, p99 {r['p99_ms']:.2f} ms, "
              f"non-200 {r['non200']}, socket errors {r['socket_errors']}")
        print(f"/healthz under that load: p99 {h['p99_ms']:.2f} ms ({h['rps']:.0f} req/s)")
        stop(proc)

        # Ten tenants, each seeded with the same 1k facts.
        tokens_dir = os.path.join(work, "auth")
        os.makedirs(os.path.join(tokens_dir, "tenants"))
        tokens = [f"bench-token-{i:04d}-0123456789" for i in range(1000)]
        for i in range(10):
            shutil.copy(env["TARNWICK_DB"], os.path.join(  # checkpointed by seed_facts
                tokens_dir, "tenants", tenant_file(f"tenant{i}")))
        source = os.path.join(tokens_dir, "tokens.json")
        with open(source, "w") as f:
            json.dump({"sha256:" + hashlib.sha256(t.encode()).hexdigest(): f"tenant{i}"
                       for i, t in enumerate(tokens)}, f)
        tenv = dict(env, TARNWICK_TOKENS_FILE=source, TARNWICK_TENANT_POOL="64")
        proc, port = start_server(tenv)
        r = parse_wrk(wrk(port, "/mcp", args.duration, args.connections,
                          env=dict(os.environ, TOKENS=",".join(tokens[:10]))).communicate()[0])
        print(f"search_facts, 10 tenants: {r['rps']:.0f} req/s, p99 {r['p99_ms']:.2f} ms, "
              f"non-200 {r['non200']}")
        stop(proc)

        # A thousand tenants, one call each.
        for pool in ("1000", "64"):
            tenv = dict(env, TARNWICK_TOKENS_FILE=source, TARNWICK_TENANT_POOL=pool)
            proc, port = start_server(tenv)
            fds0, threads0 = proc_counts(proc.pid)
            started = time.monotonic()
            with ThreadPoolExecutor(16) as ex:
                statuses = list(ex.map(lambda t: mcp_call(port, t), tokens))
            took = time.monotonic() - started
            time.sleep(1)  # let the prewarm threads finish
            fds1, threads1 = proc_counts(proc.pid)
            ok = sum(s == 200 for s in statuses)
            print(f"1000 tenants, pool {pool}: {ok}/1000 answered 200 in {took:.1f} s; "
                  f"fds {fds0} -> {fds1} ({(fds1 - fds0) / 1000:.2f} per tenant), "
                  f"threads {threads0} -> {threads1}")
            stop(proc)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def tenant_file(tenant):
    stem = re.sub(r"[^A-Za-z0-9-]", "_", tenant)
    return f"{stem}.{fnv1a64(tenant.encode()):x}.db"


if __name__ == "__main__":
    sys.exit(main())
