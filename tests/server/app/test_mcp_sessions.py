"""The tool endpoint's sessions are bounded: an idle session ends after a
fixed time, and at the session cap the session whose last request ended
longest ago makes room for a new one (an open GET stream is no request); a
session with a request in flight is never ended, and a client in steady use
keeps its session."""

import asyncio
import base64
import contextlib
import json
import logging
import threading
import time
from pathlib import Path

import httpx
import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client
from mcp.shared.exceptions import McpError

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
def test_at_the_cap_the_session_used_longest_ago_makes_room(tool_server, caplog):
    async def scenario(url):
        async with agent_beside_raw_clients(url) as (agent, http):
            # The next raw session keeps a GET stream open: no request of its
            # own after its opening, so it is the first to make room.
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
                # The oldest of the live raw sessions is used again, and the
                # agent calls once more: now the middle one was used longest ago.
                await ping(http, url, opened[-3])
                await agent.call_tool("list_regions", {})
                again = await initialize(http, url)
                later = [await ping(http, url, s) for s in (again, *opened[-3:], held)]
                return most, answers, later, await agent.call_tool("list_regions", {})

    most, answers, later, call = asyncio.run(scenario(tool_server))
    # The agent and the three newest raw sessions fill the cap.
    assert most == 4
    assert answers == [404, 404, 404, 200, 200, 200]
    # A client whose id answered 404 initialises anew, and the session used
    # longest ago gives way: not the oldest.
    assert later == [200, 200, 404, 200, 404]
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


SLOW = Path(__file__).resolve().parents[2] / "support" / "slow_recognition"
SAMPLE = Path(__file__).resolve().parents[3] / "samples" / "kr.jpg"
CAP = 100  # the shipped cap: the server children run as shipped
RECOGNITION_SECONDS = 20  # a recognition while the slow flag is up


@pytest.fixture
def tool_child(model_store, tmp_path, monkeypatch):
    """A real server child on a free loopback port, whose recognitions each
    take RECOGNITION_SECONDS while the file `slow` exists: the address of its
    tool endpoint, and that file."""
    slow = tmp_path / "slow"
    monkeypatch.setenv("KANPR_TEST_SLOW_FLAG", str(slow))
    monkeypatch.setenv("KANPR_TEST_SLOW_SECONDS", str(RECOGNITION_SECONDS))
    monkeypatch.syspath_prepend(str(SLOW))  # the child's path is this one
    port = free_port()
    child = server_child.spawn(port)
    try:
        yield f"http://127.0.0.1:{port}/mcp/", slow
    finally:
        server_child.end(child)


async def connect(stack, url):
    """An initialised client of the mcp package, holding its GET stream open
    (as the README's agent does) until `stack` closes."""
    read, write, _ = await stack.enter_async_context(streamable_http_client(url))
    client = await stack.enter_async_context(ClientSession(read, write))
    await client.initialize()
    return client


async def connected(stack, url, count):
    return [await connect(stack, url) for _ in range(count)]


async def alive(clients):
    """Whether each client's session still answers."""

    async def answers(client):
        try:
            await asyncio.wait_for(client.send_ping(), 30)
            return True
        except McpError:
            return False

    return [await answers(c) for c in clients]


async def steady_use(client, stop):
    """Calls list_regions every 0.3 s until `stop` is set: (calls, first failure)."""
    calls = 0
    while not stop.is_set():
        try:
            result = await asyncio.wait_for(client.call_tool("list_regions", {}), 30)
        except Exception as e:
            return calls, f"{type(e).__name__}: {e}"
        if result.isError:
            return calls, result.content[0].text
        calls += 1
        await asyncio.sleep(0.3)
    return calls, None


async def outcome(call, seconds):
    """The call's result, or what became of it (a lost answer never comes)."""
    try:
        return await asyncio.wait_for(call, seconds)
    except Exception as e:
        return f"{type(e).__name__}: {e}"


