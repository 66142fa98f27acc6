"""Serve the containers of one folder over HTTP: load, metadata, pixel series and unload routes
on klvrkit's request dependencies (API key, rate limit, loaded-file and pixel checks).

    KLVRKIT_API_KEYS_FILE=/etc/klvrkit/keys python3 examples/serve.py /data/cubes --port 8000

    curl -H "X-API-Key: $KEY" -H "Content-Type: application/json" \
         -d '{"file_path": "scene.klvr"}' http://127.0.0.1:8000/api/v1/load
    curl -H "X-API-Key: $KEY" "http://127.0.0.1:8000/api/v1/files/$ID/pixel?row=10&col=20"

Settings come from the environment (see `klvrkit.server.config`): with no API key configured
every request is refused, and a refused key is neither counted nor limited. Behind a reverse
proxy, list its address in KLVRKIT_KNOWN_PROXIES so that clients are told apart by the address it
forwards.
"""

from __future__ import annotations

import argparse
import inspect
import os
import stat
import sys
from collections.abc import Callable, Mapping
from typing import Optional

import uvicorn
from fastapi import APIRouter, Depends, FastAPI, HTTPException, Query, status
from fastapi.concurrency import run_in_threadpool
from fastapi.params import Depends as DependsParam
from fastapi.responses import JSONResponse, Response
from pydantic import BaseModel

from klvrkit.server.api.v1.dependencies import (config, get_file_id_or_404,
                                                rate_limit_dependency, validate_pixel_coords,
                                                verify_api_key)
from klvrkit.server.services.readerhub import readerhub_instance

# Pixel series of at most this many times are answered on the event loop itself (a few tenths
# of a millisecond of work); longer ones on a worker thread, so that they hold up no other
# request.
INLINE_TIMES = 1024

# Decoder modes this server runs: the native engine on WebGPU (falling back to the CPU) or on
# the CPU. The CUDA modes need a device the server may lack, and "tcnn_cuda" would bring
# PyTorch into it; they are refused before any file is read.
SERVED_MODES = ("native_wgpu", "native_cpu")

# The fastest HTTP parser and event loop uvicorn can run on (both C extensions).
SERVER_OPTIONS = dict(http="httptools", loop="uvloop", proxy_headers=False)


def on_event_loop(dependency: Callable,
                  replaced: Optional[Mapping[Callable, Callable]] = None) -> Callable:
    """`dependency` as a coroutine function of the same signature, its sub-dependencies swapped
    for their entries in `replaced`. FastAPI sends a plain dependency to a worker thread, a hop
    that costs more than these checks, which hold only short locks and never wait on a reader."""
    async def run(*args, **kwargs):
        return dependency(*args, **kwargs)

    replaced = replaced or {}
    signature = inspect.signature(dependency)
    parameters = []
    for p in signature.parameters.values():
        if isinstance(p.default, DependsParam) and p.default.dependency in replaced:
            p = p.replace(default=Depends(replaced[p.default.dependency]))
        parameters.append(p)
    run.__signature__ = signature.replace(parameters=parameters)
    run.__name__ = run.__qualname__ = dependency.__name__
    run.__doc__ = dependency.__doc__
    return run


checked_key = on_event_loop(verify_api_key)
rate_limited = on_event_loop(rate_limit_dependency, {verify_api_key: checked_key})
loaded_file_id = on_event_loop(get_file_id_or_404)
pixel_coords = on_event_loop(validate_pixel_coords)


def json_answer(body: bytes) -> Response:
    """JSON text the registry has written; FastAPI does not walk a record again."""
    return Response(body, media_type="application/json")


class LoadRequest(BaseModel):
    file_path: str                  # relative to the served folder
    mode: str = "native_cpu"


def unloaded(file_id: str) -> HTTPException:
    # unloaded by another request after the route's identifier check
    return HTTPException(status_code=status.HTTP_404_NOT_FOUND,
                         detail=f"File {file_id} was unloaded")


def bad_request(detail: str) -> HTTPException:
    return HTTPException(status_code=status.HTTP_400_BAD_REQUEST, detail=detail)


