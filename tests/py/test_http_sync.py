"""The sync routes of `tarnwick http` driven by the sync commands: register, push, clone, list,
revoke, then a push the server refuses; in the single-store and the multi-tenant mode alike."""

import hashlib
import json
import stat

import pytest

from http_server import HttpServer, build_request, raw_request

ADMIN = "admin-token-0123456789abcdef"


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def lesson(run_tarnwick, tmp_path, db, text):
    f = tmp_path / f"{text}.jsonl"
    f.write_text(
        json.dumps({"type": "chunk", "id": "a", "text": text + " decision"}) + "\n" +
        json.dumps({"type": "chunk", "id": "b", "text": text + " outcome"}) + "\n" +
        json.dumps({"type": "edge", "from_id": "a", "to_id": "b", "relation": "caused"}) + "\n")
    ok(run_tarnwick("import", str(f), "--db", db))
    ok(run_tarnwick("commit", "-m", text, "--db", db))


@pytest.fixture(params=["single-store", "multi-tenant"])
def sync_server(request, child_env, tmp_path):
    env = dict(child_env, TARNWICK_ADMIN_TOKEN=ADMIN, TARNWICK_SYNC_ROOT=str(tmp_path / "root"))
    if request.param == "multi-tenant":
        tokens = tmp_path / "auth" / "tokens.json"
        tokens.parent.mkdir()
        tokens.write_text(json.dumps({"sha256:" + hashlib.sha256(b"t" * 24).hexdigest(): "acme"}))
        env["TARNWICK_TOKENS_FILE"] = str(tokens)
    with HttpServer(env, tmp_path) as server:
        server.root = tmp_path / "root"
        yield server


def test_register_push_clone_list_revoke(run_tarnwick, child_env, tmp_path, sync_server):
    url = sync_server.url
    admin_env = dict(child_env, TARNWICK_ADMIN_TOKEN=ADMIN)
    a, b, admin_db = (str(tmp_path / f"{n}.db") for n in ("a", "b", "admin"))
    lesson(run_tarnwick, tmp_path, a, "one")

    out = ok(run_tarnwick("cloud", "register", "scout", url, "--db", a, env=admin_env))
    assert out.startswith(f"registered agent 'scout' \u2192 {url}/agents/scout (token saved; "
                          "rotated: false)\n")
    token_file = sync_server.root / "agents" / "scout" / "token"
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    remotes = json.loads((tmp_path / "a.db.vq" / "config.json").read_text())
    token = remotes["remotes"]["scout"]["token"]
    assert token_file.read_text() == "sha256:" + hashlib.sha256(token.encode()).hexdigest()

    assert ok(run_tarnwick("push", "scout", "--db", a)) == (
        f"pushed 1 commit(s) \u2192 {url}/agents/scout\n")
    head = (tmp_path / "a.db.vq" / "refs" / "heads" / "main").read_text().strip()
    assert (sync_server.root / "agents" / "scout" / "refs" / "heads" / "main").read_text() == head
    assert (sync_server.root / "agents" / "scout" / "objects" / head).is_file()

    clone_env = dict(child_env, TARNWICK_HTTP_AUTH_TOKEN=token)
    assert "edges 1" in ok(run_tarnwick("clone", f"{url}/agents/scout", "--db", b, env=clone_env))
    assert (tmp_path / "b.db.vq" / "refs" / "heads" / "main").read_text().strip() == head

    assert ok(run_tarnwick("cloud", "list", url, "--db", admin_db, env=admin_env)) == (
        f"agents on {url}:\n  scout (token: provisioned)\n")
    assert ok(run_tarnwick("cloud", "revoke", "scout", url, "--db", admin_db, env=admin_env)) == (
        "revoked token for agent 'scout' and dropped the local remote\n")
    assert ok(run_tarnwick("cloud", "list", url, "--db", admin_db, env=admin_env)) == (
        f"agents on {url}:\n  scout (token: none)\n")

    # The agent still holds its old token: the server no longer takes it.
    lesson(run_tarnwick, tmp_path, a, "two")
    refused = run_tarnwick("push", "scout", "--db", a)
    assert refused.returncode == 1
    err = refused.stderr.decode()
    assert "HTTP 401: unauthorized: missing or invalid bearer token" in err, err
    assert (sync_server.root / "agents" / "scout" / "refs" / "heads" / "main").read_text() == head


