"""`tarnwick http`: the official MCP SDK over streamable HTTP, the guards, tenants and /metrics."""

import hashlib
import json
import os
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.request

import anyio
import pytest
from mcp import Client

from http_server import HttpServer, build_request, raw_request, read_reply

TOOLS = sorted([
    "record_decision", "remember", "search_causal", "record_fact", "search_facts", "search_memory",
    "trace_cause", "trace_cause_chain", "invalidate_decision", "resolve_updates", "search_patterns",
    "invalidate_pattern", "causal_directory", "intervention_query", "counterfactual_query",
    "prediction_report", "reconstruct_lesson",
])
MCP_HEADERS = [("Accept", "application/json, text/event-stream"),
               ("Content-Type", "application/json")]
RECORD = json.dumps({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {
    "name": "record_decision",
    "arguments": {"decision": "cache the index", "outcome": "queries got faster",
                  "relation": "caused", "task_tag": "perf"}}}).encode()
LIST = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def edge_count(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT COUNT(*) FROM causal_edges").fetchone()[0]


def post_mcp(port, body, extra=(), host="127.0.0.1"):
    headers = [("Host", host), *MCP_HEADERS, *extra]
    return raw_request(port, build_request("POST", "/mcp", headers, body))


# --- the official SDK client -------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["auto", "legacy"])
def test_official_client_lists_records_and_searches(mode, child_env, tmp_path, db_path):
    async def session(url):
        async with Client(f"{url}/mcp", mode=mode) as client:
            listed = await client.list_tools()
            assert sorted(t.name for t in listed.tools) == TOOLS
            recorded = await client.call_tool("record_decision", {
                "decision": "enabled connection pooling", "outcome": "latency dropped under load",
                "relation": "caused", "task_tag": "db"})
            assert not recorded.is_error
            assert recorded.content[0].text.startswith("✅ Recorded: [db] enabled connection pooling")
            found = await client.call_tool("search_memory", {"query": "connection pooling"})
            assert not found.is_error
            assert "enabled connection pooling" in found.content[0].text

    with HttpServer(child_env, tmp_path) as server:
        anyio.run(session, server.url)
        # Every POST had its own Memory over the one store; the edge is in the command's database.
        assert edge_count(db_path) == 1


# --- one table of refused requests -------------------------------------------------------------

GOOD = "tenant-token-0123456789abcdef"


@pytest.fixture
def tenant_server(child_env, tmp_path):
    tokens = tmp_path / "auth" / "tokens.json"
    tokens.parent.mkdir()
    tokens.write_text(json.dumps({"sha256:" + hashlib.sha256(GOOD.encode()).hexdigest(): "acme"}))
    env = dict(child_env, TARNWICK_TOKENS_FILE=str(tokens))
    with HttpServer(env, tmp_path) as server:
        server.tenants = tmp_path / "auth" / "tenants"
        yield server


BAD_REQUESTS = [
    # name, request headers after Host (None: no Host), body, expected status, expected body text
    ("no token", [], RECORD, 401, b"unauthorized: missing or unknown bearer token"),
    ("wrong token", [("Authorization", "Bearer nope-" + GOOD[5:])], RECORD, 401, None),
    ("prefix of the token", [("Authorization", "Bearer " + GOOD[:-1])], RECORD, 401, None),
    ("tab after the scheme", [("Authorization", "Bearer\t" + GOOD)], RECORD, 401, None),
    ("non-ASCII byte", [("Authorization", "Bearer " + GOOD + "é")], RECORD, 401, None),
    ("another scheme", [("Authorization", "Basic " + GOOD)], RECORD, 401, None),
]
WITH_TOKEN = [("Authorization", "Bearer " + GOOD)]
BAD_WITH_TOKEN = [
    ("foreign Host", "evil.example", [], RECORD, 403, b"Forbidden: Host header is not allowed"),
    ("no Host", None, [], RECORD, 400, b"Bad Request: missing Host header"),
    ("foreign Origin", "127.0.0.1", [("Origin", "http://evil.example")], RECORD, 403,
     b"Forbidden: Origin header is not allowed"),
    ("null Origin", "127.0.0.1", [("Origin", "null")], RECORD, 403, None),
    ("Accept without event streams", "127.0.0.1", [("Accept", "application/json")], RECORD, 406,
     b"Not Acceptable: Client must accept both application/json and text/event-stream"),
    ("text body", "127.0.0.1", [("Content-Type", "text/plain")], RECORD, 415,
     b"Unsupported Media Type: Content-Type must be application/json"),
    ("malformed JSON", "127.0.0.1", [], b'{"jsonrpc":', 400, None),
    ("batch", "127.0.0.1", [], b"[" + RECORD + b"]", 400, None),
    ("unknown protocol version", "127.0.0.1", [("MCP-Protocol-Version", "1999-01-01")], RECORD,
     400, None),
]


def send_mcp(port, method, host, headers, body):
    base = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
    for name, value in headers:
        base[name] = value
    all_headers = ([("Host", host)] if host else []) + list(base.items())
    return raw_request(port, build_request(method, "/mcp", all_headers, body))


def test_refused_requests_change_nothing(tenant_server):
    port = tenant_server.port
    first = send_mcp(port, "POST", "127.0.0.1", WITH_TOKEN, RECORD)
    assert first.status == 200, first.body
    assert "mcp-session-id" not in first.headers
    tenant_db = tenant_server.tenants / "acme.724d383f4f6de0f.db"
    assert edge_count(tenant_db) == 1
    files_before = sorted(os.listdir(tenant_server.tenants))

    cases = [(name, "POST", "127.0.0.1", headers, body, status, text)
             for name, headers, body, status, text in BAD_REQUESTS]
    cases += [(name, "POST", host, WITH_TOKEN + headers, body, status, text)
              for name, host, headers, body, status, text in BAD_WITH_TOKEN]
    cases += [("GET", "GET", "127.0.0.1", WITH_TOKEN, b"", 405, None),
              ("DELETE", "DELETE", "127.0.0.1", WITH_TOKEN, b"", 405, None)]
    for name, method, host, headers, body, status, text in cases:
        reply = send_mcp(port, method, host, headers, body)
        assert reply.status == status, (name, reply.status, reply.body)
        if text is not None:
            assert reply.body == text, name
        if status == 401:
            assert reply.header("www-authenticate") == "Bearer", name
        if status == 405:
            assert reply.header("allow") == "POST", name
        if name == "malformed JSON":
            assert json.loads(reply.body)["error"]["code"] == -32700
        if name == "batch":
            assert json.loads(reply.body)["error"]["code"] == -32600

    big = send_mcp(port, "POST", "127.0.0.1", WITH_TOKEN, b" " * (5 * 1024 * 1024))
    assert big.status == 413
    huge_header = send_mcp(port, "POST", "127.0.0.1", WITH_TOKEN + [("X-Pad", "a" * 9 * 1024)],
                           RECORD)
    assert huge_header.status == 431

    assert edge_count(tenant_db) == 1
    assert sorted(os.listdir(tenant_server.tenants)) == files_before

    # A session id the server never issued is ignored, and none is handed out.
    listed = send_mcp(port, "POST", "127.0.0.1", WITH_TOKEN + [("Mcp-Session-Id", "made-up")], LIST)
    assert listed.status == 200
    assert "mcp-session-id" not in listed.headers
    assert len(json.loads(listed.body)["result"]["tools"]) == 17


def test_unknown_tokens_open_no_tenant(tenant_server):
    for header in ([], [("Authorization", "Bearer someone-else")]):
        assert send_mcp(tenant_server.port, "POST", "127.0.0.1", header, RECORD).status == 401
    # Without a token or with an unknown one, 3 MiB or 5 MiB announced and none of it sent:
    # refused from the headers, at once.
    unknown = b"Authorization: Bearer someone-else\r\n"
    for token, length in ((b"", 3000000), (unknown, 3145728), (unknown, 5242880)):
        started = time.monotonic()
        head = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token
                + b"Content-Length: " + str(length).encode() + b"\r\n\r\n")
        reply = raw_request(tenant_server.port, head, timeout=5)
        assert time.monotonic() - started < 3, (token, length)
        assert reply.status == 401 and reply.header("www-authenticate") == "Bearer", (token, length)
        assert reply.body == b"unauthorized: missing or unknown bearer token"
    assert not tenant_server.tenants.exists()


