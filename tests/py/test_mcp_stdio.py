"""The `tarnwick` console script as an MCP server over stdio, driven by the official Python SDK."""

import anyio
import pytest
from mcp import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client

from tarnwick import Tarnwick

pytestmark = pytest.mark.usefixtures("needs_stdio_server")

TOOLS = sorted([
    "record_decision", "remember", "search_causal", "record_fact", "search_facts", "search_memory",
    "trace_cause", "trace_cause_chain", "invalidate_decision", "resolve_updates", "search_patterns",
    "invalidate_pattern", "causal_directory", "intervention_query", "counterfactual_query",
    "prediction_report", "reconstruct_lesson",
])


class Client:
    """One SDK session with a `tarnwick` child process."""

    def __init__(self, session):
        self.session = session

    async def text(self, tool, **arguments):
        result = await self.session.call_tool(tool, arguments)
        assert not result.is_error, result
        assert len(result.content) == 1
        return result.content[0].text


async def _run_with_client(env, body):
    params = StdioServerParameters(command="tarnwick", env=env)
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            init = await session.initialize()
            assert init.server_info.name
            return await body(Client(session))


def run_session(env, body):
    return anyio.run(_run_with_client, env, body)


async def _record_and_query(client):
    listed = await client.session.list_tools()
    assert sorted(t.name for t in listed.tools) == TOOLS
    assert all(t.description and t.input_schema for t in listed.tools)

    first = await client.text("record_decision", decision="enabled connection pooling",
                              outcome="latency dropped under load", relation="caused",
                              task_tag="db")
    assert first.startswith("✅ Recorded: [db] enabled connection pooling") and "id: 1" in first
    second = await client.text("record_decision", decision="disabled connection pooling",
                               outcome="timeouts under load", relation="caused", task_tag="db",
                               influenced_by=[1])
    assert "id: 2" in second and "Influenced by: #1" in second
    answers = {
        "search_memory": await client.text("search_memory", query="connection pooling"),
        "trace_cause": await client.text("trace_cause", outcome_description="timeouts under load"),
        "intervention_query": await client.text("intervention_query",
                                                action="enabled connection pooling"),
        "counterfactual_query": await client.text(
            "counterfactual_query", decision="enabled connection pooling",
            alternative="disabled connection pooling", task_tag="db"),
        "prediction_report": await client.text("prediction_report"),
    }
    assert "enabled connection pooling" in answers["search_memory"]
    assert "disabled connection pooling" in answers["search_memory"]
    assert "disabled connection pooling" in answers["trace_cause"]
    assert "latency dropped under load" in answers["intervention_query"]
    assert 'A. "enabled connection pooling" (n=' in answers["counterfactual_query"]
    assert 'B. "disabled connection pooling" (n=' in answers["counterfactual_query"]
    assert answers["prediction_report"]
    return answers


def test_tools_over_stdio_without_a_model(child_env, db_path):
    answers = run_session(child_env, _record_and_query)
    # No model: the keyword rules judge the outcomes.
    assert 'A. "enabled connection pooling" (n=1)' in answers["counterfactual_query"]
    assert '"latency dropped under load" (conf 60%, neutral)' in answers["counterfactual_query"]
    # The writes landed in TARNWICK_DB, whose folder the server created.
    assert "disabled connection pooling" in Tarnwick(db_path).causal_directory()


def test_tools_over_stdio_with_the_scripted_model(child_env, db_path, fake_openai):
    fake_openai.set_default("/chat/completions", {"content": '{"polarity": "negative"}'})
    env = dict(child_env, TARNWICK_LLM_API=fake_openai.url, TARNWICK_LLM_KEY="test-key")
    answers = run_session(env, _record_and_query)
    # The model's polarity was stored, where the keyword rules would have said neutral.
    assert '"latency dropped under load" (conf 60%, negative)' in answers["counterfactual_query"]
    requests = fake_openai.requests()
    chats = [r for r in requests if r["path"].endswith("/chat/completions")]
    assert len(chats) >= 2
    assert all(r["headers"].get("authorization") == "Bearer test-key" for r in chats)
    assert any("enabled connection pooling" in r["body"] for r in chats)


def test_two_clients_share_one_database(child_env, db_path):
    decisions = {"a": "moved sessions to redis", "b": "pinned the node version"}
    both_recorded = {"a": anyio.Event(), "b": anyio.Event()}
    directories = {}

    async def one_client(name, other):
        async def body(client):
            answer = await client.text("record_decision", decision=decisions[name],
                                       outcome="deploys became stable", relation="caused",
                                       task_tag="ops")
            assert answer.startswith("✅ Recorded")
            both_recorded[name].set()
            with anyio.fail_after(60):
                await both_recorded[other].wait()
            directories[name] = await client.text("causal_directory")

        await _run_with_client(child_env, body)

    async def main():
        async with anyio.create_task_group() as group:
            group.start_soon(one_client, "a", "b")
            group.start_soon(one_client, "b", "a")

    anyio.run(main)
    for name in "ab":
        assert decisions["a"] in directories[name] and decisions["b"] in directories[name]
