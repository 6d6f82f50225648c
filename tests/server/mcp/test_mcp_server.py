import asyncio
import base64
import contextlib
import json
import logging
import socket
import threading
import time

import httpx
import pytest
import uvicorn
from kestrova_anpr.kestrova_anpr_server_db import ANPRDatabase
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client
from mcp.server.streamable_http_manager import StreamableHTTPSessionManager
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Mount, Route

import kestrova_anpr
from kestrova_anpr import kestrova_anpr_server_app as app_module
from kestrova_anpr import kestrova_anpr_server_mcp as mcp_module
from support.detection_app import FakeProcessing, jpeg, plate

REGION_HINT = "Region hint: euplus, na, korea, china, japan, univ"
CATALOGUE = [
    (
        "detect_plate",
        "Detect license plates in an image. Provide the image as a base64-encoded "
        "string. Returns plate text, confidence, and bounding box for each detection.",
        {
            "type": "object",
            "properties": {
                "image_base64": {
                    "type": "string",
                    "description": "Base64-encoded image data (JPEG or PNG)",
                },
                "region": {"type": "string", "description": REGION_HINT, "default": "univ"},
            },
            "required": ["image_base64"],
        },
    ),
    (
        "detect_plate_url",
        "Detect license plates from an image URL. The server will download the "
        "image and run detection.",
        {
            "type": "object",
            "properties": {
                "image_url": {"type": "string", "description": "URL of the image to process"},
                "region": {"type": "string", "description": REGION_HINT, "default": "univ"},
            },
            "required": ["image_url"],
        },
    ),
    (
        "list_regions",
        "List all supported regions and country aliases for ANPR recognition.",
        {"type": "object", "properties": {}},
    ),
    (
        "server_status",
        "Get the current ANPR server status including model info, uptime, and health.",
        {"type": "object", "properties": {}},
    ),
    (
        "get_history",
        "Get recent ANPR detection history.",
        {
            "type": "object",
            "properties": {
                "limit": {
                    "type": "integer",
                    "description": "Maximum number of results (default 20)",
                    "default": 20,
                }
            },
        },
    ),
]


def test_format_detection():
    summary = mcp_module._format_detection(
        {
            "results": [
                plate(conf=97.456, det=88.0, box=(10.04, 20, 110.25, 60)),
            ],
            "processing_sec": 0.123,
            "detector_sec": 2,
        }
    )
    assert list(summary) == [
        "plates",
        "count",
        "processing_time_ms",
        "detector_time_ms",
        "ocr_time_ms",
    ]
    assert summary["plates"] == [
        {
            "plate_text": "AB123",
            "confidence": 97.46,
            "detection_confidence": 88.0,
            "bbox": [10.0, 20, 110.2, 60],
        }
    ]
    assert (
        summary["count"],
        summary["processing_time_ms"],
        summary["detector_time_ms"],
        summary["ocr_time_ms"],
    ) == (1, 123.0, 2000, 0)
    with pytest.raises(KeyError):
        mcp_module._format_detection({"results": [{"ocr": "X"}]})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SlowProcessing(FakeProcessing):
    def __call__(self, image_bytes, client_ip="unknown", region=None, *args, **kw):
        if image_bytes == b"slow":
            time.sleep(1.5)
            image_bytes = jpeg()
        return super().__call__(image_bytes, client_ip, region, *args, **kw)


@pytest.fixture
def served(monkeypatch, tmp_path):
    """The tool server mounted at /mcp beside a health route, on a real
    uvicorn on a loopback port."""
    fake = SlowProcessing()
    monkeypatch.setattr(app_module, "process_image", fake)
    monkeypatch.setattr(app_module.state, "db", ANPRDatabase(tmp_path / "history.db"))
    monkeypatch.setattr(app_module.state, "config", {"models": {"detector_version": "v17"}})
    manager = StreamableHTTPSessionManager(app=mcp_module.create_mcp_server())

    @contextlib.asynccontextmanager
    async def lifespan(app):
        async with manager.run():
            yield

    async def health(request):
        return JSONResponse({"ok": True})

    app = Starlette(
        routes=[Route("/api/health", health), Mount("/mcp", app=manager.handle_request)],
        lifespan=lifespan,
    )
    port = free_port()
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.02)
    yield f"http://127.0.0.1:{port}", fake
    server.should_exit = True
    thread.join(10)