def test_slow_headers_are_cut_off_while_others_are_served(child_env, tmp_path):
    with HttpServer(child_env, tmp_path) as server:
        slow = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        slow.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        started = time.monotonic()
        closed_after = None
        served = 0
        for i in range(30):  # at most ~15 s
            try:
                slow.sendall(f"X-Slow-{i}: a\r\n".encode())
            except OSError:
                closed_after = time.monotonic() - started
                break
            with urllib.request.urlopen(f"{server.url}/healthz", timeout=2) as r:
                served += r.status == 200
            slow.settimeout(0.5)
            try:
                if slow.recv(1) == b"":
                    closed_after = time.monotonic() - started
                    break
            except socket.timeout:
                pass
        slow.close()
        assert closed_after is not None and 9 <= closed_after <= 13, closed_after
        assert served >= 5


# --- /metrics -----------------------------------------------------------------------------------

def test_metrics_pass_promtool_and_the_python_parser(child_env, tmp_path):
    from prometheus_client.parser import text_string_to_metric_families

    with HttpServer(child_env, tmp_path) as server:
        recorded = post_mcp(server.port, RECORD)
        assert recorded.status == 200
        answer = json.loads(recorded.body)["result"]["content"][0]["text"]
        assert answer.startswith("✅ Recorded:"), answer
        with urllib.request.urlopen(f"{server.url}/debug/recall?query=index") as r:
            assert r.status == 200
        with urllib.request.urlopen(f"{server.url}/metrics") as r:
            assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
            text = r.read().decode()

    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=60)
    problems = [line for line in (check.stdout + check.stderr).decode().splitlines() if line]
    assert check.returncode in (0, 3), problems
    assert all("no help text" in line for line in problems), problems

    families = list(text_string_to_metric_families(text))
    assert [f.name for f in families] == [
        "tarnwick_requests", "tarnwick_request_duration_seconds", "tarnwick_recall_seeds",
        "tarnwick_recall_activated_nodes", "tarnwick_recall_results", "tarnwick_recall_audit_errors",
        "tarnwick_store_edges", "tarnwick_store_facts", "tarnwick_store_chunks",
        "tarnwick_uptime_seconds"], text
    by_name = {f.name: f for f in families}
    calls = [s for s in by_name["tarnwick_requests"].samples if s.labels["tool"] == "record_decision"]
    assert [(s.labels["server"], s.labels["status"], s.value) for s in calls] == [
        ("mcp-http", "ok", 1.0)], text
    for family in ("tarnwick_request_duration_seconds", "tarnwick_recall_activated_nodes"):
        samples = by_name[family].samples
        buckets = [s.value for s in samples if s.name.endswith("_bucket")]
        assert buckets == sorted(buckets), (family, text)
        count = [s.value for s in samples if s.name.endswith("_count")][0]
        inf = [s.value for s in samples if s.labels.get("le") == "+Inf"][0]
        assert inf == count, (family, text)
    assert [s.value for s in by_name["tarnwick_store_edges"].samples] == [1], text


