import asyncio

import httpx
import pytest
from fastapi import FastAPI
from fastapi.responses import JSONResponse, PlainTextResponse, Response, StreamingResponse

from kestrova_anpr import kestrova_anpr_server_app as m

PRETTY = '{\n  "b": 1,\n  "a": "é",\n  "list": [\n    1,\n    2\n  ]\n}'.encode()
COMPACT = '{"b":1,"a":"é","list":[1,2]}'.encode()


def make_app():
    app = FastAPI()

    @app.get("/obj")
    async def obj():
        return {"b": 1, "a": "é", "list": [1, 2]}

    @app.get("/charset")
    async def charset():
        return Response('{"x": [ ]}', media_type="application/json; charset=utf-8")

    @app.get("/empty/{kind}")
    async def empty(kind: str):
        return {} if kind == "obj" else []

    @app.get("/text")
    async def text():
        return PlainTextResponse('{"looks": "like json"}')

    @app.get("/broken")
    async def broken():
        return Response(
            b'{"not json', status_code=207, media_type="application/json", headers={"X-Keep": "1"}
        )

    @app.get("/cookies")
    async def cookies():
        r = JSONResponse({"ok": True}, status_code=201, headers={"X-Trace": "abc"})
        r.set_cookie("one", "1")
        r.set_cookie("two", "2")
        return r

    @app.get("/stream")
    async def stream():
        async def events():
            yield b'data: {"a":1}\n\n'
            yield b'data: {"b":2}\n\n'

        return StreamingResponse(events(), media_type="text/event-stream")

    @app.get("/missing")
    async def missing():
        return JSONResponse({"detail": "Not here"}, status_code=404)

    app.add_middleware(m.PrettyJSONMiddleware)
    return app


APP = make_app()


def get(path):
    async def main():
        transport = httpx.ASGITransport(app=APP)
        async with httpx.AsyncClient(transport=transport, base_url="http://t") as client:
            return await client.get(path)

    return asyncio.run(main())


@pytest.mark.parametrize(
    "path,body",
    [
        ("/obj", PRETTY),
        ("/obj?pretty=false", COMPACT),
        ("/obj?pretty=False", PRETTY),
        ("/obj?pretty=0", PRETTY),
        ("/obj?pretty", PRETTY),
        ("/charset", b'{\n  "x": []\n}'),
        ("/empty/obj", b"{}"),
        ("/empty/list", b"[]"),
        ("/text", b'{"looks": "like json"}'),
        ("/stream", b'data: {"a":1}\n\ndata: {"b":2}\n\n'),
        ("/missing", b'{\n  "detail": "Not here"\n}'),
    ],
)
def test_bodies(path, body):
    r = get(path)
    assert r.content == body
    if path != "/stream":  # streams stay streamed, without a length
        assert r.headers["content-length"] == str(len(body))


def test_rewritten_answer_keeps_status_and_every_other_header():
    r = get("/cookies")
    assert r.status_code == 201
    names = [k for k, _ in r.headers.raw]
    assert names[:2] == [b"content-length", b"content-type"]
    assert r.headers["content-type"] == "application/json"
    assert r.headers.get_list("set-cookie") == [
        "one=1; Path=/; SameSite=lax",
        "two=2; Path=/; SameSite=lax",
    ]
    assert r.headers["x-trace"] == "abc"
    assert names.count(b"content-type") == 1 and names.count(b"content-length") == 1


def test_charset_type_is_replaced_by_plain_json_type():
    assert get("/charset").headers["content-type"] == "application/json"


def test_invalid_json_passes_unchanged():
    r = get("/broken")
    assert (r.status_code, r.content, r.headers["x-keep"]) == (207, b'{"not json', "1")
    assert r.headers["content-type"] == "application/json"
    assert r.headers["content-length"] == "10"


def test_dispatch_takes_its_arguments_by_position_or_keyword():
    from starlette.requests import Request

    request = Request({"type": "http", "query_string": b"pretty=false", "headers": []})

    async def call_next(req):
        return ("inner", req)

    async def main(*args, **kwargs):
        return await m.PrettyJSONMiddleware.dispatch(*args, **kwargs)

    assert asyncio.run(main(request=request, call_next=call_next)) == ("inner", request)
    assert asyncio.run(main(request, call_next)) == ("inner", request)
    with pytest.raises(TypeError, match="call_next"):
        m.PrettyJSONMiddleware.dispatch(request)


@pytest.mark.parametrize(
    "media_type", ["text/event-stream", "image/jpeg", "application/problem+json"]
)
def test_other_answers_are_handed_on_without_reading_their_body(media_type):
    from starlette.requests import Request

    async def endless():
        raise AssertionError("the body of a non-JSON answer is never read")
        yield b""  # pragma: no cover

    inner = StreamingResponse(endless(), media_type=media_type)

    async def call_next(req):
        return inner

    async def main():
        request = Request({"type": "http", "query_string": b"", "headers": []})
        return await m.PrettyJSONMiddleware.dispatch(request, call_next)

    assert asyncio.run(main()) is inner