async def session_results(url, calls):
    async with streamablehttp_client(url + "/mcp/") as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            listed = await session.list_tools()
            results = []
            for name, args in calls:
                result = await session.call_tool(name, args)
                assert len(result.content) == 1 and result.content[0].type == "text"
                results.append(result)
            return listed, results


async def session_calls(url, calls):
    listed, results = await session_results(url, calls)
    return listed, [r.content[0].text for r in results]


def test_tools_over_streamable_http(served, caplog):
    url, fake = served
    caplog.set_level(logging.INFO, logger="kestrova_anpr.kestrova_anpr_server_mcp")
    image = base64.b64encode(jpeg()).decode()
    calls = [
        ("server_status", {}),
        ("list_regions", {}),
        ("detect_plate", {"image_base64": image[:40] + "\n" + image[40:], "region": "na"}),
        ("get_history", {"limit": 5}),
        ("get_history", {"limit": "5"}),
        ("no_such_tool", {}),
        ("detect_plate", {"image_base64": "abc"}),
        ("detect_plate", {}),
        ("detect_plate_url", {"image_url": "http://127.0.0.1:1/x.jpg"}),
    ]
    listed, answers = asyncio.run(session_calls(url, calls))
    assert [(t.name, t.description, t.inputSchema) for t in listed.tools] == CATALOGUE
    assert [list(t.inputSchema) for t in listed.tools][2] == ["type", "properties"]

    status = json.loads(answers[0])
    assert answers[0].startswith('{"status": "online", "sdk_version": ')
    assert list(status) == [
        "status",
        "sdk_version",
        "models_loaded",
        "uptime_seconds",
        "requests_served",
        "errors",
        "detector_version",
        "ocr_version",
        "region",
    ]
    assert (status["detector_version"], status["ocr_version"], status["models_loaded"]) == (
        "v17",
        "?",
        False,
    )
    assert json.loads(answers[1]) == {
        "major_regions": ["euplus", "na", "korea", "china", "japan", "univ"]
    }
    detected = json.loads(answers[2])
    assert detected["count"] == 1 and detected["plates"][0]["bbox"] == [10, 20, 110, 60]
    assert fake.calls[0]["client_ip"] == "mcp-agent" and fake.calls[0]["region"] == "na"
    history = json.loads(answers[3])
    assert len(history) == 1 and history[0]["plates"] == ["AB123"]
    assert json.loads(answers[4]) == {"error": "limit must be an integer"}
    assert json.loads(answers[5]) == {"error": "Unknown tool: no_such_tool"}
    assert list(json.loads(answers[6])) == ["error"]
    assert json.loads(answers[7]) == {"error": "Missing required argument: image_base64"}
    assert json.loads(answers[8]) == {
        "error": "400: URLs pointing to private/internal networks are not allowed"
    }
    messages = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert ("INFO", "MCP: Tool call: no_such_tool") in messages
    assert ("ERROR", "MCP tool error: Unknown tool: no_such_tool") in messages


def test_failed_calls_are_marked_as_failed(served):
    url, _ = served
    calls = [
        ("detect_plate", {"image_base64": "@@not base64@@"}, None),
        (
            "detect_plate_url",
            {"image_url": "http://127.0.0.1:1/x.jpg"},
            "400: URLs pointing to private/internal networks are not allowed",
        ),
        ("no_such_tool", {}, "Unknown tool: no_such_tool"),
        ("list_regions", {}, None),
    ]
    _, results = asyncio.run(session_results(url, [(n, a) for n, a, _ in calls]))
    assert [r.isError for r in results] == [True, True, True, False]
    for (_, _, error), result in zip(calls, results):
        answer = json.loads(result.content[0].text)
        if result.isError:
            assert list(answer) == ["error"] and error in (None, answer["error"])


