import asyncio
import inspect
import sys
import threading

import httpx
import pytest
from fastapi import FastAPI, File, Form, Query, Request, UploadFile
from pydantic import BaseModel

from kestrova_anpr import _kanpr_testing as aio

EMPTY = inspect.Parameter.empty


def run(coro):
    return asyncio.run(coro)


async def later(value, error=None):
    await asyncio.sleep(0)
    if error is not None:
        raise error
    return value


def fail(exc):
    def step(_value):
        raise exc

    return step


@pytest.mark.parametrize(
    "build,expected",
    [
        (lambda: aio.ready(5), 5),
        # tuples and exception instances are results, not StopIteration arguments
        (lambda: aio.ready((1, 2)), (1, 2)),
        (lambda: aio.then(later(2), lambda v: v * 10), 20),
        (
            lambda: aio.then(aio.then(later(2), lambda v: later(v + 1)), lambda v: (v, "done")),
            (3, "done"),
        ),
        (
            lambda: aio.on_error(
                later(0, KeyError("k")), KeyError, lambda e: ("caught", e.args[0])
            ),
            ("caught", "k"),
        ),
        (
            lambda: aio.on_error(
                aio.then(later(1), fail(ValueError("v"))), ValueError, lambda e: later("async")
            ),
            "async",
        ),
        (
            lambda: aio.then(aio.on_error(later(1), KeyError, lambda e: "unused"), lambda v: v + 1),
            2,
        ),
        (
            lambda: aio.gather([later(1), aio.ready(2), aio.then(later(3), lambda v: -v)]),
            [1, 2, -3],
        ),
    ],
)
def test_chain_results(build, expected):
    assert run(_await(build())) == expected


async def _await(aw):
    return await aw


@pytest.mark.parametrize(
    "build,exc",
    [
        (lambda: aio.then(later(1), fail(ValueError("bad"))), ValueError),
        (lambda: aio.then(later(0, KeyError("k")), lambda v: "never"), KeyError),
        # a handler for another class leaves the error alone
        (lambda: aio.on_error(later(0, KeyError("k")), ValueError, lambda e: "no"), KeyError),
        # a failing handler replaces the error
        (lambda: aio.on_error(later(0, KeyError("k")), KeyError, fail(TypeError("t"))), TypeError),
        # a StopIteration escaping a step is no return value (as in a coroutine)
        (lambda: aio.then(later(1), fail(StopIteration(5))), RuntimeError),
        (lambda: aio.then(aio.ready(1), lambda v: 3), None),
        (lambda: aio.then(aio.ready(1), lambda v: object()), None),
    ],
)
def test_chain_errors_and_cleanup(build, exc):
    seen = []
    chain = aio.finally_(build(), lambda: seen.append("cleanup"))
    if exc is None:
        run(_await(chain))
    else:
        with pytest.raises(exc):
            run(_await(chain))
    assert seen == ["cleanup"]


def test_coroutine_protocol_edges():
    chain = aio.then(aio.ready(1), lambda v: v + 1)
    with pytest.raises(TypeError, match="just-started"):
        chain.send(1)
    done = aio.ready("x")
    with pytest.raises(StopIteration) as stop:
        done.send(None)
    assert stop.value.value == "x"
    with pytest.raises(RuntimeError, match="cannot reuse"):
        done.send(None)
    for target in (aio.then(aio.ready(1), lambda v: v), aio.then(later(1), lambda v: v)):
        for bad in (1, int):
            with pytest.raises(TypeError, match="deriving from BaseException"):
                target.throw(bad)
    target.close()


def test_cancellation_reaches_the_inner_awaitable_and_runs_cleanup():
    events = []

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            events.append("inner cancelled")
            raise

    async def main():
        chain = aio.finally_(
            aio.then(slow(), lambda v: events.append("next step")), lambda: events.append("cleanup")
        )
        task = asyncio.ensure_future(chain)
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        events.append("task cancelled")

    run(main())
    assert events == ["inner cancelled", "cleanup", "task cancelled"]


@pytest.mark.parametrize("how", ["close", "drop"])
def test_close_mid_await_closes_the_inner_coroutine_and_runs_cleanup(how):
    events = []

    class Pause:
        def __await__(self):
            yield "paused"

    async def inner():
        try:
            await Pause()
        finally:
            events.append("inner closed")

    chain = aio.finally_(inner(), lambda: events.append("cleanup"))
    assert chain.send(None) == "paused"
    if how == "close":
        chain.close()
        chain.close()  # closing twice is harmless
    else:
        del chain  # a chain dropped half-way cleans up like a collected coroutine
    assert events == ["inner closed", "cleanup"]