def test_an_address_without_an_agent_is_empty_and_said_to_be_so(run_tarnwick, tmp_path,
                                                                 sync_server):
    """The server's own address, or its /agents or /mcp route, answers 404 for the ref without
    the server's text: an empty remote, as any host's 404 is, with the form of an agent's address
    in what is said. Clone fails, pull has nothing to do, push's upload is refused, and nothing
    changes here or on the server."""
    url = sync_server.url
    a = str(tmp_path / "a.db")
    lesson(run_tarnwick, tmp_path, a, "one")
    state = tmp_path / "a.db.vq"
    before = sorted(p.relative_to(state) for p in state.rglob("*"))
    root_before = sorted(sync_server.root.rglob("*")) if sync_server.root.exists() else []
    form = f"an agent's address on a sync server has the form <server>/agents/<name>, here {url}" \
        "/agents/<name>"
    for base in (url, url + "/", url + "/agents", url + "/mcp"):
        shown = base.rstrip("/")
        new = str(tmp_path / "new.db")
        cloned = run_tarnwick("clone", base, "--db", new)
        assert (cloned.returncode, cloned.stderr.decode()) == (
            1, f"nothing to clone (remote is empty): {shown}; if it is meant to be an agent on a "
               f"sync server: {form}\n")
        pulled = run_tarnwick("pull", base, "--db", new)
        assert (pulled.returncode, pulled.stdout, pulled.stderr.decode()) == (
            0, b"nothing to pull (remote is empty)\n",
            f"hint: if {shown} is meant to be an agent on a sync server: {form}\n")
        pushed = run_tarnwick("push", base, "--db", a)
        assert (pushed.returncode, pushed.stderr.decode()) == (
            1, f"PUT object \u2192 HTTP 404: (empty body); if {shown} is meant to be an agent on "
               f"a sync server: {form}\n")
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("new.db")) == []
    assert sorted(p.relative_to(state) for p in state.rglob("*")) == before
    assert (sorted(sync_server.root.rglob("*")) if sync_server.root.exists() else []) == root_before


def test_a_proxy_that_replaces_404_pages_passes_for_the_server(run_tarnwick, child_env, tmp_path,
                                                                sync_server):
    """A reverse proxy under a path prefix that puts its own page in place of every 404: an agent
    that has pushed nothing yet is an empty remote through it, and push and clone work."""
    from plain_hosts import ReplacingProxy

    admin_env = dict(child_env, TARNWICK_ADMIN_TOKEN=ADMIN)
    a, b, c = (str(tmp_path / f"{n}.db") for n in ("a", "b", "c"))
    ok(run_tarnwick("cloud", "register", "scout", sync_server.url, "--db", a, env=admin_env))
    token = json.loads((tmp_path / "a.db.vq" / "config.json").read_text())[
        "remotes"]["scout"]["token"]
    env = dict(child_env, TARNWICK_HTTP_AUTH_TOKEN=token)
    with ReplacingProxy(sync_server.port) as proxy:
        agent = f"{proxy.url}/memory/agents/scout"
        pulled = run_tarnwick("pull", agent, "--db", b, env=env)
        assert (pulled.returncode, pulled.stdout) == (0, b"nothing to pull (remote is empty)\n")
        assert not (tmp_path / "b.db").exists() and not (tmp_path / "b.db.vq").exists()

        lesson(run_tarnwick, tmp_path, a, "one")
        assert ok(run_tarnwick("push", agent, "--db", a, env=env)) == (
            f"pushed 1 commit(s) \u2192 {agent}\n")
        head = (tmp_path / "a.db.vq" / "refs" / "heads" / "main").read_text().strip()
        agent_root = sync_server.root / "agents" / "scout"
        assert (agent_root / "refs" / "heads" / "main").read_text() == head
        assert "edges 1" in ok(run_tarnwick("clone", agent, "--db", c, env=env))
        lesson(run_tarnwick, tmp_path, a, "two")
        ok(run_tarnwick("push", agent, "--db", a, env=env))
        assert ok(run_tarnwick("pull", "--db", c, env=env)).startswith("pulled 1 commit(s)")

        # A wrong address through the proxy is helped with the proxy's prefix kept.
        pushed = run_tarnwick("push", f"{proxy.url}/memory", "--db", a, env=env)
        assert pushed.returncode == 1
        assert pushed.stderr.decode().endswith(f"here {proxy.url}/memory/agents/<name>\n")


