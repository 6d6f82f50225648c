"""Loopback stand-in for the server entry module, for the process-manager tests.

Run as `python -m kestrova_anpr.server --host H --port P [--config C]` with this
folder first on PYTHONPATH. It answers GET /api/health like a server of this
system. Behaviour is steered by environment variables:

  STANDIN_RECORD         write {"argv": ..., "env": ...} as JSON to this path
  STANDIN_EXIT           exit at once with this status
  STANDIN_LOAD_SECONDS   report models_loaded false for this long (default 0)
  STANDIN_SERVER_ID      server_id to answer (default "kestrova-anpr")
  STANDIN_VERSION        version to answer (default "9.9.9")
  STANDIN_IGNORE_TERM    "1": ignore SIGTERM
  STANDIN_HELPER         "1": start two helper children, one in the same process
                         group and one in a session of its own
  STANDIN_PIDS           folder where the process (and helper) record their ids
  STANDIN_DELAY_BIND     seconds to wait before listening

Every stand-in ends itself after STANDIN_MAX_SECONDS (default 90), so none can
outlive a test run for long even when a test fails before its clean-up.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def note_pid(pid):
    folder = os.environ.get("STANDIN_PIDS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, str(pid)), "w").close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--config")
    args = parser.parse_args()
    note_pid(os.getpid())
    record = os.environ.get("STANDIN_RECORD")
    if record:
        with open(record, "w") as f:
            json.dump({"argv": sys.orig_argv, "env": dict(os.environ)}, f)
    if "STANDIN_EXIT" in os.environ:
        print("stand-in exiting", flush=True)
        sys.exit(int(os.environ["STANDIN_EXIT"]))
    if os.environ.get("STANDIN_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.environ.get("STANDIN_HELPER") == "1":
        for own_session in (False, True):
            helper = subprocess.Popen(
                [sys.executable, "-c", "import time; time.sleep(90)"], start_new_session=own_session
            )
            note_pid(helper.pid)
    started = time.time()
    load = float(os.environ.get("STANDIN_LOAD_SECONDS", "0"))
    home = os.environ.get("KESTROVA_ANPR_HOME", "")

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/api/health":
                self.send_error(404)
                return
            body = json.dumps(
                {
                    "server_id": os.environ.get("STANDIN_SERVER_ID", "kestrova-anpr"),
                    "status": "ok",
                    "version": os.environ.get("STANDIN_VERSION", "9.9.9"),
                    "models_loaded": time.time() - started >= load,
                    "uptime": round(time.time() - started, 2),
                    "port": args.port,
                    "config_dir": os.path.join(home, "server"),
                    "started_by": os.environ.get("KESTROVA_ANPR_STARTED_BY", "unknown"),
                    "mmc_available": os.environ.get("STANDIN_MMC") == "1",
                }
            ).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    class Server(ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
        daemon_threads = True

    time.sleep(float(os.environ.get("STANDIN_DELAY_BIND", "0")))
    server = Server((args.host, args.port), Handler)
    print(f"stand-in serving on {args.host}:{args.port}", flush=True)
    threading.Timer(float(os.environ.get("STANDIN_MAX_SECONDS", "90")), server.shutdown).start()
    server.serve_forever()


main()