def test_sessions_and_refused_calls_leave_one_line_each(served, caplog):
    url, _ = served
    caplog.set_level(logging.DEBUG)
    refused = [
        ("detect_plate_url", {"image_url": "http://127.0.0.1:1/x.jpg"}),
        ("detect_plate", {"image_base64": "@@not base64@@"}),
    ]

    async def sessions():
        versions = []
        for _ in range(3):  # as the README's example does, one session each
            async with streamablehttp_client(url + "/mcp/") as (read, write, _):
                async with ClientSession(read, write) as session:
                    versions.append((await session.initialize()).serverInfo.version)
                    for name, args in refused:
                        assert (await session.call_tool(name, args)).isError
        await asyncio.sleep(0.5)  # the server side of the last session winds down
        return versions

    versions = asyncio.run(sessions())
    assert [r.getMessage() for r in caplog.records if r.exc_info or r.exc_text] == []
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(errors) == 6 and all(e.startswith("MCP tool error: ") for e in errors), errors
    assert versions == [kestrova_anpr.__version__] * 3  # this server's, not the library's


def test_health_answers_while_a_detection_runs(served):
    url, fake = served

    async def scenario():
        async def slow_call():
            _, answers = await session_calls(
                url, [("detect_plate", {"image_base64": base64.b64encode(b"slow").decode()})]
            )
            return answers[0]

        task = asyncio.create_task(slow_call())
        await asyncio.sleep(0.6)
        timings = []
        async with httpx.AsyncClient() as client:
            for _ in range(3):
                started = time.monotonic()
                assert (await client.get(url + "/api/health")).json() == {"ok": True}
                timings.append(time.monotonic() - started)
        assert not task.done()  # the detection was still running meanwhile
        return timings, await task

    timings, answer = asyncio.run(scenario())
    assert max(timings) < 0.5
    assert json.loads(answer)["count"] == 1


def test_unavailable_library_builds_no_server(monkeypatch):
    monkeypatch.setattr(mcp_module, "MCP_AVAILABLE", False)
    assert mcp_module.create_mcp_server() is None


@pytest.mark.parametrize(
    "name,args,error",
    [
        ("detect_plate", {"image_base64": "abc", "region": 5}, "region must be a string"),
        ("detect_plate", {"image_base64": ["abc"]}, "image_base64 must be a string"),
        ("detect_plate", {"image_base64": None}, "image_base64 must be a string"),
        ("detect_plate_url", {"image_url": 5}, "image_url must be a string"),
        (
            "detect_plate_url",
            {"image_url": "http://127.0.0.1:1/a.jpg", "region": ["kr"]},
            "region must be a string",
        ),
    ],
)
def test_arguments_of_the_wrong_type_are_named(name, args, error):
    # refused before anything is decoded, fetched or recognised
    with pytest.raises(ValueError, match=f"^{error}$"):
        asyncio.run(mcp_module._dispatch_tool(name, args))


@pytest.mark.parametrize(
    "name,args",
    [
        ("detect_plate", {"image_base64": "abc", "region": "eurpoe"}),
        ("detect_plate_url", {"image_url": "http://127.0.0.1:1/a.jpg", "region": "eurpoe"}),
    ],
)
def test_unknown_regions_are_refused_before_anything(monkeypatch, name, args):
    monkeypatch.setattr(app_module, "process_image", None)  # never reached
    with pytest.raises(app_module.HTTPException) as refused:
        asyncio.run(mcp_module._dispatch_tool(name, args))
    assert (refused.value.status_code, refused.value.detail) == (
        400,
        "Unknown region 'eurpoe': the region names are listed at GET /api/regions",
    )


def test_unknown_tool_name_that_json_alone_can_carry():
    # a lone surrogate reaches the error text as it came
    with pytest.raises(ValueError) as e:
        asyncio.run(mcp_module._dispatch_tool("x\ud800", {}))
    assert str(e.value) == "Unknown tool: x\ud800"
