"""The tool endpoint's sessions are bounded: an idle session ends after a
fixed time, and at the session cap the session idle longest makes room for a
new one; a client in steady use keeps its session."""

import asyncio
import contextlib
import logging
from pathlib import Path

import httpx
import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

from kestrova_anpr import kestrova_anpr_server_app as m
from support import server_child
from support.daemon_env import free_port
from support.server_app import MCP_INITIALIZE, on_uvicorn

ACCEPT = {"Accept": "application/json, text/event-stream"}
PING = {"jsonrpc": "2.0", "id": 2, "method": "ping"}


@pytest.fixture
def tool_server(fresh_server, monkeypatch, request, caplog):
    """The application on a real uvicorn, its session bounds (idle seconds,
    cap) set by the test's parameter: the tool endpoint's address."""
    caplog.set_level(logging.INFO)
    idle, cap = request.param
    monkeypatch.setattr(m, "_MCP_SESSION_IDLE_TIMEOUT", idle, raising=False)
    monkeypatch.setattr(m, "_MCP_MAX_SESSIONS", cap, raising=False)
    with on_uvicorn() as url:
        yield url + "/mcp/"


@contextlib.asynccontextmanager
async def agent_beside_raw_clients(url):
    """An initialised client session of the mcp package (which holds a GET
    stream open, as the README's agent does), and a plain HTTP client."""
    async with httpx.AsyncClient(timeout=30) as http:
        async with streamable_http_client(url) as (read, write, _):
            async with ClientSession(read, write) as agent:
                await agent.initialize()
                yield agent, http


async def initialize(http, url):
    r = await http.post(url, json=MCP_INITIALIZE, headers=ACCEPT)
    assert r.status_code == 200
    return r.headers["mcp-session-id"]


async def ping(http, url, session_id):
    r = await http.post(url, json=PING, headers={**ACCEPT, "mcp-session-id": session_id})
    return r.status_code


def live_sessions():
    return len(m._mcp_session_mgr._server_instances)


def tracebacks(caplog):
    return [r.getMessage() for r in caplog.records if r.exc_info]


@pytest.mark.parametrize("tool_server", [(120, 4)], indirect=True)
def test_at_the_cap_the_longest_idle_session_makes_room(tool_server, caplog):
    async def scenario(url):
        async with agent_beside_raw_clients(url) as (agent, http):
            # The next raw session keeps a GET stream open: in use, never idle.
            held = await initialize(http, url)
            stream_headers = {"Accept": "text/event-stream", "mcp-session-id": held}
            async with http.stream("GET", url, headers=stream_headers) as stream:
                assert stream.status_code == 200
                opened, most = [], 0
                for _ in range(6):
                    opened.append(await initialize(http, url))
                    # The agent calls a tool between the others' openings.
                    await agent.call_tool("list_regions", {})
                    most = max(most, live_sessions())
                answers = [await ping(http, url, s) for s in opened]
                # The older of the two live raw sessions is used again: now
                # the newer one has been idle longest.
                await ping(http, url, opened[-2])
                again = await initialize(http, url)
                later = [await ping(http, url, s) for s in (again, *opened[-2:], held)]
                return most, answers, later, await agent.call_tool("list_regions", {})

    most, answers, later, call = asyncio.run(scenario(tool_server))
    # The agent, the held stream and the two newest raw sessions fill the cap.
    assert most == 4
    assert answers == [404, 404, 404, 404, 200, 200]
    # A client whose id answered 404 initialises anew, and the longest idle
    # session gives way: not the oldest.
    assert later == [200, 200, 404, 200]
    assert not call.isError
    assert tracebacks(caplog) == []


@pytest.mark.parametrize("tool_server", [(0.5, 100)], indirect=True)
def test_an_idle_session_ends_after_the_idle_time(tool_server, caplog):
    async def scenario(url):
        async with agent_beside_raw_clients(url) as (agent, http):
            idle = await initialize(http, url)
            before = await ping(http, url, idle)
            await asyncio.sleep(1.5)
            after = await ping(http, url, idle)
            again = await initialize(http, url)
            # The agent's open GET stream held its session meanwhile.
            call = await agent.call_tool("list_regions", {})
            return before, after, await ping(http, url, again), call, live_sessions()

    before, after, renewed, call, live = asyncio.run(scenario(tool_server))
    assert (before, after, renewed) == (200, 404, 200)
    assert not call.isError and live == 2
    assert tracebacks(caplog) == []


def resident_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def test_sessions_never_closed_cost_bounded_memory(model_store):
    """A real server child: thousands of sessions opened and never closed."""
    cycles, cap = 3000, 100
    port = free_port()
    child = server_child.spawn(port)
    try:
        url = f"http://127.0.0.1:{port}/mcp/"
        with httpx.Client(timeout=30) as http:

            def opened():
                r = http.post(url, json=MCP_INITIALIZE, headers=ACCEPT)
                assert r.status_code == 200
                return r.headers["mcp-session-id"]

            opened()  # what the first session loads stays for good
            before = resident_mb(child.pid)
            ids = [opened() for _ in range(cycles)]
            growth = resident_mb(child.pid) - before
            # The newest ones are live, those opened before them ended.
            tail = ids[-2 * cap :]
            answers = [
                http.post(url, json=PING, headers={**ACCEPT, "mcp-session-id": s}).status_code
                for s in tail
            ]
        assert answers == [404] * cap + [200] * cap
        assert growth < 30, f"resident memory grew by {growth:.0f} MB"
        assert server_child.health(port)["status"] == "ok"
    finally:
        server_child.end(child)
