"""The example application (examples/serve.py: load, metadata, pixel series and unload routes
on the request dependencies and the registry) and a uvicorn server for it in a thread on
127.0.0.1."""

from __future__ import annotations

import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import uvicorn
from fastapi import FastAPI

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

from serve import SERVER_OPTIONS, make_app  # noqa: E402

__all__ = ["make_app", "serve"]


@contextmanager
def serve(app: FastAPI, timeout: float = 10.0):
    """Run `app` on 127.0.0.1 at a port the OS picks; yields the base URL. Forwarded-address
    headers reach the application untouched (uvicorn would otherwise rewrite the client
    address from them for loopback peers)."""
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=0, log_level="warning",
                                           access_log=False, lifespan="off", **SERVER_OPTIONS))
    thread = threading.Thread(target=server.run, name="uvicorn", daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            server.should_exit = True
            raise RuntimeError("the test server did not start")
        time.sleep(0.01)
    port = server.servers[0].sockets[0].getsockname()[1]
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout)
