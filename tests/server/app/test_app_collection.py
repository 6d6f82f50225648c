"""An application, its start-up hook and its live-event streams refer to each
other; dropped, the cycle collector frees all of them."""

import asyncio
import gc
import weakref

from fastapi import FastAPI

from kestrova_anpr import kestrova_anpr_server_app as m
from support.server_app import config


class Client:
    """The stream's request: it belongs to the application and waits for a
    disconnection that never comes."""

    def __init__(self, app, never):
        self.app, self.never = app, never

    async def is_disconnected(self):
        return await self.never


async def _open_application():
    """An application through its start-up hook, with one event stream that
    has said hello and now waits for the client."""
    app = m.create_app(config())
    hook = app.router.lifespan_context(app)
    await hook.__aenter__()
    events = next(r.endpoint for r in app.routes if getattr(r, "path", None) == "/api/events")
    client = Client(app, asyncio.get_running_loop().create_future())
    response = await events(client)
    stream = response.body_iterator
    assert await stream.__anext__() == "event: connected\ndata: {}\n\n"
    waiting = stream.__anext__()
    assert waiting.send(None) is client.never  # waits on the client, through the bridge
    app.state.kept = (hook, response, waiting)
    return weakref.ref(app), weakref.ref(client)


def test_dropped_application_with_hook_and_open_stream_is_freed(fresh_server):
    def round_trip():
        loop = asyncio.new_event_loop()
        try:
            refs = loop.run_until_complete(_open_application())
        finally:
            loop.close()
        assert len(m._sse_subscribers) == 1
        gc.collect()
        return refs

    def alive():
        """Applications, stream clients and bridge objects still in memory
        (route handlers aside: FastAPI keeps the last few thousand it has
        looked at in a cache of its own)."""
        return sum(
            isinstance(o, (FastAPI, Client))
            or (type(o).__module__ == "kestrova_anpr._aio" and type(o).__name__ != "Endpoint")
            for o in gc.get_objects()
        )

    round_trip()  # warm-up: imports, caches
    before = alive()
    for _ in range(10):
        app, client = round_trip()
        assert app() is None and client() is None
        assert m._sse_subscribers == []  # the collected stream left the subscribers
    assert alive() == before
