"""The sync server under load: one registered agent with a pushed head; wrk with 64 keep-alive
connections for a few seconds against GET /agents/<a>/refs/heads/main with the agent's token,
then one keep-alive client timing 500 ref PUTs and 500 PUTs of 4 KiB objects one after another.
The server is pinned to cores 0-1 and wrk to the rest; servers given with --bin are measured in
turns (a, b, a, b, …) so a drift of the machine falls on all of them alike. Prints each run and
the median of each server's runs. Bounded: rounds × (duration + 1,000 requests).

    python bench/http/sync_server.py --bin build/rel/tarnwick [--bin OTHER] [--rounds 3]
"""

import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

from bench import CLIENT_CPUS, start_server, stop

ADMIN = "bench-admin-token"
HEAD = "ab" * 32


def request(port, method, path, token, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


def start(binary, scratch):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(HOME=scratch, TARNWICK_DB=os.path.join(scratch, "s.db"),
               TARNWICK_SYNC_ROOT=os.path.join(scratch, "sync"), TARNWICK_ADMIN_TOKEN=ADMIN,
               TARNWICK_LOG="error")
    return start_server(env, binary)


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def put_p50(port, token, n):
    """Median milliseconds of `n` ref PUTs and of `n` object PUTs on one keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    auth = {"Authorization": f"Bearer {token}"}
    refs, objects = [], []
    for i in range(n):
        digest = hashlib.sha256(str(i).encode()).hexdigest()
        for path, body, times in (
                ("/agents/bench/refs/heads/main", digest, refs),
                (f"/agents/bench/objects/{digest}",
                 json.dumps({"hash": digest}) + "\n" + "x" * 4096, objects)):
            started = time.perf_counter()
            conn.request("PUT", path, body=body.encode(), headers=auth)
            reply = conn.getresponse()
            reply.read()
            times.append((time.perf_counter() - started) * 1000)
            if reply.status not in (201, 204):
                raise SystemExit(f"PUT {path}: {reply.status}")
    conn.close()
    return statistics.median(refs), statistics.median(objects)


def run_once(binary, duration, connections):
    scratch = tempfile.mkdtemp(prefix="tw-refget-")
    proc, port = start(binary, scratch)
    try:
        token = json.loads(request(port, "POST", "/agents/bench/register", ADMIN))["token"]
        request(port, "PUT", "/agents/bench/refs/heads/main", token, HEAD.encode())
        lua = os.path.join(scratch, "auth.lua")
        with open(lua, "w") as f:
            f.write(f'wrk.headers["Authorization"] = "Bearer {token}"\n')
        out = subprocess.run(
            ["taskset", "-c", CLIENT_CPUS, "wrk", "-t4", f"-c{connections}", f"-d{duration}s",
             "--latency", "-s", lua, f"http://127.0.0.1:{port}/agents/bench/refs/heads/main"],
            capture_output=True, text=True, timeout=duration + 30).stdout
        ref_put, object_put = put_p50(port, token, 500)
    finally:
        stop(proc)
        shutil.rmtree(scratch, ignore_errors=True)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", out)
    if re.search(r"Non-2xx", out):
        raise SystemExit(f"{binary}: non-2xx answers under load:\n{out}")
    return rps, to_ms(*p50.groups()), ref_put, object_put


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--connections", type=int, default=64)
    args = ap.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")
    results = {b: [] for b in args.bin}
    for r in range(args.rounds):
        for b in args.bin:
            run = run_once(b, args.duration, args.connections)
            results[b].append(run)
            print(f"round {r + 1}  {b}: ref GET {run[0]:,.0f} req/s, p50 {run[1]:.2f} ms; "
                  f"PUT p50 ref {run[2]:.3f} ms, object {run[3]:.3f} ms", flush=True)
    for b, runs in results.items():
        med = [statistics.median(x[i] for x in runs) for i in range(4)]
        print(f"median  {b}: ref GET {med[0]:,.0f} req/s, p50 {med[1]:.2f} ms; "
              f"PUT p50 ref {med[2]:.3f} ms, object {med[3]:.3f} ms")


if __name__ == "__main__":
    main()
