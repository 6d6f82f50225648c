"""Listening-port discovery, on canned tool outputs."""

import pytest

from kestrova_anpr import kestrova_anpr_server_daemon as daemon
from support.daemon_env import as_system

SS = """State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process
LISTEN 0      2048       127.0.0.1:8000       0.0.0.0:*    users:(("python3",pid=4242,fd=6))
LISTEN 0      2048           [::1]:8000          [::]:*    users:(("python3",pid=4343,fd=7))
LISTEN 0      128          0.0.0.0:2024       0.0.0.0:*
LISTEN 0      128    (weird:1)  *:9001             *:*    users:(("other",pid=5151,fd=3))
LISTEN 0      128          0.0.0.0:0          0.0.0.0:*    users:(("x",pid=6,fd=3))
LISTEN 0      128          0.0.0.0:abc        0.0.0.0:*    users:(("x",pid=7,fd=3))
"""
SS_PAIRS = [(8000, 4242), (9001, 5151)]

NETSTAT = """Active Internet connections (only servers)
Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name
tcp        0      0 0.0.0.0:8000            0.0.0.0:*               LISTEN      4242/python3
tcp        0      0 127.0.0.1:8001          0.0.0.0:*               LISTEN      -
tcp6       0      0 :::8002                 :::*                    LISTEN      4343/python3
"""
NETSTAT_PAIRS = [(8000, 4242), (8002, 4343)]

LSOF = """COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME
python3  4242 root    6u  IPv4  12345      0t0  TCP 127.0.0.1:8000 (LISTEN)
python3  4242 root    7u  IPv6  12346      0t0  TCP [::1]:8000 (LISTEN)
nginx    abc  root    6u  IPv4  12345      0t0  TCP *:80 (LISTEN)
short 1 2 3 4 5 6 7
python3  5151 root    6u  IPv4  12345      0t0  TCP *:9001 (LISTEN)
python3  6161 root    6u  IPv4  12345      0t0  TCP *:0 (LISTEN)
"""
LSOF_PAIRS = [(8000, 4242), (8000, 4242), (9001, 5151)]

WIN_NETSTAT = """
Active Connections

  Proto  Local Address          Foreign Address        State           PID
  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1000
  TCP    127.0.0.1:8000         0.0.0.0:0              LISTENING       4242
  TCP    127.0.0.1:8001         0.0.0.0:0              LISTENING       notanumber
  TCP    [::]:8000              [::]:0                 LISTENING       4242
  TCP    127.0.0.1:8002         0.0.0.0:0              LISTENING       8002
  TCP    127.0.0.1:50000        127.0.0.1:8000         ESTABLISHED     77
  UDP    0.0.0.0:5353           *:*                                    88
"""


@pytest.mark.parametrize(
    "line, pid",
    [
        (
            'LISTEN 0 128 127.0.0.1:8000 0.0.0.0:* users:(("a",pid=4242,fd=3),("b",pid=5151,fd=4))',
            4242,
        ),
        ("tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN 4242/python3", 4242),
        ("tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN 4242", 4242),
        ("tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN -", None),
        ("LISTEN 0 128 127.0.0.1:8000 0.0.0.0:*", None),
        ("LISTEN pid= users pid=77", 77),
        ("", None),
        ("   ", None),
        # Process ids are ASCII digits only: no other script's digits, no sign.
        ("LISTEN 0 128 127.0.0.1:8000 0.0.0.0:* \u0664\u0662/python", None),
        ("LISTEN 0 128 127.0.0.1:8000 0.0.0.0:* +42/python", None),
    ],
)
def test_extract_pid_from_socket_lines(line, pid):
    assert daemon._extract_pid_from_ss_line(line) == pid


@pytest.mark.parametrize(
    "tools, pairs, ran",
    [
        ({"ss": (SS, 0), "netstat": (NETSTAT, 0)}, SS_PAIRS, ["ss"]),
        ({"ss": ("", 1), "netstat": (NETSTAT, 0)}, NETSTAT_PAIRS, ["ss", "netstat"]),
        (
            {"ss": (" \n", 0), "netstat": ("", 0), "lsof": (LSOF, 0)},
            [(8000, 4242), (9001, 5151)],
            ["ss", "netstat", "lsof"],
        ),
        ({"ss": (SS.splitlines()[0] + "\n", 0), "netstat": (NETSTAT, 0)}, [], ["ss"]),
        ({"ss": ("", 1), "netstat": ("", 1), "lsof": ("", 1)}, [], ["ss", "netstat", "lsof"]),
        # A tool that cannot be started ends the collection: no fall-back.
        ({"netstat": (NETSTAT, 0), "lsof": (LSOF, 0)}, [], []),
    ],
    ids=["ss", "netstat-after-ss-fails", "lsof-last", "no-listener", "nothing", "ss-missing"],
)
def test_listening_ports_on_linux(fake_tools, monkeypatch, tools, pairs, ran):
    as_system(monkeypatch, daemon, "Linux")
    for name, (out, code) in tools.items():
        fake_tools.add(name, out, code)
    assert daemon._list_listening_ports() == pairs
    assert fake_tools.names() == ran


def test_tool_argument_lists(fake_tools, monkeypatch):
    as_system(monkeypatch, daemon, "Linux")
    fake_tools.add("ss", "", 1)
    fake_tools.add("netstat", "", 1)
    fake_tools.add("lsof", LSOF)
    daemon._list_listening_ports()
    assert [c[1:] for c in fake_tools.calls] == [
        ["-tlnp"],
        ["-tlnp"],
        ["-nP", "-iTCP", "-sTCP:LISTEN"],
    ]


def test_lsof_keeps_every_socket_and_macos_lists_each_port_once(fake_tools, monkeypatch):
    fake_tools.add("lsof", LSOF)
    assert daemon._lsof_listeners() == LSOF_PAIRS
    as_system(monkeypatch, daemon, "Darwin")
    assert daemon._list_listening_ports() == [(8000, 4242), (9001, 5151)]
    fake_tools.add("lsof", LSOF, 1)
    assert daemon._lsof_listeners() == []


def test_port_and_pid_lookups(fake_tools, monkeypatch):
    as_system(monkeypatch, daemon, "Linux")
    fake_tools.add("ss", SS)
    assert daemon._find_pid_on_port(9001) == 5151
    assert daemon._find_pid_on_port(7) is None
    assert daemon._port_for_pid(4242) == 8000
    assert daemon._port_for_pid(4343) is None  # its port was listed first under 4242


def test_windows_socket_table(fake_tools, monkeypatch):
    as_system(monkeypatch, daemon, "Windows")
    fake_tools.add("netstat", WIN_NETSTAT)
    assert daemon._list_listening_ports() == [(135, 1000), (8000, 4242), (8002, 8002)]
    assert fake_tools.calls[0][1:] == ["-ano"]
    assert [daemon._find_pid_on_port(p) for p in (8000, 135, 8001, 5353, 50000)] == [
        4242,
        1000,
        None,
        None,
        None,
    ]
