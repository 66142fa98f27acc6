"""A small FastAPI application on the request dependencies and the registry (load, metadata,
pixel series, unload), and a uvicorn server for it in a thread on 127.0.0.1."""

from __future__ import annotations

import json
import os
import threading
import time
from contextlib import contextmanager
from typing import Optional

import uvicorn
from fastapi import APIRouter, Depends, FastAPI, HTTPException, Query, status
from fastapi.responses import JSONResponse
from pydantic import BaseModel

from klvrkit.server.api.v1.dependencies import (get_file_id_or_404, rate_limit_dependency,
                                                validate_pixel_coords)
from klvrkit.server.services.readerhub import readerhub_instance


class SeriesResponse(JSONResponse):
    # Masked values are NaN; they go out as Python's json writes them ("NaN"), the
    # record's "nan_mask" says where they are.
    def render(self, content) -> bytes:
        return json.dumps(content, allow_nan=True, separators=(",", ":")).encode("utf-8")


class LoadRequest(BaseModel):
    file_path: str
    mode: str = "native_cpu"


def inside(root: str, relative: str) -> str:
    """`relative` resolved under `root`; 400 for a path that leaves it."""
    base = os.path.realpath(root)
    path = os.path.realpath(os.path.join(base, relative))
    if os.path.commonpath([base, path]) != base:
        raise HTTPException(status_code=status.HTTP_400_BAD_REQUEST,
                            detail="file_path must lie inside the data folder")
    return path


def make_app(data_root: str) -> FastAPI:
    router = APIRouter(prefix="/api/v1", dependencies=[Depends(rate_limit_dependency)])

    @router.post("/load")
    def load(body: LoadRequest):
        path = inside(data_root, body.file_path)
        try:
            file_id = readerhub_instance.load(path, mode=body.mode)
        except FileNotFoundError:
            raise HTTPException(status_code=status.HTTP_404_NOT_FOUND,
                                detail=f"No file {body.file_path!r} in the data folder") from None
        except ValueError as e:
            raise HTTPException(status_code=status.HTTP_400_BAD_REQUEST, detail=str(e)) from None
        return {"file_id": file_id}

    @router.get("/files/{file_id}/metadata")
    def metadata(file_id: str = Depends(get_file_id_or_404)):
        return readerhub_instance.get_metadata(file_id)

    @router.get("/files/{file_id}/pixel", response_class=SeriesResponse)
    def pixel(file_id: str = Depends(get_file_id_or_404),
              coords: tuple[int, int] = Depends(validate_pixel_coords),
              bands: Optional[list[int]] = Query(None), apply_mask: bool = True):
        try:
            return readerhub_instance.pixel_series(file_id, *coords, band_indices=bands,
                                                   apply_mask=apply_mask)
        except KeyError:
            raise HTTPException(status_code=status.HTTP_404_NOT_FOUND,
                                detail=f"File {file_id} was unloaded") from None
        except IndexError as e:
            raise HTTPException(status_code=status.HTTP_400_BAD_REQUEST, detail=str(e)) from None

    @router.delete("/files/{file_id}")
    def unload(file_id: str = Depends(get_file_id_or_404)):
        return {"unloaded": readerhub_instance.unload(file_id)}

    app = FastAPI()
    app.include_router(router)
    return app


@contextmanager
def serve(app: FastAPI, timeout: float = 10.0):
    """Run `app` on 127.0.0.1 at a port the OS picks; yields the base URL. Forwarded-address
    headers reach the application untouched (uvicorn would otherwise rewrite the client
    address from them for loopback peers)."""
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=0, proxy_headers=False,
                                           log_level="warning", access_log=False,
                                           lifespan="off"))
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
