"""The sync server under load. Each GET path in turn gets wrk with 64 keep-alive connections for
a few seconds: a ref with the agent's own token, a ref with the shared token (an agent with no
token file), a ref and an object that are not there (404, shared token), a 4 KiB object, and the
agents list (20 agents, admin token). Then one keep-alive client times 500 ref PUTs and 500 PUTs
of 4 KiB objects one after another. The server is pinned to --server-cpus (cores 0-1 unless
told) and wrk to the rest; servers given with --bin are measured in turns (a, b, a, b, …) so a
drift of the machine falls on all of them alike. Prints each run and the median of each server's
runs. Bounded: rounds × (paths × duration + 1,000 requests).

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

import bench
from bench import start_server, stop

ADMIN = "bench-admin-token"
SHARED = "bench-shared-token"
HEAD = "ab" * 32
MISSING = "cd" * 32
# The GET paths measured: a label, the path, the token, and the status every answer must have.
PATHS = (
    ("own-token ref", "/agents/bench/refs/heads/main", None, 200),
    ("shared-token ref", "/agents/shared/refs/heads/main", SHARED, 200),
    ("404 ref", "/agents/nobody/refs/heads/main", SHARED, 404),
    ("404 object", f"/agents/shared/objects/{MISSING}", SHARED, 404),
    ("4 KiB object", f"/agents/bench/objects/{HEAD}", None, 200),
    ("agents list", "/agents", ADMIN, 200),
)


def request(port, method, path, token, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


def start(binary, scratch):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARNWICK_")}
    env.update(HOME=scratch, TARNWICK_DB=os.path.join(scratch, "s.db"),
               TARNWICK_SYNC_ROOT=os.path.join(scratch, "sync"), TARNWICK_ADMIN_TOKEN=ADMIN,
               TARNWICK_HTTP_AUTH_TOKEN=SHARED, TARNWICK_LOG="error")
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


def load(port, path, token, status, duration, connections, scratch):
    """wrk's req/s and p50 (ms) for GET `path`; every answer must have `status` (200 or 404)."""
    lua = os.path.join(scratch, "auth.lua")
    with open(lua, "w") as f:
        f.write(f'wrk.headers["Authorization"] = "Bearer {token}"\n')
    out = subprocess.run(
        ["taskset", "-c", bench.CLIENT_CPUS, "wrk", "-t4", f"-c{connections}", f"-d{duration}s",
         "--latency", "-s", lua, f"http://127.0.0.1:{port}{path}"],
        capture_output=True, text=True, timeout=duration + 30).stdout
    # wrk counts the answers of status 400 and over: none for a 200 path, all of them for a 404.
    total = int(re.search(r"(\d+) requests in", out).group(1))
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    failed = int(failed.group(1)) if failed else 0
    if failed != (0 if status == 200 else total) or re.search(r"Socket errors", out):
        raise SystemExit(f"GET {path}: answers other than {status} under load:\n{out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", out)
    return rps, to_ms(*p50.groups())


def run_once(binary, duration, connections):
    """{label: (req/s, p50 ms)} for each GET path, and the PUT p50s."""
    scratch = tempfile.mkdtemp(prefix="tw-refget-")
    proc, port = start(binary, scratch)
    try:
        token = json.loads(request(port, "POST", "/agents/bench/register", ADMIN))["token"]
        request(port, "PUT", "/agents/bench/refs/heads/main", token, HEAD.encode())
        request(port, "PUT", f"/agents/bench/objects/{HEAD}", token,
                (json.dumps({"hash": HEAD}) + "\n" + "x" * 4096).encode())
        request(port, "PUT", "/agents/shared/refs/heads/main", SHARED, HEAD.encode())
        for i in range(18):
            request(port, "POST", f"/agents/agent{i:02}/register", ADMIN)
        gets = {}
        for label, path, path_token, status in PATHS:
            gets[label] = load(port, path, path_token or token, status, duration, connections,
                               scratch)
        ref_put, object_put = put_p50(port, token, 500)
    finally:
        stop(proc)
        shutil.rmtree(scratch, ignore_errors=True)
    return gets, ref_put, object_put


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--server-cpus", default=bench.SERVER_CPUS,
                    help="the cores the server is pinned to (taskset -c), e.g. 0")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")
    bench.SERVER_CPUS = args.server_cpus
    print(f"server cores {bench.SERVER_CPUS}, wrk cores {bench.CLIENT_CPUS}, "
          f"{args.connections} connections, {args.duration} s per path", flush=True)
    results = {b: [] for b in args.bin}
    for r in range(args.rounds):
        for b in args.bin:
            gets, ref_put, object_put = run_once(b, args.duration, args.connections)
            results[b].append((gets, ref_put, object_put))
            shown = "; ".join(f"{k} {v[0]:,.0f} req/s" for k, v in gets.items())
            print(f"round {r + 1}  {b}: {shown}; PUT p50 ref {ref_put:.3f} ms, "
                  f"object {object_put:.3f} ms", flush=True)
    print()
    for b, runs in results.items():
        print(f"median  {b}:")
        for label, *_ in PATHS:
            rps = statistics.median(run[0][label][0] for run in runs)
            p50 = statistics.median(run[0][label][1] for run in runs)
            print(f"  GET {label:<17} {rps:>9,.0f} req/s   p50 {p50:.2f} ms")
        print(f"  PUT p50 ref {statistics.median(run[1] for run in runs):.3f} ms, "
              f"object {statistics.median(run[2] for run in runs):.3f} ms")
    if len(args.bin) > 1:
        first = args.bin[0]
        for b in args.bin[1:]:
            ratios = []
            for label, *_ in PATHS:
                a = statistics.median(run[0][label][0] for run in results[first])
                n = statistics.median(run[0][label][0] for run in results[b])
                ratios.append(f"{label} {n / a:.3f}x")
            print(f"{b} against {first}: " + ", ".join(ratios))


if __name__ == "__main__":
    main()
