"""The README's examples, run as a reader runs them: every ```python and
```console block, in the README's order, in the clone's folder, against the
installed package, in a temporary home holding the demo models, with a server
of its own on a free loopback port (written as 127.0.0.1:8000 in the README).
What they print must be what the README shows.

Expected output: in a console block, the lines after a `$ ` command line
(a command shown without output only has to succeed); in a Python block, the
comment at the end of a line that prints. `...` stands for
any text within a line; a line of `...` alone for any number of lines.
Commands that stop the server run after all the other blocks."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import browser, demo_store

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
SHOWN_ADDRESS = "127.0.0.1:8000"
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.MULTILINE | re.DOTALL)
PRINTED = re.compile(r"print\(.*\)\s+# (.*)$")
STOPS = "kt-anpr server stop"


def blocks(text):
    """(language, body) of every fenced block."""
    return [(m.group(1), m.group(2)) for m in BLOCK.finditer(text)]


def console_steps(body):
    """(command, expected output lines) of a console block."""
    steps = []
    for line in body.splitlines():
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps and steps[-1][0].endswith("\\"):
            steps[-1][0] = steps[-1][0][:-1] + line
        elif steps:
            steps[-1][1].append(line)
    return [(command, expected) for command, expected in steps]


def python_expected(body):
    return [m.group(1) for m in map(PRINTED.search, body.splitlines()) if m]


def shows(expected, actual):
    """Whether `actual` is what the `expected` lines show, `...` as above."""
    pattern = ""
    for line in expected:
        if line.strip() == "...":
            pattern += r"(?:[^\n]*\n)*?"
        else:
            pattern += r"[^\n]*".join(map(re.escape, line.rstrip().split("..."))) + "\n"
    lines = [line.rstrip() for line in actual.splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    return re.fullmatch(pattern, "".join(line + "\n" for line in lines)) is not None


@pytest.mark.parametrize(
    "expected, actual, match",
    [
        (["AUSRB86 91 [319, 10, 497, 58]"], "AUSRB86 91 [319, 10, 497, 58]\n", True),
        (["AUSRB86 91 [319, 10, 497, 58]"], "AUSRB86 99 [308, 11, 507, 58]\n", False),
        (['  "timestamp": "...",'], '  "timestamp": "2026-12-14T07:57:49.815876",\n', True),
        (["Starting server (PID: ...)..."], "Starting server (PID: 12)...\n", True),
        (["a", "...", "z"], "a\nb\nc\nz\n", True),
        (["a"], "a\nb\n", False),  # output beyond what is shown
        (["a", "", "b"], "a\n\nb\n\n", True),  # trailing blanks and line ends
    ],
)
def test_shown_output_matching(expected, actual, match):
    assert shows(expected, actual) is match


def readme_env(home, port):
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("ANPR_")
        and k.lower() not in ("http_proxy", "https_proxy", "all_proxy")
        and k not in ("KESTROVA_ANPR_API_TOKEN", "KESTROVA_ANPR_STARTED_BY")
    }
    env.update(
        KESTROVA_ANPR_HOME=str(home),
        ANPR_PORT=str(port),
        NO_PROXY="127.0.0.1,localhost",
        PATH=os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")]),
    )
    return env


def end_server(pids):
    """Ends the README's background server if it still runs, by its process id."""
    for pid in pids:
        try:
            if b"kestrova_anpr.server" not in Path(f"/proc/{pid}/cmdline").read_bytes():
                continue
            os.kill(pid, signal.SIGTERM)
        except OSError:
            continue
        deadline = time.time() + 10
        while time.time() < deadline and Path(f"/proc/{pid}").exists():
            time.sleep(0.1)
        if Path(f"/proc/{pid}").exists():
            os.kill(pid, signal.SIGKILL)


def test_readme_examples_print_what_the_readme_shows(tmp_path):
    if not shutil.which("curl"):
        pytest.skip("curl is not installed")
    home = tmp_path / "home"
    demo_store.lay_demo_store(home)
    port = browser.free_port()
    env = readme_env(home, port)
    ours = f"127.0.0.1:{port}"

    def run(argv, shell=False):
        done = subprocess.run(
            argv,
            shell=shell,
            cwd=ROOT,
            env=env,
            capture_output=True,
            text=True,
            timeout=180,
            executable="/bin/bash" if shell else None,
        )
        return done.returncode, done.stdout.replace(ours, SHOWN_ADDRESS), done.stderr

    steps, held = [], []  # (what, how to run it, expected lines)
    for n, (language, body) in enumerate(blocks(README.read_text(encoding="utf-8"))):
        if language == "python":
            script = tmp_path / f"block{n}.py"
            script.write_text(body.replace(SHOWN_ADDRESS, ours), encoding="utf-8")
            steps.append(
                (f"Python block {n}", [sys.executable, str(script)], python_expected(body))
            )
        elif language == "console":
            for command, expected in console_steps(body):
                step = (command, command.replace(SHOWN_ADDRESS, ours), expected)
                (held if command.startswith(STOPS) else steps).append(step)
    assert sum(1 for what, _, exp in steps if exp and what.startswith("Python")) >= 3
    assert sum(1 for what, _, exp in steps if exp and not what.startswith("Python")) >= 3
    assert held, "the README shows no way to stop the server"

    failures, pids = [], []
    try:
        for what, how, expected in steps + held:
            code, out, err = run(how, shell=isinstance(how, str))
            pids += [int(p) for p in re.findall(r"\(PID: (\d+)\)", out)]
            if code != 0 or (expected and not shows(expected, out)):
                failures.append(
                    f"{what}\n  exit status {code}\n  the README shows:\n"
                    f"{chr(10).join(expected)}\n  it printed:\n{out}{err[-2000:]}"
                )
    finally:
        pid_file = home / "server" / "server.pid"
        if pid_file.exists() and pid_file.read_text().strip().isdigit():
            pids.append(int(pid_file.read_text().strip()))
        end_server(pids)
    assert not failures, "\n\n".join(failures)
