"""Serve the containers of one folder over HTTP: load, metadata, pixel series and unload routes
on klvrkit's request dependencies (API key, rate limit, loaded-file and pixel checks).

    KLVRKIT_API_KEYS_FILE=/etc/klvrkit/keys python3 examples/serve.py /data/cubes --port 8000

    curl -H "X-API-Key: $KEY" -H "Content-Type: application/json" \
         -d '{"file_path": "scene.klvr"}' http://127.0.0.1:8000/api/v1/load
    curl -H "X-API-Key: $KEY" "http://127.0.0.1:8000/api/v1/files/$ID/pixel?row=10&col=20"

Settings come from the environment (see `klvrkit.server.config`): with no API key configured
every request is refused. Behind a reverse proxy, list its address in KLVRKIT_KNOWN_PROXIES so
that clients are told apart by the address it forwards.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Optional

import uvicorn
from fastapi import APIRouter, Depends, FastAPI, HTTPException, Query, status
from fastapi.responses import JSONResponse
from pydantic import BaseModel

from klvrkit.server.api.v1.dependencies import (config, get_file_id_or_404,
                                                rate_limit_dependency, validate_pixel_coords)
from klvrkit.server.services.readerhub import readerhub_instance


class RecordResponse(JSONResponse):
    """A registry record as JSON. Routes return it themselves, so FastAPI does not walk the
    record again; masked values are NaN, written as Python's json writes them ("nan_mask"
    marks them)."""

    def render(self, content) -> bytes:
        return json.dumps(content, allow_nan=True, separators=(",", ":")).encode("utf-8")


class LoadRequest(BaseModel):
    file_path: str                  # relative to the served folder
    mode: str = "native_cpu"


def unloaded(file_id: str) -> HTTPException:
    # unloaded by another request after the route's identifier check
    return HTTPException(status_code=status.HTTP_404_NOT_FOUND,
                         detail=f"File {file_id} was unloaded")


def make_app(data_root: str) -> FastAPI:
    base = os.path.realpath(data_root)
    router = APIRouter(prefix="/api/v1", dependencies=[Depends(rate_limit_dependency)])

    @router.post("/load")
    def load(body: LoadRequest):
        # Clients name files inside the served folder only.
        path = os.path.realpath(os.path.join(base, body.file_path))
        if os.path.commonpath([base, path]) != base:
            raise HTTPException(status_code=status.HTTP_400_BAD_REQUEST,
                                detail="file_path must lie inside the served folder")
        try:
            return {"file_id": readerhub_instance.load(path, mode=body.mode)}
        except FileNotFoundError:
            raise HTTPException(status_code=status.HTTP_404_NOT_FOUND,
                                detail=f"No file {body.file_path!r} in the served folder") \
                from None
        except ValueError as e:
            raise HTTPException(status_code=status.HTTP_400_BAD_REQUEST, detail=str(e)) from None

    @router.get("/files/{file_id}/metadata", response_class=RecordResponse)
    def metadata(file_id: str = Depends(get_file_id_or_404)):
        try:
            return RecordResponse(readerhub_instance.get_metadata(file_id))
        except KeyError:
            raise unloaded(file_id) from None

    @router.get("/files/{file_id}/pixel", response_class=RecordResponse)
    def pixel(file_id: str = Depends(get_file_id_or_404),
              coords: tuple[int, int] = Depends(validate_pixel_coords),
              bands: Optional[list[int]] = Query(None), apply_mask: bool = True):
        try:
            return RecordResponse(readerhub_instance.pixel_series(
                file_id, *coords, band_indices=bands, apply_mask=apply_mask))
        except KeyError:
            raise unloaded(file_id) from None
        except IndexError as e:
            raise HTTPException(status_code=status.HTTP_400_BAD_REQUEST, detail=str(e)) from None

    @router.delete("/files/{file_id}")
    def unload(file_id: str = Depends(get_file_id_or_404)):
        return {"unloaded": readerhub_instance.unload(file_id)}

    app = FastAPI(title="klvrkit")
    app.include_router(router)
    return app


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="folder of the .klvr containers to serve")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args()
    if not os.path.isdir(args.folder):
        parser.error(f"not a folder: {args.folder!r}")
    if not config.api_keys:
        print("no API key configured (KLVRKIT_API_KEYS_FILE): every request will be refused",
              file=sys.stderr)
    # proxy_headers=False: uvicorn would otherwise take the client address from
    # "X-Forwarded-For" itself, bypassing KLVRKIT_KNOWN_PROXIES.
    uvicorn.run(make_app(args.folder), host=args.host, port=args.port, proxy_headers=False)


if __name__ == "__main__":
    main()
