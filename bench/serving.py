"""The HTTP service layer over loopback, against the registry called directly in the same run.

1. Pixel-series requests per second for 8 loaded containers from 8 clients: through the example
   application (examples/serve.py under uvicorn, in its own process, API key checked and rate
   limiter on; each client a process of its own), and the same calls made on a `CubeService`
   directly from 8 threads; and, as a yardstick of the serving stack itself, the rate of a route
   that does nothing. The two sides alternate over a few rounds; each side's best is reported.
   Goal: through the server at least half the rate of the direct calls.
2. Latency of a metadata request while a long pixel series runs on another identifier, against
   its latency on an idle server. Goal: at most 2 times the idle one (different identifiers do
   not wait for each other).

It reports; it does not assert. `--quick` makes smaller containers and fewer requests.
"""

from __future__ import annotations

import os
import sys
import argparse
import contextlib
import io
import statistics
import subprocess
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "reader"))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))

KEY = "bench-key"
N_CONTAINERS = 8
SERIES_MODEL = dict(xy_hash_size=16, xy_base_resolution=16, xy_n_levels=16,
                    xy_per_level_scale=1.5, xy_features_per_level=2, t_hash_size=14,
                    t_base_resolution=8, t_n_levels=8, t_per_level_scale=1.5,
                    t_features_per_level=2, spatial_scale=1.0, decoder_hidden=64,
                    n_hidden_layers=2)
LONG_MODEL = dict(SERIES_MODEL, decoder_hidden=128, n_hidden_layers=4, t_n_levels=16,
                  xy_hash_size=18, t_hash_size=16, xy_features_per_level=4,
                  t_features_per_level=4)


def build(folder: str, quick: bool) -> tuple[str, str, tuple, tuple]:
    """(series container, long-series container, their shapes)."""
    from klvr_fixtures import make_case

    series_shape = (120, 64, 64, 4) if quick else (365, 64, 64, 4)
    long_shape = (2000, 16, 16, 4) if quick else (8000, 16, 16, 4)
    with contextlib.redirect_stdout(io.StringIO()):
        series = make_case(shape=series_shape, model_overrides=SERIES_MODEL,
                           n_outliers=2000).write(os.path.join(folder, "series.klvr"))
        long = make_case(shape=long_shape, mask="no", residuals="no",
                         model_overrides=LONG_MODEL).write(os.path.join(folder, "long.klvr"))
    return series, long, series_shape, long_shape


# ---- the server process ---------------------------------------------------------------------

def serve_forever(folder: str) -> None:
    """Run the example application on 127.0.0.1; print its URL, serve until stdin closes."""
    from http_app import make_app, serve
    from serve import json_answer

    app = make_app(folder)

    # the serving stack alone (no dependency, no registry), as a yardstick
    @app.get("/bench/noop/{file_id}")
    def noop(file_id: str, row: int, col: int):
        return json_answer(b"{}")

    with serve(app) as url:
        print(url, flush=True)
        sys.stdin.read()


@contextlib.contextmanager
def server_process(folder: str):
    key_file = os.path.join(folder, "keys")
    with open(key_file, "w", encoding="utf-8") as fh:
        fh.write(KEY + "\n")
    env = dict(os.environ, KLVRKIT_API_KEYS_FILE=key_file, KLVRKIT_RATE_LIMIT_ENABLED="1",
               KLVRKIT_RATE_LIMIT_REQUESTS="1000000000")
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", folder],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    try:
        url = proc.stdout.readline().strip()
        if not url.startswith("http://"):
            raise RuntimeError("the server process did not start")
        yield url
    finally:
        proc.stdin.close()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- measurements ---------------------------------------------------------------------------

def pixels(n: int, shape: tuple, seed: int) -> list[tuple[int, int]]:
    rng = np.random.default_rng(seed)
    return list(zip(rng.integers(0, shape[1], n).tolist(), rng.integers(0, shape[2], n).tolist()))


def rate(workers) -> float:
    """Calls per second of `workers` (callables returning their call count) run at once."""
    counts = []
    barrier = threading.Barrier(len(workers) + 1)

    def run(work):
        barrier.wait()
        counts.append(work())

    threads = [threading.Thread(target=run, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - t0)


@contextlib.contextmanager
def direct_hub(path: str):
    """A `CubeService` with the container loaded `N_CONTAINERS` times; (hub, identifiers)."""
    from klvrkit.server.services.readerhub import CubeService

    hub = CubeService()
    with contextlib.redirect_stdout(io.StringIO()):
        ids = [hub.load(path, mode="native_cpu") for _ in range(N_CONTAINERS)]
    for i in range(N_CONTAINERS):
        hub.pixel_series(ids[i], 0, 0)
    try:
        yield hub, ids
    finally:
        hub.unload_all()


def direct_rate(hub, ids: list[str], shape: tuple, n: int) -> float:
    def worker(i):
        def work():
            for row, col in pixels(n, shape, i):
                hub.pixel_series(ids[i], row, col)
            return n
        return work

    return rate([worker(i) for i in range(N_CONTAINERS)])


def client(url: str, source: str):
    import httpx

    return httpx.Client(base_url=url, headers={"X-API-Key": KEY}, timeout=120.0,
                        transport=httpx.HTTPTransport(local_address=source))


def load_remote(url: str, name: str) -> str:
    with client(url, "127.0.0.9") as c:
        r = c.post("/api/v1/load", json={"file_path": name, "mode": "native_cpu"})
        r.raise_for_status()
        return r.json()["file_id"]


# Client loops run in processes of their own, on the standard library's HTTP client: eight
# httpx clients sharing one interpreter lock top out near 850 requests/s against a server that
# answers nothing, and every processor second a client spends is one the server lacks, so the
# clients would be measured instead of the server.

def _series_client(url: str, source: str, path: str, points: list, barrier, results) -> None:
    import http.client
    import urllib.parse

    host, port = urllib.parse.urlsplit(url).netloc.split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=120, source_address=(source, 0))
    headers = {"X-API-Key": KEY}

    def get(row, col):
        conn.request("GET", f"{path}?row={row}&col={col}", headers=headers)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError(f"pixel series answered {r.status}: {body[:200]!r}")

    try:
        get(0, 0)
        barrier.wait()
        for row, col in points:
            get(row, col)
        results.put(len(points))
    finally:
        conn.close()