def test_async_iteration():
    async def main():
        plain = await aio.collect(aio.countdown(3, 0.001))
        awaited = []
        with_steps = await aio.collect(aio.countdown(2), lambda item: later(awaited.append(item)))
        empty = await aio.collect(aio.countdown(0))
        return plain, with_steps, awaited, empty

    assert run(main()) == ([2, 1, 0], [1, 0], [1, 0], [])


def test_async_iteration_stops_on_a_failing_step():
    async def gen():
        for i in range(5):
            yield i

    seen = []

    def step(item):
        seen.append(item)
        if item == 2:
            raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        run(_await(aio.collect(gen(), step)))
    assert seen == [0, 1, 2]


@pytest.mark.parametrize(
    "body_error,exit_result,outcome",
    [
        (None, None, "ok"),
        (KeyError("k"), None, KeyError),
        (KeyError("k"), True, "suppressed"),
    ],
)
def test_async_context(body_error, exit_result, outcome):
    calls = []

    def exit_(et, ev, tb):
        calls.append(("exit", et, ev))
        return later(exit_result)

    async def main():
        async with aio.context(lambda: later("resource"), exit_) as res:
            calls.append(("enter", res))
            if body_error:
                raise body_error
        return "ok" if not body_error else "suppressed"

    if isinstance(outcome, type):
        with pytest.raises(outcome):
            run(main())
    else:
        assert run(main()) == outcome
    assert calls[0] == ("enter", "resource")
    assert calls[1][1] is (type(body_error) if body_error else None)


class Plate(BaseModel):
    image: str
    region: str | None = None


def _endpoint_app():
    loop_thread = {}

    def upload(image, region, request, store, source):
        async def body():
            data = await image.read()
            return {
                "size": len(data),
                "region": region,
                "store": store,
                "source": source,
                "path": request.url.path,
                "thread": threading.get_ident(),
            }

        return body()

    upload_ep = aio.endpoint(
        "anpr_upload",
        [
            ("image", UploadFile, File(...)),
            ("region", str | None, Form(None)),
            ("request", Request, EMPTY),
            ("store", bool, Query(True)),
            ("source", str | None, Query(None)),
        ],
        upload,
        True,
        "Upload an image.",
    )

    body_ep = aio.endpoint(
        "anpr_body",
        [("data", Plate, EMPTY), ("store", bool, Query(True))],
        lambda data, store: {"image": data.image, "region": data.region, "store": store},
    )

    sync_ep = aio.endpoint("sync_thread", [], lambda: {"thread": threading.get_ident()}, False)

    app = FastAPI()
    app.post("/upload")(upload_ep)
    app.post("/body")(body_ep)
    app.get("/sync")(sync_ep)
    return app, loop_thread


def test_endpoint_is_introspected_like_a_function():
    ep = aio.endpoint(
        "handler", [("a", int, EMPTY), ("b", str, "x")], lambda a, b="x": a, True, "Doc."
    )
    assert str(inspect.signature(ep)) == "(a: int, b: str = 'x')"
    assert (ep.__name__, ep.__qualname__, ep.__doc__) == ("handler", "handler", "Doc.")
    assert inspect.isroutine(ep)
    assert asyncio.iscoroutinefunction(ep)
    if hasattr(inspect, "markcoroutinefunction"):  # 3.12 on
        assert inspect.iscoroutinefunction(ep)
    sync = aio.endpoint("plain", [], lambda: 1, False)
    assert not inspect.iscoroutinefunction(sync) and not asyncio.iscoroutinefunction(sync)
    assert sync() == 1

    class Holder:
        method = ep

    assert Holder().method is ep  # never bound to an instance


