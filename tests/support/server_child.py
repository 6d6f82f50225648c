"""The server entry in a child process, with the request-read deadline set
by the caller, so a test need not wait the shipped 30 seconds:

    python -m support.server_child SECONDS [server arguments]

`spawn(port, seconds)` starts it on a loopback port over the model store of
the calling test (its KESTROVA_ANPR_HOME) and waits until it answers; its
output (what would go to server.log) goes to `output`, an open file, when
given."""

import json
import os
import subprocess
import sys
import time
import urllib.request


def health(port):
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://127.0.0.1:{port}/api/health", timeout=5
        ) as r:
            return json.loads(r.read())
    except OSError:
        return None


def spawn(port, seconds=30, output=subprocess.DEVNULL):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "support.server_child",
            str(seconds),
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
        ],
        env=env,
        stdout=output,
        stderr=output,
    )
    deadline = time.monotonic() + 60
    while not (health(port) or {}).get("models_loaded"):
        if child.poll() is not None or time.monotonic() > deadline:
            end(child)
            raise RuntimeError("the server child did not come up")
        time.sleep(0.1)
    return child


def end(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(15)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


if __name__ == "__main__":
    from kestrova_anpr import kestrova_anpr_server_app as application
    from kestrova_anpr.server.__main__ import main

    application._REQUEST_READ_TIMEOUT = float(sys.argv[1])
    main(sys.argv[2:])
