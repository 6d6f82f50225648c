"""A loopback HTTPS server with a self-signed certificate, trusted for one test only."""

import http.server
import ssl
import subprocess
import threading


def make_certificate(folder):
    """Writes a self-signed certificate for 127.0.0.1/localhost; returns (cert, key) paths."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return cert, key


class Routes(dict):
    """Path (without query) -> (status, body bytes, extra headers); `hits` lists requested paths."""

    def __init__(self):
        super().__init__()
        self.hits = []


def _handler(routes):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            path = self.path.split("?", 1)[0]
            routes.hits.append(path)
            status, body, headers = routes.get(path, (404, b"missing", {}))
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


class HttpsServer:
    def __init__(self, folder):
        self.cert, key = make_certificate(folder)
        self.routes = Routes()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _handler(self.routes))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
