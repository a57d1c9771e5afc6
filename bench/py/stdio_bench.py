#!/usr/bin/env python3
"""Start-up and round-trip figures of the `tarnwick` console script as an MCP stdio server.

Prints two figures:
  spawn   time from starting `tarnwick` to its answer to `initialize` (fresh process each run)
  call    round trip of a cheap tools/call on one open connection (p50, p99)
The client speaks raw JSON-RPC over the pipes so that its own cost stays small. Everything runs
in a temporary HOME with a fresh database and no model settings.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                         "clientInfo": {"name": "stdio-bench", "version": "0"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


def clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARNWICK_") and k != "DEEPSEEK_API_KEY"}
    env["HOME"] = home
    env["TARNWICK_DB"] = os.path.join(home, "causal.db")
    return env


def find_tarnwick():
    found = shutil.which("tarnwick", path=sysconfig.get_path("scripts")) or shutil.which("tarnwick")
    if not found:
        sys.exit("the tarnwick console script is not installed (pip install .)")
    return found


class Server:
    def __init__(self, command, env):
        self.proc = subprocess.Popen([command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")

    def receive(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the server closed its output")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def bench_spawn(command, env, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        server = Server(command, env)
        server.send(INITIALIZE)
        answer = server.receive()
        times.append(time.perf_counter() - start)
        assert "result" in answer, answer
        server.close()
    return times


def bench_calls(command, env, calls, warmup):
    server = Server(command, env)
    server.send(INITIALIZE)
    server.receive()
    server.send(INITIALIZED)
    request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
               "params": {"name": "search_facts", "arguments": {"limit": 1}}}
    times = []
    for i in range(warmup + calls):
        request["id"] = i + 1
        line = json.dumps(request).encode() + b"\n"
        start = time.perf_counter()
        server.proc.stdin.write(line)
        answer = server.receive()
        elapsed = time.perf_counter() - start
        assert answer.get("id") == i + 1 and "result" in answer, answer
        if i >= warmup:
            times.append(elapsed)
    server.close()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spawns", type=int, default=20)
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()
    command = find_tarnwick()
    with tempfile.TemporaryDirectory() as home:
        env = clean_env(home)
        bench_spawn(command, env, 1)  # creates and migrates the database once
        spawn = bench_spawn(command, env, args.spawns)
        calls = bench_calls(command, env, args.calls, args.warmup)
    print(f"spawn to initialize answer ({len(spawn)} runs): "
          f"p50 {statistics.median(spawn) * 1e3:.1f} ms, min {min(spawn) * 1e3:.1f} ms, "
          f"max {max(spawn) * 1e3:.1f} ms (target <= 150 ms)")
    print(f"tools/call search_facts round trip ({len(calls)} calls): "
          f"p50 {percentile(calls, 50) * 1e6:.0f} us, p99 {percentile(calls, 99) * 1e6:.0f} us "
          f"(targets p50 <= 300 us, p99 <= 1500 us)")


if __name__ == "__main__":
    main()