def http_rate(url: str, ids: list[str], shape: tuple, n: int,
              route: str = "/api/v1/files/{}/pixel") -> float:
    import multiprocessing as mp

    ctx = mp.get_context("spawn")
    barrier = ctx.Barrier(N_CONTAINERS + 1)
    results = ctx.Queue()
    procs = [ctx.Process(target=_series_client,
                         args=(url, f"127.0.1.{10 + i}", route.format(ids[i]),
                               pixels(n, shape, i), barrier, results))
             for i in range(N_CONTAINERS)]
    for p in procs:
        p.start()
    try:
        barrier.wait(120)
        t0 = time.perf_counter()
        total = sum(results.get(timeout=300) for _ in procs)
        return total / (time.perf_counter() - t0)
    finally:
        for p in procs:
            p.join(30)
            if p.is_alive():
                p.kill()


def metadata_latency(c, file_id: str, n: int) -> float:
    """Median milliseconds of `n` metadata requests in a row."""
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        c.get(f"/api/v1/files/{file_id}/metadata").raise_for_status()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def _long_series_client(url: str, long_id: str, stop, started, results) -> None:
    # raw bytes only: the answer is not parsed
    durations = []
    with client(url, "127.0.2.1") as c:
        while not stop.is_set():
            t0 = time.perf_counter()
            with c.stream("GET", f"/api/v1/files/{long_id}/pixel",
                          params={"row": 3, "col": 4}) as r:
                for _ in r.iter_raw():
                    pass
            durations.append(time.perf_counter() - t0)
            started.set()
    results.put(statistics.median(durations))


def latency_under_load(url: str, file_id: str, long_id: str, n: int) -> tuple[float, float, float]:
    """(idle ms, loaded ms, ms of one long series) of metadata requests on `file_id`."""
    import multiprocessing as mp

    ctx = mp.get_context("spawn")
    stop, started, results = ctx.Event(), ctx.Event(), ctx.Queue()
    with client(url, "127.0.2.2") as c:
        metadata_latency(c, file_id, 20)
        idle = metadata_latency(c, file_id, n)
        loader = ctx.Process(target=_long_series_client,
                             args=(url, long_id, stop, started, results))
        loader.start()
        try:
            if not started.wait(120):
                raise RuntimeError("the long series did not answer")
            loaded = metadata_latency(c, file_id, n)
        finally:
            stop.set()
            long_s = results.get(timeout=120)
            loader.join(30)
    return idle, loaded, long_s * 1e3


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller containers, fewer requests")
    ap.add_argument("--rounds", type=int, default=3, help="measurement rounds (best reported)")
    ap.add_argument("--serve", metavar="FOLDER", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        serve_forever(args.serve)
        return
    n_series = 40 if args.quick else 200
    n_latency = 60 if args.quick else 300
    rounds = 1 if args.quick else args.rounds
    direct, served, noop, idle, loaded, long_ms = ([] for _ in range(6))
    with tempfile.TemporaryDirectory() as folder:
        series, _long, shape, long_shape = build(folder, args.quick)
        with direct_hub(series) as (hub, direct_ids), server_process(folder) as url:
            ids = [load_remote(url, "series.klvr") for _ in range(N_CONTAINERS)]
            long_id = load_remote(url, "long.klvr")
            # Rounds alternate the two sides, so that a spell of load on a shared machine does
            # not fall on one side only; each side's best round is reported.
            for _ in range(rounds):
                direct.append(direct_rate(hub, direct_ids, shape, n_series))
                served.append(http_rate(url, ids, shape, n_series))
                noop.append(http_rate(url, ids, shape, n_series, route="/bench/noop/{}"))
                for out, value in zip((idle, loaded, long_ms),
                                      latency_under_load(url, ids[0], long_id, n_latency)):
                    out.append(value)
    direct, served, noop = max(direct), max(served), max(noop)
    idle, loaded, long_ms = min(idle), min(loaded), statistics.median(long_ms)
    T, H, W, C = shape
    print(f"pixel series: {N_CONTAINERS} containers {T}x{H}x{W}x{C} (mask, residuals), "
          f"{N_CONTAINERS} threads x {n_series} requests, best of {rounds} rounds")
    print(f"  registry directly  {direct:9.0f} series/s")
    print(f"  through HTTP       {served:9.0f} series/s")
    print(f"  an empty route     {noop:9.0f} requests/s (the serving stack alone)")
    print(f"  ratio {served / direct:.2f} (goal at least 0.5)")
    print(f"metadata latency, median of {n_latency} (best round), while a {long_shape[0]}-frame "
          f"series ({long_ms:.0f} ms each) runs on another identifier")
    print(f"  idle server        {idle:9.2f} ms")
    print(f"  under load         {loaded:9.2f} ms")
    print(f"  ratio {loaded / idle:.2f} (goal at most 2)")


if __name__ == "__main__":
    main()