def test_sessions_in_use_are_kept_under_a_flood_of_new_clients(tool_child):
    url, slow = tool_child
    picture = base64.b64encode(SAMPLE.read_bytes()).decode()

    async def scenario():
        async with contextlib.AsyncExitStack() as stack:
            steady, waiting = await connected(stack, url, 2)
            holders = await connected(stack, url, CAP - 2)
            slow.touch()
            call = asyncio.ensure_future(
                waiting.call_tool("detect_plate", {"image_base64": picture})
            )
            stop = asyncio.Event()
            use = asyncio.ensure_future(steady_use(steady, stop))
            newcomers = await connected(stack, url, CAP)
            still_waiting = not call.done()
            stop.set()
            calls, failure = await use
            answer = await outcome(call, RECOGNITION_SECONDS + 30)
            slow.unlink()
            live = await alive([steady, waiting, *holders, *newcomers])
            return still_waiting, calls, failure, answer, live

    still_waiting, calls, failure, answer, live = asyncio.run(scenario())
    # The steady client called throughout the flood and never lost its session.
    assert (failure, calls > 5) == (None, True)
    # The recognition was under way through the whole flood, and its answer came.
    assert still_waiting
    assert not isinstance(answer, str) and not answer.isError, answer
    assert "plates" in json.loads(answer.content[0].text)
    # Those that made room: the holders (only their GET streams open), then
    # the two newcomers whose last request ended longest ago.
    assert live == [True, True] + [False] * (CAP - 2) + [False, False] + [True] * (CAP - 2)


# Requests at the cap that open no session: each is refused as before.
REFUSED_AT_THE_CAP = [
    ("GET without a session id", "GET", {"Accept": "text/event-stream"}, None, 400),
    (
        "tools/list without a session id",
        "POST",
        {**ACCEPT, "Content-Type": "application/json"},
        json.dumps({"jsonrpc": "2.0", "id": 3, "method": "tools/list"}),
        400,
    ),
    ("a body that is not JSON", "POST", {**ACCEPT, "Content-Type": "application/json"}, "{", 400),
    ("DELETE without a session id", "DELETE", {}, None, 400),
    (
        "initialize accepting only HTML",
        "POST",
        {"Accept": "text/html", "Content-Type": "application/json"},
        json.dumps(MCP_INITIALIZE),
        406,
    ),
]


def test_refused_requests_at_the_cap_end_no_session(tool_child):
    url, _ = tool_child
    each = CAP // len(REFUSED_AT_THE_CAP)

    async def scenario():
        async with contextlib.AsyncExitStack() as stack:
            clients = await connected(stack, url, CAP)
            async with httpx.AsyncClient(timeout=30) as http:
                answers = {
                    what: [
                        (await http.request(method, url, headers=headers, content=body)).status_code
                        for _ in range(each)
                    ]
                    for what, method, headers, body, _ in REFUSED_AT_THE_CAP
                }
            return answers, await alive(clients)

    answers, live = asyncio.run(scenario())
    assert answers == {what: [status] * each for what, _, _, _, status in REFUSED_AT_THE_CAP}
    assert live == [True] * CAP


@pytest.mark.parametrize("tool_server", [(120, 3)], indirect=True)
def test_with_every_session_in_flight_a_new_one_is_refused(tool_server, monkeypatch, caplog):
    entered, release = [], threading.Event()
    recognise = m.process_image

    def held(*args, **kwargs):
        entered.append(1)
        release.wait(30)
        return recognise(*args, **kwargs)

    monkeypatch.setattr(m, "process_image", held)
    picture = base64.b64encode(SAMPLE.read_bytes()).decode()

    async def scenario(url):
        async with contextlib.AsyncExitStack() as stack:
            clients = await connected(stack, url, 3)
            calls = [
                asyncio.ensure_future(c.call_tool("detect_plate", {"image_base64": picture}))
                for c in clients
            ]
            deadline = time.monotonic() + 30
            while len(entered) < 3 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            async with httpx.AsyncClient(timeout=30) as http:
                refused = await http.post(url, json=MCP_INITIALIZE, headers=ACCEPT)
                live_then = live_sessions()
                release.set()
                answers = [await outcome(c, 30) for c in calls]
                kept = await alive(clients)
                # A session whose request has ended makes room again: the one
                # pinged first.
                opened = await http.post(url, json=MCP_INITIALIZE, headers=ACCEPT)
                after = await alive(clients)
            return refused, live_then, answers, kept, opened.status_code, after

    refused, live_then, answers, kept, opened, after = asyncio.run(scenario(tool_server))
    assert refused.status_code == 503
    assert refused.headers["retry-after"] == "1"
    assert refused.json() == {
        "jsonrpc": "2.0",
        "id": "server-error",
        "error": {
            "code": -32603,
            "message": "Too many tool sessions in use (limit 3): try again shortly",
        },
    }
    assert "mcp-session-id" not in refused.headers
    # Nothing was ended for it: every call's answer came, every session lives.
    assert live_then == 3
    assert all(not isinstance(a, str) and not a.isError for a in answers), answers
    assert kept == [True, True, True]
    assert (opened, after) == (200, [False, True, True])
    assert tracebacks(caplog) == []