# --- guards and routes ---------------------------------------------------------------------------

def get(port, path, headers=(), method="GET", host="127.0.0.1"):
    return raw_request(port, build_request(method, path, [("Host", host), *headers]))


def test_auth_token_guards_exactly_the_operator_routes(child_env, tmp_path):
    token = "  operator-secret-token-42  "
    env = dict(child_env, TARNWICK_HTTP_AUTH_TOKEN=token)
    with HttpServer(env, tmp_path) as server:
        good = [("Authorization", "bearer   operator-secret-token-42  ")]
        for path in ("/metrics", "/debug/recalls", "/debug/recall?query=x"):
            refused = get(server.port, path)
            assert refused.status == 401, path
            assert refused.header("www-authenticate") == "Bearer"
            assert refused.body == b"unauthorized: missing or invalid bearer token"
            assert get(server.port, path, [("Authorization", "Bearer operator")]).status == 401
            assert get(server.port, path, good).status == 200, path
            # The Host check stands in front of the guard.
            assert get(server.port, path, good, host="evil.example").status == 403
            assert get(server.port, path, [("Origin", "http://localhost:3000")] + good).status == 200
        for path in ("/health", "/healthz", "/readyz"):
            assert get(server.port, path).status == 200, path
        assert post_mcp(server.port, LIST).status == 200
        assert get(server.port, "/health", method="POST").status == 405
        assert get(server.port, "/nowhere").status == 404
        head = get(server.port, "/healthz", method="HEAD")
        assert head.status == 200 and head.header("content-length") == "2"
    lines = server.stderr().decode().splitlines()
    assert "Auth: /metrics and /debug/* require 'Authorization: Bearer <token>' " \
           "(TARNWICK_HTTP_AUTH_TOKEN)" in lines
    assert not any("shorter than 16" in line for line in lines)
    assert "operator-secret-token-42" not in server.stderr().decode()


