"""The dependencies and the registry behind a real server (the example application under
uvicorn on 127.0.0.1), with httpx clients bound to distinct loopback source addresses
(127.0.0.2 plays the reverse proxy): statuses, details and headers as clients see them, and the
rate limit per key and client address."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import httpx
import numpy as np
import pytest
from fastapi import HTTPException

from band_records import NAMED
from childenv import child_env
from http_app import make_app, serve
import serve as example_app  # the folder is on the path once http_app is imported
from klvrkit.server.api.v1 import dependencies as deps
from klvrkit.server.api.v1.dependencies import RateLimiter
from klvrkit.server.services.readerhub import readerhub_instance
from test_readerhub import as_float32, check_first_chunk_answers, wire_record

PROXY = "127.0.0.2"
KEYS = ("key-a", "key-b")
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def base_url(containers):
    folder = str(Path(containers["plain"][0]).parent)
    with serve(make_app(folder)) as url:
        yield url
    readerhub_instance.unload_all()


@pytest.fixture(scope="module")
def plain_id(containers):
    return readerhub_instance.load(containers["plain"][0], mode="native_cpu")


class Clock:
    now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture(autouse=True)
def settings(monkeypatch):
    """Two keys, no trusted proxy, a fresh limit of 1000 a minute on a replaced clock."""
    monkeypatch.setattr(deps.config, "api_keys", KEYS)
    monkeypatch.setattr(deps.config, "rate_limit_enabled", True)
    monkeypatch.setattr(deps.config, "known_proxies", [])
    clock = Clock()
    monkeypatch.setattr(deps, "_clock", clock)
    limit(monkeypatch, 1000)
    return clock


def limit(monkeypatch, requests, window=60):
    limiter = RateLimiter(requests=requests, window_seconds=window)
    monkeypatch.setattr(deps, "rate_limiter", limiter)
    return limiter


@pytest.fixture
def client(base_url):
    """client(source address) -> an httpx client whose connections leave from that address."""
    made = []

    def make(address="127.0.0.3"):
        c = httpx.Client(base_url=base_url, timeout=10.0,
                         transport=httpx.HTTPTransport(local_address=address))
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def get(c, path, key="key-a", **kw):
    """GET with the key; `headers` a map or a list of (name, value) lines, repeats kept."""
    headers = kw.pop("headers", {})
    headers = list(headers.items()) if isinstance(headers, dict) else list(headers)
    if key is not None:
        headers.append(("X-API-Key", key))
    return c.get(path, headers=headers, **kw)


# ---- key, file and pixel checks ------------------------------------------------------------

@pytest.mark.parametrize("keys, key, status, detail", [
    (KEYS, None, 401, "Missing API key. Provide X-API-Key header."),
    (KEYS, "", 401, "Missing API key. Provide X-API-Key header."),
    (KEYS, "key-c", 403, "Invalid API key."),
    (KEYS, "Key-A", 403, "Invalid API key."),
    ((), None, 401, "Missing API key. Provide X-API-Key header."),
    ((), "key-a", 403, "Invalid API key."),
])
def test_key_refusals_are_not_counted(monkeypatch, client, plain_id, keys, key, status, detail):
    monkeypatch.setattr(deps.config, "api_keys", keys)
    r = get(client(), f"/api/v1/files/{plain_id}/metadata", key=key)
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    assert deps.rate_limiter._buckets == {}


@pytest.mark.parametrize("key", KEYS)
def test_metadata_by_identifier(client, plain_id, key):
    r = get(client(), f"/api/v1/files/{plain_id}/metadata", key=key)
    assert r.status_code == 200
    assert r.json() == readerhub_instance.get_metadata(plain_id)
    assert "X-RateLimit-Limit" not in r.headers


@pytest.mark.parametrize("keys, sent, status", [
    (("clé",), "clé".encode(), 200),
    (("ключ", "key-a"), "ключ".encode(), 200),
    (("clé",), "clé".encode("latin-1"), 403),
    (("ключ",), "КЛЮЧ".encode(), 403),
    # bytes that are not UTF-8 match a key of the same bytes, as the environment gives it
    (("cl\udce9",), "clé".encode("latin-1"), 200),
])
def test_keys_beyond_ascii_are_their_utf8_bytes(monkeypatch, client, plain_id, keys, sent,
                                                status):
    monkeypatch.setattr(deps.config, "api_keys", keys)
    r = client().get(f"/api/v1/files/{plain_id}/metadata", headers=[("X-API-Key", sent)])
    assert r.status_code == status


@pytest.mark.parametrize("keys, text", [
    (("clé",), "clé"), (("ключ",), "ключ"), (("clé",), "ключ"), (("ключ",), "clé"),
    (("key-a",), "key-a"), (("clé",), "clé".encode().decode("latin-1")),
])
def test_a_text_gets_one_answer_over_http_and_called_directly(monkeypatch, client, plain_id,
                                                              keys, text):
    monkeypatch.setattr(deps.config, "api_keys", keys)
    try:
        direct = deps.verify_api_key(text) == text and 200
    except HTTPException as e:
        direct = e.status_code
    r = client().get(f"/api/v1/files/{plain_id}/metadata",
                     headers=[("X-API-Key", text.encode())])
    assert r.status_code == direct


@pytest.mark.parametrize("path", ["/api/v1/files/abc/metadata", "/api/v1/files/abc/pixel"])
def test_unknown_identifier_is_404(client, path):
    r = get(client(), path, params={"row": 0, "col": 0})
    assert (r.status_code, r.json()["detail"]) == (
        404, "No loaded file found with ID: abc. Load the file first using POST /api/v1/load.")


@pytest.mark.parametrize("row, col, detail", [
    (12, 5, "Invalid coordinates: row=12 is outside bounds [0, 11]. "
            "Dataset dimensions: height=12, width=10"),
    (-1, 10, "Invalid coordinates: row=-1 is outside bounds [0, 11]; col=10 is outside bounds "
             "[0, 9]. Dataset dimensions: height=12, width=10"),
    (0, 10, "Invalid coordinates: col=10 is outside bounds [0, 9]. "
            "Dataset dimensions: height=12, width=10"),
])
def test_pixel_out_of_bounds_is_400(client, plain_id, row, col, detail):
    r = get(client(), f"/api/v1/files/{plain_id}/pixel", params={"row": row, "col": col})
    assert (r.status_code, r.json()) == (400, {"detail": detail})


@pytest.mark.parametrize("inline_times", [1024, 0], ids=["event-loop", "worker-thread"])
@pytest.mark.parametrize("params, kwargs", [
    ({"row": 11, "col": 9}, {}),
    ({"row": 4, "col": 2, "bands": [2, 0]}, {"band_indices": [2, 0]}),
    ({"row": 4, "col": 2, "apply_mask": "false"}, {"apply_mask": False}),
])
def test_pixel_series_over_the_wire(monkeypatch, client, plain_id, params, kwargs, inline_times):
    monkeypatch.setattr(example_app, "INLINE_TIMES", inline_times)
    r = get(client(), f"/api/v1/files/{plain_id}/pixel", params=params)
    assert (r.status_code, r.headers["content-type"]) == (200, "application/json")
    expected = readerhub_instance.pixel_series(plain_id, params["row"], params["col"], **kwargs)
    np.testing.assert_equal(wire_record(r.content), as_float32(expected))


@pytest.mark.parametrize("inline_times", [1024, 0], ids=["event-loop", "worker-thread"])
@pytest.mark.parametrize("bands, shown", [(5, 5), ([0, -4], -4), ([1, 3, 2], 3)])
def test_band_out_of_range_is_400(monkeypatch, client, plain_id, inline_times, bands, shown):
    monkeypatch.setattr(example_app, "INLINE_TIMES", inline_times)
    r = get(client(), f"/api/v1/files/{plain_id}/pixel",
            params={"row": 0, "col": 0, "bands": bands})
    assert (r.status_code, r.json()) == (400, {
        "detail": f"band {shown} is out of range: the container has 3 bands, numbered 0 to 2 "
                  "(or -3 to -1 counting from the last)"})


@pytest.fixture(scope="module")
def named_url(named_containers):
    with serve(make_app(str(Path(next(iter(named_containers.values()))).parent))) as url:
        yield url


@pytest.mark.parametrize("key", list(NAMED), ids="-".join)
def test_served_bands_are_unnamed_over_the_wire(named_url, named_containers, key):
    headers = {"X-API-Key": "key-a"}
    with httpx.Client(base_url=named_url, timeout=30.0) as c:
        r = c.post("/api/v1/load", json={"file_path": Path(named_containers[key]).name},
                   headers=headers)
        assert r.status_code == 200, r.text
        file_id = r.json()["file_id"]
        try:
            record = c.get(f"/api/v1/files/{file_id}/metadata", headers=headers).json()
            series = c.get(f"/api/v1/files/{file_id}/pixel", headers=headers,
                           params={"row": 0, "col": 0, "bands": [-1]}).json()
        finally:
            readerhub_instance.unload(file_id)
    n_bands = len(NAMED[key][1])
    assert record["band_names"] is None
    assert record["bands"] == [{"index": i, "name": None, "wavelength": None}
                               for i in range(n_bands)]
    assert series["bands"] == [record["bands"][-1]]


def test_load_and_unload_routes(client, containers):
    c = client()
    r = c.post("/api/v1/load", json={"file_path": "nomask.klvr"}, headers={"X-API-Key": "key-b"})
    assert r.status_code == 200
    file_id = r.json()["file_id"]
    assert readerhub_instance.is_loaded(file_id)
    assert get(c, f"/api/v1/files/{file_id}/metadata").json()["has_mask"] is False
    r = c.delete(f"/api/v1/files/{file_id}", headers={"X-API-Key": "key-a"})
    assert (r.status_code, r.json()) == (200, {"unloaded": True})
    assert get(c, f"/api/v1/files/{file_id}/metadata").status_code == 404
    r = c.post("/api/v1/load", json={"file_path": "../outside.klvr"},
               headers={"X-API-Key": "key-a"})
    assert r.status_code == 400


@pytest.fixture(scope="module")
def load_folder(tmp_path_factory, containers):
    """A served folder of its own: a container, a file that is not one, a subfolder and a
    named pipe."""
    folder = tmp_path_factory.mktemp("served")
    (folder / "cube.klvr").write_bytes(Path(containers["nomask"][0]).read_bytes())
    (folder / "notzip.klvr").write_bytes(b"not a zip archive")
    (folder / "sub").mkdir()
    os.mkfifo(folder / "pipe.klvr")
    with serve(make_app(str(folder))) as url:
        yield folder, url


@pytest.mark.parametrize("body, detail, reads", [
    ({"file_path": ""}, "'' is a folder, not a klvr container", False),
    ({"file_path": "."}, "'.' is a folder, not a klvr container", False),
    ({"file_path": "sub/"}, "'sub/' is a folder, not a klvr container", False),
    ({"file_path": "pipe.klvr"}, "'pipe.klvr' is not a regular file", False),
    ({"file_path": "cube\0.klvr"}, "file_path must not contain a NUL character", False),
    ({"file_path": "\ud800.klvr"}, "file_path '\\ud800.klvr' is not a file name this server "
                                    "can use", False),
    ({"file_path": "cube.klvr", "mode": "native_cuda"},
     "mode must be one of native_wgpu, native_cpu, got 'native_cuda'", False),
    ({"file_path": "cube.klvr", "mode": "tcnn_cuda"},
     "mode must be one of native_wgpu, native_cpu, got 'tcnn_cuda'", False),
    ({"file_path": "cube.klvr", "mode": ""}, "mode must be one of native_wgpu, native_cpu, "
                                             "got ''", False),
    # the reader's refusal, naming the file as the client did
    ({"file_path": "notzip.klvr"}, "'notzip.klvr' is not a klvr container: not a ZIP archive",
     True),
    ({"file_path": "sub/../notzip.klvr"},
     "'sub/../notzip.klvr' is not a klvr container: not a ZIP archive", True),
])
def test_bad_load_requests_are_400(monkeypatch, load_folder, body, detail, reads):
    folder, url = load_folder
    calls = []
    real = readerhub_instance.load
    monkeypatch.setattr(readerhub_instance, "load",
                        lambda *a, **kw: calls.append(a) or real(*a, **kw))
    with httpx.Client(base_url=url, timeout=10.0) as c:
        r = c.post("/api/v1/load", json=body, headers={"X-API-Key": "key-a"})
    assert (r.status_code, r.json()) == (400, {"detail": detail})
    assert str(folder) not in r.text and os.path.realpath(folder) not in r.text
    assert bool(calls) == reads


def test_a_load_the_server_may_not_open_is_403(monkeypatch, load_folder):
    folder, url = load_folder

    def closed(path, mode):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(readerhub_instance, "load", closed)
    with httpx.Client(base_url=url, timeout=10.0) as c:
        r = c.post("/api/v1/load", json={"file_path": "cube.klvr"},
                   headers={"X-API-Key": "key-a"})
    assert (r.status_code, r.json()) == (403, {"detail": "The server may not read 'cube.klvr'"})
    assert str(folder) not in r.text


# file_path -> (status, detail) of a load by a server that may not read "locked.klvr" nor
# enter "shut/"
CLOSED = {
    "cube.klvr": (200, None),
    "locked.klvr": (403, "The server may not read 'locked.klvr'"),
    "shut/cube.klvr": (403, "The server may not read 'shut/cube.klvr'"),
    "shut/missing.klvr": (403, "The server may not read 'shut/missing.klvr'"),
    "missing.klvr": (404, "No file 'missing.klvr' in the served folder"),
}

# Root passes over permission bits by these two capabilities; without them it is held to the
# owner's bits like any user.
AS_A_USER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search",
             "--inh-caps=-dac_override,-dac_read_search", "--"]


@pytest.fixture(scope="module")
def closed_answers(tmp_path_factory, containers):
    """`CLOSED`'s file paths -> [status, detail] as a server in a child process answers them,
    "locked.klvr" and "shut/" of its folder at mode 000."""
    folder = tmp_path_factory.mktemp("closed")
    blob = Path(containers["nomask"][0]).read_bytes()
    for name in ("cube.klvr", "locked.klvr", "shut/cube.klvr"):
        (folder / name).parent.mkdir(exist_ok=True)
        (folder / name).write_bytes(blob)
    prefix = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("as root permission bits do not apply, and setpriv, which would drop "
                        "the capabilities that pass over them, is not installed")
        prefix = AS_A_USER
    code = (
        "import json, sys\n"
        "from fastapi.testclient import TestClient\n"
        "import serve\n"
        "from klvrkit.server.api.v1 import dependencies as deps\n"
        "try:\n"
        f"    open({str(folder / 'locked.klvr')!r}, 'rb').close()\n"
        "    sys.exit('permission bits do not bind this process')\n"
        "except PermissionError:\n"
        "    pass\n"
        "deps.config.api_keys = ('k',)\n"
        f"c = TestClient(serve.make_app({str(folder)!r}), raise_server_exceptions=False)\n"
        f"answers = [c.post('/api/v1/load', headers={{'X-API-Key': 'k'}},\n"
        "                   json={'file_path': n, 'mode': 'native_cpu'}) for n in "
        f"{list(CLOSED)!r}]\n"
        "print(json.dumps([[r.status_code, r.json().get('detail') if r.status_code < 500\n"
        "                   else r.text] for r in answers]))\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KLVRKIT_")}
    env = child_env(EXAMPLES, base=env)
    (folder / "locked.klvr").chmod(0)
    (folder / "shut").chmod(0)
    try:
        out = subprocess.run(prefix + [sys.executable, "-c", code], env=env,
                             capture_output=True, text=True, timeout=120)
    finally:
        (folder / "shut").chmod(0o755)
        (folder / "locked.klvr").chmod(0o644)
    if out.returncode != 0 and (out.stderr.startswith("setpriv:") or
                                "permission bits do not bind" in out.stderr):
        pytest.skip(f"no process held to permission bits here: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr
    return dict(zip(CLOSED, json.loads(out.stdout)))


@pytest.mark.parametrize("file_path", list(CLOSED))
def test_a_container_the_server_may_not_read_is_403(closed_answers, file_path):
    assert tuple(closed_answers[file_path]) == CLOSED[file_path]


def test_a_cuda_mode_does_not_bring_pytorch_into_the_server(load_folder):
    folder, _ = load_folder
    code = (
        "import sys\n"
        "from fastapi.testclient import TestClient\n"
        "import serve\n"
        "from klvrkit.server.api.v1 import dependencies as deps\n"
        "deps.config.api_keys = ('k',)\n"
        f"c = TestClient(serve.make_app({str(folder)!r}))\n"
        "r = c.post('/api/v1/load', json={'file_path': 'cube.klvr', 'mode': 'tcnn_cuda'},\n"
        "           headers={'X-API-Key': 'k'})\n"
        "print(r.status_code, 'torch' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], env=child_env(EXAMPLES),
                         capture_output=True,
                         text=True, timeout=120)
    assert out.stdout.split() == ["400", "False"], out.stderr


def test_a_tiled_container_with_halos_over_the_wire(halo_containers):
    import klvrkit

    path, cube = halo_containers["space", True]
    headers = {"X-API-Key": "key-a"}
    with serve(make_app(str(Path(path).parent))) as url, \
            httpx.Client(base_url=url, timeout=30.0) as c:
        r = c.post("/api/v1/load", json={"file_path": Path(path).name}, headers=headers)
        assert r.status_code == 200, r.text
        file_id = r.json()["file_id"]
        try:
            record = c.get(f"/api/v1/files/{file_id}/metadata", headers=headers).json()

            def series_of(row, col):
                r = c.get(f"/api/v1/files/{file_id}/pixel", params={"row": row, "col": col},
                          headers=headers)
                answer = wire_record(r.content)
                return np.stack([e["values"] for e in answer["series"]]), answer["nan_mask"]

            with klvrkit.open(path, mode="native_cpu") as ds:
                check_first_chunk_answers(ds, cube, record, series_of)
        finally:
            readerhub_instance.unload(file_id)


# ---- rate limit ----------------------------------------------------------------------------

def test_the_fourth_request_in_a_window_is_429(monkeypatch, settings, client, plain_id):
    limit(monkeypatch, 3)
    c = client()
    path = f"/api/v1/files/{plain_id}/metadata"
    assert [get(c, path).status_code for _ in range(3)] == [200, 200, 200]
    settings.now = 1047.7
    r = get(c, path)
    assert r.status_code == 429
    assert r.json() == {"detail": "Rate limit exceeded. Retry after 13 seconds."}
    assert (r.headers["X-RateLimit-Limit"], r.headers["X-RateLimit-Remaining"],
            r.headers["Retry-After"]) == ("3", "0", "13")
    settings.now = 1060.0       # the first three stamps are exactly one window old
    assert get(c, path).status_code == 200


@pytest.mark.parametrize("requests, keys, codes", [
    # refused keys are neither counted nor limited: a user behind the same address still gets in
    (3, ["key-x", None, "key-y", "key-z", "key-x", "key-a"], [403, 401, 403, 403, 403, 200]),
    # only the keys that pass fill their buckets; a refusal is answered as a refusal, never 429
    (2, ["key-x", "key-a", "key-a", "key-b", "key-b", "key-x", "key-a", "key-y"],
     [403, 200, 200, 200, 200, 403, 429, 403]),
])
def test_refused_keys_take_nothing_from_the_client_address(monkeypatch, client, plain_id,
                                                           requests, keys, codes):
    limit(monkeypatch, requests)
    path = f"/api/v1/files/{plain_id}/metadata"
    shared = client("127.0.0.3")
    assert [get(shared, path, key=k).status_code for k in keys] == codes
    assert sorted(deps.rate_limiter._buckets) == sorted(
        {f"{k}:127.0.0.3" for k, c in zip(keys, codes) if c in (200, 429)})


def test_limits_are_per_key_and_per_client_address(monkeypatch, client, plain_id):
    limit(monkeypatch, 2)
    path = f"/api/v1/files/{plain_id}/metadata"
    first, second = client("127.0.0.3"), client("127.0.0.4")
    assert [get(first, path).status_code for _ in range(3)] == [200, 200, 429]
    assert get(first, path, key="key-b").status_code == 200
    assert get(second, path).status_code == 200
    assert sorted(deps.rate_limiter._buckets) == ["key-a:127.0.0.3", "key-a:127.0.0.4",
                                                  "key-b:127.0.0.3"]


def test_limiter_off_counts_nothing(monkeypatch, client, plain_id):
    limit(monkeypatch, 1)
    monkeypatch.setattr(deps.config, "rate_limit_enabled", False)
    c = client()
    assert [get(c, f"/api/v1/files/{plain_id}/metadata").status_code for _ in range(3)] == \
        [200] * 3
    assert deps.rate_limiter._buckets == {}


@pytest.mark.parametrize("source, proxies, headers, address", [
    # a peer that is not a known proxy is keyed by its own address, whatever it sends
    ("127.0.0.3", [], {"X-Forwarded-For": "9.9.9.9"}, "127.0.0.3"),
    ("127.0.0.3", [PROXY], {"X-Forwarded-For": "9.9.9.9", "X-Real-IP": "8.8.8.8"}, "127.0.0.3"),
    (PROXY, [], {"X-Forwarded-For": "9.9.9.9"}, PROXY),
    # behind a known proxy: the right-most address that is not a proxy
    (PROXY, [PROXY], {"X-Forwarded-For": "10.0.0.9"}, "10.0.0.9"),
    (PROXY, [PROXY], {"X-Forwarded-For": "1.1.1.1, 10.0.0.9"}, "10.0.0.9"),
    (PROXY, [PROXY, "10.0.0.1"], {"X-Forwarded-For": "1.1.1.1 , 10.0.0.9,10.0.0.1"}, "10.0.0.9"),
    (PROXY, [PROXY], {"X-Forwarded-For": "10.0.0.9 , ,"}, "10.0.0.9"),
    (PROXY, [PROXY], {"X-Forwarded-For": "10.0.0.9", "X-Real-IP": "8.8.8.8"}, "10.0.0.9"),
    # no usable forwarded address: "X-Real-IP", then the peer
    (PROXY, [PROXY], {"X-Real-IP": "8.8.8.8"}, "8.8.8.8"),
    (PROXY, [PROXY], {"X-Forwarded-For": "", "X-Real-IP": "8.8.8.8"}, "8.8.8.8"),
    (PROXY, [PROXY], {"X-Forwarded-For": ", ,127.0.0.2", "X-Real-IP": "8.8.8.8"}, "8.8.8.8"),
    (PROXY, [PROXY], {"X-Forwarded-For": ", ,127.0.0.2"}, PROXY),
    (PROXY, [PROXY], {}, PROXY),
    # repeated lines are one list in their order (a proxy that appends a line of its own)
    (PROXY, [PROXY], [("X-Forwarded-For", "1.1.1.1"), ("X-Forwarded-For", "10.0.0.9")],
     "10.0.0.9"),
    (PROXY, [PROXY, "10.0.0.1"], [("X-Forwarded-For", "1.1.1.1, 2.2.2.2"),
                                  ("X-Forwarded-For", "10.0.0.9, 10.0.0.1"),
                                  ("X-Forwarded-For", ", ,")], "10.0.0.9"),
    (PROXY, [PROXY], [("X-Forwarded-For", "1.1.1.1"), ("X-Forwarded-For", ""),
                      ("X-Real-IP", "8.8.8.8")], "1.1.1.1"),
    (PROXY, [PROXY], [("X-Forwarded-For", ""), ("X-Forwarded-For", PROXY),
                      ("X-Real-IP", "8.8.8.8")], "8.8.8.8"),
    ("127.0.0.3", [PROXY], [("X-Forwarded-For", "1.1.1.1"), ("X-Forwarded-For", "9.9.9.9")],
     "127.0.0.3"),
    (PROXY, [PROXY], [("X-Real-IP", "1.1.1.1"), ("X-Real-IP", "8.8.8.8")], "8.8.8.8"),
])
def test_client_address(monkeypatch, client, plain_id, source, proxies, headers, address):
    monkeypatch.setattr(deps.config, "known_proxies", proxies)
    r = get(client(source), f"/api/v1/files/{plain_id}/metadata", headers=headers)
    assert r.status_code == 200
    assert list(deps.rate_limiter._buckets) == [f"key-a:{address}"]


def test_a_client_behind_the_proxy_cannot_pick_its_own_bucket(monkeypatch, client, plain_id):
    # The client writes whatever it likes into the header; the proxy appends what it saw.
    limit(monkeypatch, 3)
    monkeypatch.setattr(deps.config, "known_proxies", [PROXY])
    proxy = client(PROXY)
    codes = [get(proxy, f"/api/v1/files/{plain_id}/metadata",
                 headers={"X-Forwarded-For": f"203.0.113.{n}, 10.0.0.9"}).status_code
             for n in range(5)]
    assert codes == [200, 200, 200, 429, 429]
    # another client behind the same proxy keeps its own allowance
    assert get(proxy, f"/api/v1/files/{plain_id}/metadata",
               headers={"X-Forwarded-For": "10.0.0.10"}).status_code == 200


def test_a_line_of_its_own_before_the_proxys_does_not_pick_the_bucket(monkeypatch, client,
                                                                       plain_id):
    # HAProxy's forwardfor adds its line after the client's instead of extending it.
    limit(monkeypatch, 3)
    monkeypatch.setattr(deps.config, "known_proxies", [PROXY])
    proxy = client(PROXY)
    codes = [get(proxy, f"/api/v1/files/{plain_id}/metadata",
                 headers=[("X-Forwarded-For", f"203.0.113.{n}"),
                          ("X-Forwarded-For", "10.0.0.9")]).status_code
             for n in range(5)]
    assert codes == [200, 200, 200, 429, 429]
    assert list(deps.rate_limiter._buckets) == ["key-a:10.0.0.9"]


def test_no_check_of_a_served_route_hops_to_a_worker_thread(tmp_path):
    """FastAPI runs a plain dependency on a worker thread; the key check under the rate limit
    must be swapped for its coroutine form too, or every request pays that hop."""
    import inspect

    def plain_checks(dependant):
        for sub in dependant.dependencies:
            if inspect.isfunction(sub.call) and not inspect.iscoroutinefunction(sub.call):
                yield sub.call.__name__
            yield from plain_checks(sub)

    app = make_app(str(tmp_path))
    routes = [r for r in app.routes if r.path.startswith("/api/v1/")]
    assert routes
    assert [name for r in routes for name in plain_checks(r.dependant)] == []