def test_endpoint_parameters_through_fastapi():
    app, _ = _endpoint_app()

    async def main():
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://t") as client:
            loop_thread = threading.get_ident()
            up = await client.post(
                "/upload?store=false&source=cam1",
                files={"image": ("a.jpg", b"12345", "image/jpeg")},
                data={"region": "eup"},
            )
            missing_file = await client.post("/upload", data={"region": "eup"})
            body = await client.post("/body", json={"image": "aGk="})
            missing_field = await client.post("/body", json={"region": "eup"})
            sync = await client.get("/sync")
            schema = await client.get("/openapi.json")
            return loop_thread, up, missing_file, body, missing_field, sync, schema

    loop_thread, up, missing_file, body, missing_field, sync, schema = run(main())
    assert up.status_code == 200
    assert {k: v for k, v in up.json().items() if k != "thread"} == {
        "size": 5,
        "region": "eup",
        "store": False,
        "source": "cam1",
        "path": "/upload",
    }
    # async endpoints run on the event loop's thread, sync ones elsewhere
    assert up.json()["thread"] == loop_thread
    assert sync.json()["thread"] != loop_thread
    assert missing_file.status_code == 422
    assert missing_file.json()["detail"][0]["loc"] == ["body", "image"]
    assert body.json() == {"image": "aGk=", "region": None, "store": True}
    assert missing_field.status_code == 422
    assert missing_field.json()["detail"][0]["loc"] == ["body", "image"]

    spec = schema.json()
    upload_op = spec["paths"]["/upload"]["post"]
    assert upload_op["operationId"].startswith("anpr_upload")
    assert upload_op["description"] == "Upload an image."
    assert [(p["name"], p["in"]) for p in upload_op["parameters"]] == [
        ("store", "query"),
        ("source", "query"),
    ]
    assert "multipart/form-data" in upload_op["requestBody"]["content"]
    form_ref = upload_op["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"].split(
        "/"
    )[-1]
    form = spec["components"]["schemas"][form_ref]
    assert set(form["properties"]) == {"image", "region"} and form["required"] == ["image"]
    body_op = spec["paths"]["/body"]["post"]
    assert body_op["requestBody"]["content"]["application/json"]["schema"]["$ref"].endswith(
        "/Plate"
    )
    assert spec["components"]["schemas"]["Plate"]["required"] == ["image"]


def test_asgi_callables():
    inner = FastAPI()
    inner.get("/x")(aio.endpoint("x", [], lambda: {"ok": True}, False))

    async def main():
        results = []
        for app in (aio.passthrough(inner), aio.answer(418, b"teapot")):
            async with httpx.AsyncClient(
                transport=httpx.ASGITransport(app=app), base_url="http://t"
            ) as c:
                r = await c.get("/x")
                results.append((r.status_code, r.headers["content-type"], r.content))
        return results

    assert run(main()) == [
        (200, "application/json", b'{"ok":true}'),
        (418, "text/plain", b"teapot"),
    ]


@pytest.mark.parametrize(
    "wrap",
    [
        lambda aw: aw,  # a plain coroutine, for comparison
        lambda aw: aio.then(aw, lambda v: v),
        lambda aw: aio.finally_(aio.then(aw, lambda v: v), lambda: None),
    ],
)
def test_abandoned_pending_chain_is_collected(wrap, monkeypatch):
    # A task whose future will never be set forms a reference cycle
    # (task -> chain -> future -> task); the cycle collector must free it and
    # the chain must close what it waits on, as for a plain coroutine.
    import gc
    import warnings
    import weakref

    class Marker:
        pass

    closed, unraisable = [], []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    async def inner(fut, marker):
        try:
            return await fut
        finally:
            closed.append(True)

    def abandon():
        loop = asyncio.new_event_loop()
        marker = Marker()
        loop.create_task(wrap(inner(loop.create_future(), marker)))
        loop.run_until_complete(asyncio.sleep(0.01))
        loop.close()
        return weakref.ref(marker)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = abandon()
        gc.collect()
    assert ref() is None
    assert closed == [True] and not unraisable


def test_bridge_objects_are_asgi3_applications():
    app = aio.passthrough(FastAPI())
    assert inspect.iscoroutinefunction(app.__call__) or asyncio.iscoroutinefunction(app.__call__)
    from starlette._utils import is_async_callable

    assert is_async_callable(app)


def _application_cycle(loop):
    """An application whose lifespan, endpoint, open event stream and ASGI
    wrapper all refer back to it, as a server's do."""
    import weakref

    app = FastAPI()
    # The lifespan's callbacks, a handler and the stream all reach the app.
    lifespan = aio.context(lambda: later(app), lambda et, ev, tb: later(app.state))
    app.router.lifespan_context = lambda _app: lifespan
    # (FastAPI caches what it learns of a routed function for good, so this
    # one is not routed.)
    app.state.handler = aio.endpoint("handler", [], lambda: app.title)
    pending = loop.create_future()
    pending.app = app
    stream = aio.stream(lambda: pending)
    step = stream.__anext__()
    assert step.send(None) is pending  # the stream waits on a future nobody sets
    app.state.stream, app.state.step = stream, step
    app.state.outer = aio.passthrough(app)
    app.state.chain = aio.then(aio.ready(None), lambda v: app)
    return weakref.ref(app), weakref.ref(pending)


def test_application_with_lifespan_and_open_stream_is_collected():
    import gc

    loop = asyncio.new_event_loop()
    try:

        def round_trip():
            refs = _application_cycle(loop)
            gc.collect()
            return refs

        for _ in range(5):  # warm up caches and interned objects
            round_trip()
        before = len(gc.get_objects())
        for _ in range(40):
            app, future = round_trip()
            assert app() is None and future() is None
        # Nothing piles up from one application to the next.
        assert len(gc.get_objects()) - before < 40
    finally:
        loop.close()