def test_allowed_hosts_setting_adds_exactly_its_names(child_env, tmp_path):
    env = dict(child_env, TARNWICK_ALLOWED_HOSTS=" memory.internal ,, Other.Example ,")
    with HttpServer(env, tmp_path) as server:
        for host, status in [("memory.internal:9938", 200), ("other.example", 200),
                             ("[::1]:1234", 200), ("LOCALHOST", 200), ("", 400),
                             ("evil.example", 403), ("memory.internal.evil", 403)]:
            reply = post_mcp(server.port, LIST, host=host) if host else raw_request(
                server.port, build_request("POST", "/mcp", MCP_HEADERS, LIST))
            assert reply.status == status, host


def test_refusals_from_the_headers_and_the_connection_cap(child_env, tmp_path):
    env = dict(child_env, TARNWICK_HTTP_AUTH_TOKEN="operator-secret-token-42",
               TARNWICK_HTTP_MAX_CONNECTIONS="2")
    with HttpServer(env, tmp_path) as server:
        port = server.port
        # 3 MB announced and not one byte of it sent: the answers come from the headers alone.
        unauthenticated = raw_request(port, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            b"Content-Length: 3000000\r\n\r\n")
        assert unauthenticated.status == 401
        assert unauthenticated.body == b"unauthorized: missing or invalid bearer token"
        two_hosts = raw_request(port, b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      b"Host: evil.example\r\nContent-Length: 3000000\r\n\r\n")
        assert (two_hosts.status, two_hosts.body) == (400, b"Bad Request: more than one Host header")

        holders = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(2)]
        try:
            assert get(port, "/healthz").status == 200
            busy = get(port, "/readyz")
            assert busy.status == 503 and busy.header("retry-after") == "1"
            assert busy.body == b"Service Unavailable: too many open connections"
        finally:
            for holder in holders:
                holder.close()
    assert "connection limit reached" in server.stderr().decode()


# --- start-up lines ----------------------------------------------------------------------------