def not_found(given: str) -> HTTPException:
    return HTTPException(status_code=status.HTTP_404_NOT_FOUND,
                         detail=f"No file {given!r} in the served folder")


def unreadable(given: str) -> HTTPException:
    # the file or a folder on its way is closed to the server's user; which one, and where the
    # served folder lies, is not the client's business
    return HTTPException(status_code=status.HTTP_403_FORBIDDEN,
                         detail=f"The server may not read {given!r}")


def as_given(message: str, path: str, given: str, base: str) -> str:
    """`message` about the file at `path` with the path named as the client gave it; the
    served folder's own location is not the client's business."""
    message = message.replace(repr(path), repr(given)).replace(path, given)
    if base in message:
        return f"{given!r} is not a readable klvr container"
    return message


def make_app(data_root: str) -> FastAPI:
    base = os.path.realpath(data_root)
    router = APIRouter(prefix="/api/v1", dependencies=[Depends(rate_limited)])

    @router.post("/load")
    def load(body: LoadRequest):
        given = body.file_path
        if body.mode not in SERVED_MODES:
            raise bad_request(f"mode must be one of {', '.join(SERVED_MODES)}, "
                              f"got {body.mode!r}")
        if "\0" in given:
            raise bad_request("file_path must not contain a NUL character")
        try:
            os.fsencode(given)
        except UnicodeEncodeError:
            raise bad_request(f"file_path {given!r} is not a file name this server can use") \
                from None
        # Clients name files inside the served folder only.
        path = os.path.realpath(os.path.join(base, given))
        if os.path.commonpath([base, path]) != base:
            raise bad_request("file_path must lie inside the served folder")
        try:
            kind = os.stat(path).st_mode
        except PermissionError:
            raise unreadable(given) from None
        except OSError:
            raise not_found(given) from None
        if stat.S_ISDIR(kind):
            raise bad_request(f"{given!r} is a folder, not a klvr container")
        if not stat.S_ISREG(kind):
            # a pipe or a device would hold the worker in its open or read
            raise bad_request(f"{given!r} is not a regular file")
        try:
            return {"file_id": readerhub_instance.load(path, mode=body.mode)}
        except FileNotFoundError:
            raise not_found(given) from None
        except PermissionError:
            raise unreadable(given) from None
        except ValueError as e:
            raise bad_request(as_given(str(e), path, given, base)) from None

    @router.get("/files/{file_id}/metadata", response_class=JSONResponse)
    async def metadata(file_id: str = Depends(loaded_file_id)):
        try:
            return json_answer(readerhub_instance.metadata_json(file_id))
        except KeyError:
            raise unloaded(file_id) from None

    @router.get("/files/{file_id}/pixel", response_class=JSONResponse)
    async def pixel(file_id: str = Depends(loaded_file_id),
                    coords: tuple[int, int] = Depends(pixel_coords),
                    bands: Optional[list[int]] = Query(None), apply_mask: bool = True):
        # The answer is written as JSON text with no Python object per value.
        query = dict(band_indices=bands, apply_mask=apply_mask)
        try:
            body = None
            if readerhub_instance.get_metadata(file_id)["n_timestamps"] <= INLINE_TIMES:
                # A short series costs less than the hop to a worker thread and back; while
                # another request holds its reader it goes to a worker all the same, so the
                # event loop never waits for a reader.
                body = readerhub_instance.pixel_series_json(file_id, *coords, wait=False, **query)
            if body is None:
                body = await run_in_threadpool(readerhub_instance.pixel_series_json, file_id,
                                               *coords, **query)
            return json_answer(body)
        except KeyError:
            raise unloaded(file_id) from None
        except IndexError as e:
            raise HTTPException(status_code=status.HTTP_400_BAD_REQUEST, detail=str(e)) from None

    @router.delete("/files/{file_id}")
    def unload(file_id: str = Depends(loaded_file_id)):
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
    # proxy_headers=False (SERVER_OPTIONS): uvicorn would otherwise take the client address from
    # "X-Forwarded-For" itself, bypassing KLVRKIT_KNOWN_PROXIES.
    uvicorn.run(make_app(args.folder), host=args.host, port=args.port, **SERVER_OPTIONS)


if __name__ == "__main__":
    main()
