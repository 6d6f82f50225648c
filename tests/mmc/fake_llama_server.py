"""A stand-in for llama.cpp's llama-server, driven by environment variables.

--version prints a version line. Otherwise it serves /health (503 for the
first FAKE_LLAMA_503 probes, then 200) and /v1/chat/completions (answers from
the JSON list FAKE_LLAMA_ANSWERS in turn, or status FAKE_LLAMA_CHAT_STATUS) on
--host/--port. It writes its argv, pid and every chat body into FAKE_LLAMA_LOG.
FAKE_LLAMA_IGNORE_TERM=1 ignores SIGTERM; FAKE_LLAMA_EXIT=n exits at once with
status n; FAKE_LLAMA_GRANDCHILD=1 starts a sleeping child in its group.
"""

import http.server
import json
import os
import signal
import subprocess
import sys

args = sys.argv[1:]
if args == ["--version"]:
    print("version: 4242 (fake)")
    sys.exit(0)

log = os.environ["FAKE_LLAMA_LOG"]
with open(os.path.join(log, "argv.json"), "w") as f:
    json.dump(sys.argv, f)
with open(os.path.join(log, "pids"), "a") as f:
    f.write(f"{os.getpid()}\n")
if os.environ.get("FAKE_LLAMA_EXIT"):
    sys.exit(int(os.environ["FAKE_LLAMA_EXIT"]))
if os.environ.get("FAKE_LLAMA_IGNORE_TERM") == "1":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if os.environ.get("FAKE_LLAMA_GRANDCHILD") == "1":
    child = subprocess.Popen(["sleep", "600"])
    with open(os.path.join(log, "pids"), "a") as f:
        f.write(f"{child.pid}\n")

host = args[args.index("--host") + 1]
port = int(args[args.index("--port") + 1])
unready = [int(os.environ.get("FAKE_LLAMA_503", "1"))]
answers = json.loads(os.environ.get("FAKE_LLAMA_ANSWERS", '["{}"]'))
chat_status = int(os.environ.get("FAKE_LLAMA_CHAT_STATUS", "200"))
served = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    def _send(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):  # noqa: N802
        if self.path != "/health":
            return self._send(404, {"error": "not found"})
        if unready[0] > 0:
            unready[0] -= 1
            return self._send(503, {"error": {"message": "Loading model"}})
        return self._send(200, {"status": "ok"})

    def do_POST(self):  # noqa: N802
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(os.path.join(log, "chat.jsonl"), "ab") as f:
            f.write(body + b"\n")
        if chat_status != 200:
            return self._send(chat_status, {"error": "failed"})
        content = answers[served[0] % len(answers)]
        served[0] += 1
        self._send(200, {"choices": [{"message": {"role": "assistant", "content": content}}]})

    def log_message(self, *a):
        pass


http.server.HTTPServer((host, port), Handler).serve_forever()