def test_startup_lines_and_port_in_use(child_env, tmp_path, db_path):
    with HttpServer(child_env, tmp_path) as server:
        port = server.port
        lines = server.stderr().decode().splitlines()
        assert lines == [
            f"Opening tarnwick DB at {db_path}",
            "Tarnwick ready: 0 existing edges",
            f"Starting MCP HTTP server on 127.0.0.1:{port}/mcp",
            "Auth: /mcp auth=open (set TARNWICK_TOKENS_FILE for multi-tenant)",
            f"Listening on http://127.0.0.1:{port}/mcp",
            f"Health check: http://127.0.0.1:{port}/healthz (legacy: /health)",
            f"Metrics:      http://127.0.0.1:{port}/metrics",
            f"Recall debug: http://127.0.0.1:{port}/debug/recall?query=... (+ /debug/recalls)",
            f"Git sync:     http://127.0.0.1:{port}/agents/<agent_id>/objects|refs "
            f"(root: {os.environ['HOME']}/.local/share/tarnwick/sync)",
            "NOTE: /metrics and /debug/* are unauthenticated (loopback bind); set "
            "TARNWICK_HTTP_AUTH_TOKEN to lock them down",
        ]
        second = subprocess.run(["tarnwick", "http", "--port", str(port)], capture_output=True,
                                env=dict(child_env, TARNWICK_HTTP_AUTH_TOKEN="abc"), timeout=60)
        assert second.returncode == 1
        err = second.stderr.decode().splitlines()
        assert err[-1].startswith(f"Failed to bind 127.0.0.1:{port}: ")
        assert err[-2] == "Auth: /mcp auth=open (set TARNWICK_TOKENS_FILE for multi-tenant)"
        assert not any(line.startswith("Listening on") for line in err)


def test_a_server_on_the_chosen_port_is_not_taken_for_the_child(child_env, tmp_path, monkeypatch):
    """free_port() lets its port go before the child binds it. Whatever answers there meanwhile
    (here a server that says ok to every GET) is not the child: the child fails to bind and is
    started again on another port."""
    import http.server

    import http_server

    class Ok(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ok) as other:
        taken = other.server_address[1]
        serving = threading.Thread(target=other.serve_forever)
        serving.start()
        ports = [taken]
        free_port = http_server.free_port
        monkeypatch.setattr(http_server, "free_port", lambda: ports.pop() if ports else free_port())
        try:
            with HttpServer(child_env, tmp_path) as server:
                assert server.port != taken
                assert b"Failed to bind" in (tmp_path / f"http-{taken}.err").read_bytes()
                assert post_mcp(server.port, LIST).status == 200
        finally:
            other.shutdown()
            serving.join(timeout=10)


def test_exposed_host_and_short_token_warnings(child_env, tmp_path):
    with HttpServer(child_env, tmp_path, ["--host", "0.0.0.0"]) as server:
        assert any(line.startswith("WARNING: /metrics and /debug/* are unauthenticated and the "
                                   "server is bound on 0.0.0.0 — ")
                   for line in server.stderr().decode().splitlines())
    env = dict(child_env, TARNWICK_HTTP_AUTH_TOKEN=" abc ")
    with HttpServer(env, tmp_path) as server:
        lines = server.stderr().decode().splitlines()
        assert lines[-1] == ("WARNING: bearer token is shorter than 16 chars — brute-forceable; "
                             "use a longer one")


# --- tenants -----------------------------------------------------------------------------------

def mcp_as(port, token, body=LIST):
    return send_mcp(port, "POST", "127.0.0.1", [("Authorization", f"Bearer {token}")], body)