def test_a_plain_file_host_is_a_remote(run_tarnwick, tmp_path):
    """A host that only serves and stores files, with a page of its own for 404: the first push
    makes the history there, a clone from it is whole, and a second push and a pull follow."""
    from plain_hosts import PlainFileHost

    a, b = str(tmp_path / "a.db"), str(tmp_path / "b.db")
    with PlainFileHost(tmp_path / "files") as host:
        remote = f"{host.url}/memory/scout"
        pushed = f"pushed 1 commit(s) \u2192 {remote}\n"
        empty = run_tarnwick("clone", remote, "--db", b)
        assert empty.returncode == 1
        assert empty.stderr.decode().startswith(f"nothing to clone (remote is empty): {remote}")
        assert not (tmp_path / "b.db").exists() and not (tmp_path / "b.db.vq").exists()

        lesson(run_tarnwick, tmp_path, a, "one")
        assert ok(run_tarnwick("push", remote, "--db", a)) == pushed
        head = (tmp_path / "a.db.vq" / "refs" / "heads" / "main").read_text().strip()
        assert (tmp_path / "files" / "memory" / "scout" / "refs" / "heads" / "main").read_text() \
            == head
        assert "edges 1" in ok(run_tarnwick("clone", remote, "--db", b))
        assert (tmp_path / "b.db.vq" / "refs" / "heads" / "main").read_text().strip() == head

        lesson(run_tarnwick, tmp_path, a, "two")
        assert ok(run_tarnwick("push", remote, "--db", a)) == pushed
        assert ok(run_tarnwick("pull", "--db", b)).startswith("pulled 1 commit(s)")
        assert ok(run_tarnwick("pull", "--db", b)) == "already up to date\n"
        assert ok(run_tarnwick("push", remote, "--db", a)) == "everything up-to-date\n"


def test_raw_sync_requests(sync_server):
    port = sync_server.port
    hash_ = "b" * 64

    def send(method, path, headers=(), body=b""):
        return raw_request(port, build_request(method, path, [("Host", "127.0.0.1"), *headers],
                                               body))

    admin = [("Authorization", "Bearer " + ADMIN)]
    listed = send("GET", "/agents", admin)
    assert (listed.status, listed.body) == (200, b'{"agents":[]}')
    assert send("GET", "/agents").status == 401
    assert send("PUT", "/agents", admin).header("allow") == "GET,HEAD"
    assert send("POST", "/agents/%2e%2e/register", admin).body == b"bad agent id"
    refused = send("PUT", f"/agents/x/objects/{hash_}", body=b"{}")
    assert (refused.status, refused.header("www-authenticate")) == (401, "Bearer")
    assert send("GET", "/agents/x/nothing/here", admin).status == 404
    assert not (sync_server.root / "agents").exists()


