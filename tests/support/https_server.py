"""A loopback HTTPS server with a self-signed certificate, trusted for one test only."""

import subprocess

from support.loopback import LoopbackServer


def make_certificate(folder):
    """Writes a self-signed certificate for 127.0.0.1/localhost; returns (cert, key) paths."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-days",
            "2",
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost",
            "-keyout",
            str(key),
            "-out",
            str(cert),
        ],
        check=True,
        capture_output=True,
    )
    return cert, key


class Routes(dict):
    """Path (without query) -> (status, body bytes, extra headers); `hits` lists requested paths."""

    def __init__(self):
        super().__init__()
        self.hits = []

    def answer(self, request):
        path = request.path.split("?", 1)[0]
        self.hits.append(path)
        return self.get(path, (404, b"missing", {}))


class HttpsServer(LoopbackServer):
    def __init__(self, folder):
        self.cert, key = make_certificate(folder)
        self.routes = Routes()
        super().__init__(self.routes.answer, tls=(self.cert, key))