def test_token_folder_reload_revocation_and_eviction(child_env, tmp_path):
    folder = tmp_path / "tokens"
    folder.mkdir()
    (folder / "a.json").write_text(json.dumps({"tok-a": "A", "tok-b": "B"}))
    (folder / "c.json").write_text(json.dumps({"sha256:" + hashlib.sha256(b"tok-c").hexdigest(): "C"}))
    (folder / "ignored.JSON").write_text(json.dumps({"tok-x": "X"}))
    env = dict(child_env, TARNWICK_TOKENS_FILE=str(folder), TARNWICK_TENANT_POOL="2",
               TARNWICK_LOG="tarnwick_cli::tenant=info")
    with HttpServer(env, tmp_path) as server:
        port = server.port
        for token in ("tok-a", "tok-b", "tok-a", "tok-c"):
            assert mcp_as(port, token).status == 200, token
        assert mcp_as(port, "tok-x").status == 401
        err = server.stderr().decode()
        evicted = [line for line in err.splitlines() if "evicted tenant memory" in line]
        assert len(evicted) == 1 and evicted[0].endswith(" tenant=B"), evicted

        # A file turned invalid keeps its tokens; fixing it loads the new ones.
        (folder / "a.json").write_text("{not json")
        os.utime(folder / "a.json", (time.time() + 5, time.time() + 5))
        assert mcp_as(port, "tok-a").status == 200
        (folder / "a.json").write_text(json.dumps({"tok-d": "D"}))
        os.utime(folder / "a.json", (time.time() + 10, time.time() + 10))
        assert mcp_as(port, "tok-a").status == 401
        assert mcp_as(port, "tok-d").status == 200
        assert "reloaded tenant tokens" in server.stderr().decode()

        # Deleting a file revokes its tokens at the next request.
        (folder / "c.json").unlink()
        assert mcp_as(port, "tok-c").status == 401
    tenants = sorted(os.listdir(tmp_path / "tenants"))
    assert tenants == sorted(f for f in tenants if f.endswith(".db") or "-wal" in f or "-shm" in f)
    assert {f.split(".")[0] for f in tenants} == {"A", "B", "C", "D"}


def test_single_file_source_lifecycle(child_env, tmp_path):
    source = tmp_path / "tokens.json"
    env = dict(child_env, TARNWICK_TOKENS_FILE="tokens.json")  # relative: beside the working folder
    with HttpServer(env, tmp_path) as server:
        assert "cannot be loaded" in server.stderr().decode()
        assert mcp_as(server.port, "t1").status == 401
        source.write_text(json.dumps({"t1": "a b", "t2": "a_b", "t3": "a b"}))
        for token in ("t1", "t2", "t3"):
            assert mcp_as(server.port, token, RECORD).status == 200
        files = sorted(f for f in os.listdir(tmp_path / "tenants") if f.endswith(".db"))
        assert len(files) == 2 and "a_b.e63f991904833892.db" in files
        assert edge_count(tmp_path / "tenants" / "a_b.e63f991904833892.db") == 2
        # The only file disappears: its tokens go with it.
        source.unlink()
        assert mcp_as(server.port, "t1").status == 401


def test_tenant_store_that_cannot_open_gives_500_while_others_work(child_env, tmp_path):
    source = tmp_path / "tokens.json"
    source.write_text(json.dumps({"tok-ok": "ok", "tok-bad": "bad"}))
    env = dict(child_env, TARNWICK_TOKENS_FILE=str(source))
    with HttpServer(env, tmp_path) as server:
        assert "auth=multi-tenant (2 tokens; tenant dbs under" in server.stderr().decode()
        assert mcp_as(server.port, "tok-ok").status == 200
        # Something that is no database stands where the tenant's file belongs.
        (tmp_path / "tenants" / f"bad.{fnv1a64(b'bad'):x}.db").mkdir()
        reply = mcp_as(server.port, "tok-bad")
        assert reply.status == 500
        assert reply.body.startswith(b"tenant memory unavailable: ")
        assert mcp_as(server.port, "tok-ok").status == 200


def test_operator_routes_report_the_command_store_in_multi_tenant_mode(tenant_server):
    assert mcp_as(tenant_server.port, GOOD, RECORD).status == 200
    with urllib.request.urlopen(f"{tenant_server.url}/metrics") as r:
        assert "tarnwick_store_edges 0\n" in r.read().decode()
    with urllib.request.urlopen(f"{tenant_server.url}/readyz") as r:
        assert r.status == 200 and r.read() == b""
