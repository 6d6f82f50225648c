"""_query_mmc_usage against a fake usage service on loopback."""

import json
import socket
import time
import urllib.parse

import pytest

from kestrova_anpr import kestrova_anpr_server_app as m
from support.loopback import LoopbackServer

SIGNATURE = "sig/+ secret"


class FakeService:
    """Answers every request with `status` and `body`."""

    def __init__(self):
        self.status, self.body = 200, b"{}"

    def __call__(self, request):
        return self.status, self.body

    @property
    def paths(self):
        return [r.path for r in self.server.requests]


@pytest.fixture
def service(server_state):
    svc = FakeService()
    with LoopbackServer(svc) as server:
        svc.server = server
        server_state.mmc_usage_url = server.base + "/v1/mmc/usage"
        server_state.mmc_user_id, server_state.mmc_signature = "user 1+2", SIGNATURE
        yield svc


@pytest.mark.parametrize("field", ["mmc_usage_url", "mmc_user_id", "mmc_signature"])
def test_nothing_is_sent_without_an_address_or_credentials(server_state, service, field, logged):
    setattr(server_state, field, "")
    assert m._query_mmc_usage() == {}
    assert service.paths == [] and logged() == []


def test_counts_are_stored_and_answered(server_state, service):
    service.body = json.dumps({"mmc_calls_today": 12, "mmc_daily_limit": 100}).encode()
    answer = m._query_mmc_usage()
    assert list(answer.items()) == [
        ("mmc_daily_limit", 100),
        ("mmc_calls_today", 12),
        ("mmc_remaining", 0),
    ]
    assert (server_state.mmc_calls_today, server_state.mmc_daily_limit) == (12, 100)
    path, _, query = service.paths[0].partition("?")
    assert path == "/v1/mmc/usage"
    assert query == "user_id=user+1%2B2&signature=sig%2F%2B+secret"
    assert urllib.parse.parse_qsl(query) == [("user_id", "user 1+2"), ("signature", SIGNATURE)]


def test_empty_answer_gives_zeros(server_state, service):
    server_state.mmc_calls_today = 5
    assert m._query_mmc_usage() == {"mmc_daily_limit": 0, "mmc_calls_today": 0, "mmc_remaining": 0}
    assert server_state.mmc_calls_today == 0


@pytest.mark.parametrize(
    "status,level,text",
    [
        (
            500,
            "warning",
            "MMC usage query failed: HTTP 500 -- MMC inference will still be attempted per-request",
        ),
        (
            404,
            "warning",
            "MMC usage query failed: HTTP 404 -- MMC inference will still be attempted per-request",
        ),
        (
            403,
            "error",
            "MMC usage query refused (HTTP 403): the service refused the account's credentials",
        ),
        (
            401,
            "error",
            "MMC usage query refused (HTTP 401): the service failed to authenticate the "
            "account's credentials",
        ),
    ],
)
def test_http_failures(server_state, service, status, level, text, logged):
    service.status, service.body = status, b'{"mmc_calls_today": 1}'
    server_state.mmc_calls_today, server_state.mmc_daily_limit = 3, 9
    assert m._query_mmc_usage() == {}
    assert logged() == [(text, level)]
    assert (server_state.mmc_calls_today, server_state.mmc_daily_limit) == (3, 9)


@pytest.mark.parametrize(
    "body,error",
    [
        (b"not json", "Expecting value: line 1 column 1 (char 0)"),
        (b"[1, 2]", "the answer is not a JSON object"),
        (
            b'{"a": "\xff"}',
            "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte",
        ),
    ],
)
def test_unreadable_answers(server_state, service, body, error, logged):
    service.body = body
    assert m._query_mmc_usage() == {}
    assert logged() == [
        (
            f"MMC usage query failed: {error} -- MMC inference will still be attempted per-request",
            "warning",
        )
    ]


def test_silent_service_times_out_after_3_seconds(server_state, logged):
    with socket.socket() as listener:  # accepts connections, never answers
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        server_state.mmc_usage_url = f"http://127.0.0.1:{port}/v1/mmc/usage"
        server_state.mmc_user_id, server_state.mmc_signature = "u", SIGNATURE
        began = time.monotonic()
        assert m._query_mmc_usage() == {}
        waited = time.monotonic() - began
    assert 2.9 <= waited < 6
    ((message, level),) = logged()
    assert level == "warning" and message.startswith("MMC usage query failed: ")
    assert SIGNATURE not in message and message.endswith(
        " -- MMC inference will still be attempted per-request"
    )


def test_failure_line_never_holds_the_signature(server_state, logged, monkeypatch):
    def echo_address(address, timeout):
        raise OSError(f"cannot reach {address}")

    monkeypatch.setattr("urllib.request.urlopen", echo_address)
    server_state.mmc_usage_url = "http://127.0.0.1:9/v1/mmc/usage"
    server_state.mmc_user_id, server_state.mmc_signature = "u", SIGNATURE
    assert m._query_mmc_usage() == {}
    ((message, _),) = logged()
    assert SIGNATURE not in message and urllib.parse.quote_plus(SIGNATURE) not in message
    assert message.startswith(
        "MMC usage query failed: cannot reach http://127.0.0.1:9/v1/mmc/usage?"
    )