def test_a_push_with_the_root_moved_away_makes_no_root(run_tarnwick, child_env, tmp_path):
    """The operator moves the root away while the server runs: a push with the shared token is
    answered with an error and makes no new root, so moving the root back restores it as it was,
    and the push then goes on from there."""
    shared = "shared-token-0123456789abcdef"
    root, away = tmp_path / "root", tmp_path / "root.old"
    env = dict(child_env, TARNWICK_SYNC_ROOT=str(root), TARNWICK_HTTP_AUTH_TOKEN=shared)
    db = str(tmp_path / "a.db")
    with HttpServer(env, tmp_path) as server:
        remote = f"{server.url}/agents/a"
        lesson(run_tarnwick, tmp_path, db, "one")
        ok(run_tarnwick("push", remote, "--db", db, env=env))
        lesson(run_tarnwick, tmp_path, db, "two")
        root.rename(away)
        refused = run_tarnwick("push", remote, "--db", db, env=env)
        assert refused.returncode == 1
        assert ("GET refs \u2192 HTTP 500: read: the sync root is missing"
                in refused.stderr.decode()), refused.stderr
        assert not root.exists()
        away.rename(root)
        assert ok(run_tarnwick("push", remote, "--db", db, env=env)) == (
            f"pushed 1 commit(s) \u2192 {remote}\n")
        head = (tmp_path / "a.db.vq" / "refs" / "heads" / "main").read_text().strip()
        assert (root / "agents" / "a" / "refs" / "heads" / "main").read_text() == head
        assert [p.name for p in root.iterdir()] == ["agents"]


def test_pull_and_clone_with_the_root_moved_away_say_so(run_tarnwick, child_env, tmp_path):
    """With the root moved away while the server runs, pull, clone and push fail naming the
    server's missing root, with the shared token and with an agent's own one alike, rather than
    taking the root for an empty one or the token for a wrong one. Moved back, they work."""
    shared = "shared-token-0123456789abcdef"
    root, away = tmp_path / "root", tmp_path / "root.old"
    env = dict(child_env, TARNWICK_SYNC_ROOT=str(root), TARNWICK_HTTP_AUTH_TOKEN=shared,
               TARNWICK_ADMIN_TOKEN=ADMIN)
    db = str(tmp_path / "a.db")
    with HttpServer(env, tmp_path) as server:
        lesson(run_tarnwick, tmp_path, db, "one")
        ok(run_tarnwick("push", f"{server.url}/agents/s", "--db", db, env=env))
        ok(run_tarnwick("cloud", "register", "own", server.url, "--db", db, env=env))
        ok(run_tarnwick("push", "own", "--db", db, env=env))
        own = json.loads((tmp_path / "a.db.vq" / "config.json").read_text())
        own = own["remotes"]["own"]["token"]
        agents = {"shared token": ("s", shared), "own token": ("own", own)}
        root.rename(away)
        for name, (agent, token) in agents.items():
            url = f"{server.url}/agents/{agent}"
            agent_env = dict(env, TARNWICK_HTTP_AUTH_TOKEN=token)
            clone_db = tmp_path / f"{agent}.db"
            for args in [("pull", url, "--db", db), ("clone", url, "--db", str(clone_db)),
                         ("push", url, "--db", db)]:
                failed = run_tarnwick(*args, env=agent_env)
                assert (failed.returncode, failed.stdout) == (1, b""), (name, args)
                assert failed.stderr.decode() == (
                    "GET refs \u2192 HTTP 500: read: the sync root is missing\n"), (name, args)
            assert not clone_db.exists()
        assert not root.exists()
        away.rename(root)
        for name, (agent, token) in agents.items():
            url = f"{server.url}/agents/{agent}"
            agent_env = dict(env, TARNWICK_HTTP_AUTH_TOKEN=token)
            assert ok(run_tarnwick("pull", url, "--db", db, env=agent_env)) == (
                "already up to date\n"), name
            assert "edges 1" in ok(run_tarnwick("clone", url, "--db", str(tmp_path / f"{agent}.db"),
                                                env=agent_env)), name
