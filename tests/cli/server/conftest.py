import json

import pytest
from support.loopback import LoopbackServer


class StandIn:
    """A loopback server answering JSON by path (query included); a path it
    does not know gets 404. `routes[path] = (status, value)` or a value."""

    def __init__(self, server):
        self.server = server
        self.routes = {}
        self.base = server.base
        self.port = server.port

    def handle(self, request):
        answer = self.routes.get(request.path)
        if answer is None:
            return 404, b'{"detail": "Not Found"}'
        status, value = answer if isinstance(answer, tuple) else (200, answer)
        return status, value if isinstance(value, bytes) else json.dumps(value).encode()

    @property
    def requests(self):
        return self.server.requests


@pytest.fixture
def stand_in():
    box = {}
    with LoopbackServer(lambda request: box["s"].handle(request)) as server:
        box["s"] = s = StandIn(server)
        yield s
