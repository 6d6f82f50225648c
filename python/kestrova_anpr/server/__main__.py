"""Server entry: ``python -m kestrova_anpr.server [--host H] [--port P] [--config PATH] [--threads N]``.

Serves the REST application on the given address until stopped; given
values override the configuration's ``server`` section.
"""

import argparse
from pathlib import Path


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m kestrova_anpr.server", description="Run the Kestrova ANPR REST server."
    )
    parser.add_argument("--host", help="address to bind (default: from the configuration)")
    parser.add_argument("--port", type=int, help="port to bind (default: from the configuration)")
    parser.add_argument("--config", type=Path, help="configuration file to load")
    parser.add_argument(
        "--threads", type=int, help="worker threads (default: from the configuration)"
    )
    args = parser.parse_args(argv)

    import uvicorn

    from kestrova_anpr import kestrova_anpr_server_app as application
    from kestrova_anpr.kestrova_anpr_server_config import load_config
    from kestrova_anpr.kestrova_anpr_server_daemon import _SHUTDOWN_GRACE

    config = load_config(args.config)
    server = config.setdefault("server", {})
    if args.host is not None:
        server["host"] = args.host
    if args.port is not None:
        server["port"] = args.port
    if args.threads:
        server["threads"] = args.threads
    app = application.create_app(config)
    uvicorn.run(
        app,
        host=server.get("host", "127.0.0.1"),
        port=server.get("port", 8000),
        http=application._http_protocol,
        log_level="warning",
        access_log=False,
        timeout_graceful_shutdown=_SHUTDOWN_GRACE,
    )


if __name__ == "__main__":
    main()
