"""The request dependencies called directly: the key comparison, the pixel-bounds texts, and the
rate limiter's window arithmetic on a replaced clock (so window edges are exact)."""

import inspect
import os
import subprocess
import sys
import threading
from types import SimpleNamespace

import pytest
from fastapi import HTTPException

from childenv import child_env
from klvrkit.server.api.v1 import dependencies as deps
from klvrkit.server.api.v1.dependencies import RateLimiter


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(deps, "_clock", clock)
    return clock


def refusal(call):
    with pytest.raises(HTTPException) as info:
        call()
    return info.value.status_code, info.value.detail


# ---- API key -------------------------------------------------------------------------------

@pytest.mark.parametrize("keys, presented, answer", [
    (("key-a", "key-b"), "key-b", "key-b"),
    (("key-a", "key-b"), None, (401, "Missing API key. Provide X-API-Key header.")),
    (("key-a", "key-b"), "", (401, "Missing API key. Provide X-API-Key header.")),
    (("key-a", "key-b"), "key-c", (403, "Invalid API key.")),
    (("key-a", "key-b"), "KEY-A", (403, "Invalid API key.")),
    (("key-a", "key-b"), " key-a ", (403, "Invalid API key.")),
    (("key-a", "key-b"), "key-a\n", (403, "Invalid API key.")),
    (("key-a",), "key-", (403, "Invalid API key.")),
    # texts are compared as texts, whatever their script
    (("clé",), "clé", "clé"),
    (("ключ", "key-a"), "ключ", "ключ"),
    (("ключ",), "КЛЮЧ", (403, "Invalid API key.")),
    # the Latin-1 reading of the UTF-8 bytes of "clé" is another text
    (("clé",), "clé".encode().decode("latin-1"), (403, "Invalid API key.")),
    # the escape of a byte that is not UTF-8 (as the environment gives one) equals only itself
    (("clé",), "cl\udce9", (403, "Invalid API key.")),
    (("cl\udce9",), "cl\udce9", "cl\udce9"),
    (("\udcff", "key-a"), "key-a", "key-a"),
    (("key-a",), "\ud800", (403, "Invalid API key.")),
    ((), None, (401, "Missing API key. Provide X-API-Key header.")),
    ((), "anything", (403, "Invalid API key.")),
    ((), "", (401, "Missing API key. Provide X-API-Key header.")),
])
def test_verify_api_key(monkeypatch, keys, presented, answer):
    monkeypatch.setattr(deps.config, "api_keys", keys)
    if isinstance(answer, str):
        assert deps.verify_api_key(presented) == answer
    else:
        assert refusal(lambda: deps.verify_api_key(presented)) == answer


@pytest.mark.parametrize("presented", ["key-a", "key-c", "zzz"])
def test_every_configured_key_is_compared_in_constant_time(monkeypatch, presented):
    keys = ("key-a", "key-b", "key-c")
    monkeypatch.setattr(deps.config, "api_keys", keys)
    calls = []
    real = deps.hmac.compare_digest

    def recording(a, b):
        calls.append((a, b))
        return real(a, b)

    monkeypatch.setattr(deps.hmac, "compare_digest", recording)
    try:
        deps.verify_api_key(presented)
    except HTTPException:
        pass
    assert calls == [(presented.encode(), k.encode()) for k in keys]


# ---- file identifier and pixel bounds ------------------------------------------------------

class Registry:
    def __init__(self, loaded):
        self.loaded = loaded

    def is_loaded(self, file_id):
        return file_id in self.loaded

    def get_metadata(self, file_id):
        return self.loaded[file_id]


@pytest.fixture
def registry(monkeypatch):
    registry = Registry({"f": {"height": 100, "width": 200}})
    monkeypatch.setattr(deps, "readerhub_instance", registry)
    return registry


def test_file_identifier_check(registry):
    assert deps.get_file_id_or_404("f") == "f"
    assert refusal(lambda: deps.get_file_id_or_404("abc")) == (
        404, "No loaded file found with ID: abc. Load the file first using POST /api/v1/load.")


@pytest.mark.parametrize("row, col, detail", [
    (0, 0, None),
    (99, 199, None),
    (100, 5, "Invalid coordinates: row=100 is outside bounds [0, 99]. "
              "Dataset dimensions: height=100, width=200"),
    (-1, 200, "Invalid coordinates: row=-1 is outside bounds [0, 99]; "
              "col=200 is outside bounds [0, 199]. Dataset dimensions: height=100, width=200"),
    (5, -3, "Invalid coordinates: col=-3 is outside bounds [0, 199]. "
            "Dataset dimensions: height=100, width=200"),
])
def test_pixel_bounds(registry, row, col, detail):
    if detail is None:
        assert deps.validate_pixel_coords("f", row, col) == (row, col)
    else:
        assert refusal(lambda: deps.validate_pixel_coords("f", row, col)) == (400, detail)


def test_pixel_bounds_of_an_unloaded_identifier_is_the_registry_error(registry):
    with pytest.raises(KeyError):
        deps.validate_pixel_coords("gone", 0, 0)


# ---- rate limiter --------------------------------------------------------------------------

@pytest.mark.parametrize("requests, window, expected", [
    (3, 60, (3, 60)),
    (3.9, 60.7, (3, 60)),
    (True, 1, (1, 1)),
])
def test_limiter_settings(requests, window, expected):
    limiter = RateLimiter(requests=requests, window_seconds=window)
    assert (limiter.requests, limiter.window_seconds) == expected
    assert limiter._buckets == {}


@pytest.mark.parametrize("requests, error, message", [
    (0, ValueError, "requests must be at least 1, got 0"),
    (-2, ValueError, "requests must be at least 1, got -2"),
    (0.5, ValueError, "requests must be at least 1, got 0"),
    ("3", TypeError, "requests must be a number, got str"),
])
def test_limits_below_one_are_refused(requests, error, message):
    with pytest.raises(error, match=message):
        RateLimiter(requests=requests, window_seconds=60)


@pytest.mark.parametrize("api_key, client_ip, key", [
    ("k", "1.2.3.4", "k:1.2.3.4"), ("", "", ":"), ("a:b", "c", "a:b:c"), ("k", "::1", "k:::1"),
])
def test_bucket_key(api_key, client_ip, key):
    assert RateLimiter(1, 1)._get_key(api_key, client_ip) == key


def test_limit_three_in_a_minute(clock):
    limiter = RateLimiter(requests=3, window_seconds=60)
    answers = []
    for dt in (0.0, 1.0, 2.0, 3.0):
        clock.now = 1000.0 + dt
        answers.append(limiter.is_allowed("k", "ip"))
    assert answers == [
        (True, {"limit": 3, "remaining": 2, "retry_after": 0}),
        (True, {"limit": 3, "remaining": 1, "retry_after": 0}),
        (True, {"limit": 3, "remaining": 0, "retry_after": 0}),
        (False, {"limit": 3, "remaining": 0, "retry_after": 58}),
    ]
    assert list(answers[0][1]) == ["limit", "remaining", "retry_after"]
    # the refusal was not recorded; a stamp exactly window_seconds old no longer counts
    assert limiter._buckets["k:ip"] == [1000.0, 1001.0, 1002.0]
    clock.now = 1060.0
    assert limiter.is_allowed("k", "ip") == (True, {"limit": 3, "remaining": 0, "retry_after": 0})
    assert limiter._buckets["k:ip"] == [1001.0, 1002.0, 1060.0]


@pytest.mark.parametrize("times", [
    [0, 10, 20, 30, 59, 60, 61, 70, 120, 121, 200],                # in order, edges exact
    [0, 10, 20, 5, 30, 65, 66, 80, 200],                           # the clock steps back once
    [100, 50, 40, 101, 150, 160, 95, 300],                         # and again, below earlier stamps
])
def test_trimming_follows_the_window_whatever_the_clock_does(clock, times):
    limiter = RateLimiter(requests=3, window_seconds=60)
    model: list[float] = []      # every admitted stamp still inside the window, as the rule says
    for t in times:
        clock.now = 1000.0 + t
        model = [s for s in model if s > clock.now - 60]
        admitted = len(model) < 3
        if admitted:
            model.append(clock.now)
        assert limiter.is_allowed("k", "ip")[0] is admitted, t
        assert limiter._buckets["k:ip"] == model, t


@pytest.mark.parametrize("seconds_left, retry_after", [(12.3, 13), (0.2, 1), (5.0, 6), (60, 61)])
def test_retry_after_rounding(clock, seconds_left, retry_after):
    limiter = RateLimiter(requests=1, window_seconds=60)
    assert limiter.is_allowed("k", "ip")[0]
    clock.now = 1000.0 + 60 - seconds_left
    assert limiter.is_allowed("k", "ip") == (
        False, {"limit": 1, "remaining": 0, "retry_after": retry_after})


def test_buckets_are_per_key_and_per_address(clock):
    limiter = RateLimiter(requests=1, window_seconds=60)
    assert [limiter.is_allowed(k, ip)[0] for k, ip in
            [("a", "1"), ("a", "1"), ("a", "2"), ("b", "1")]] == [True, False, True, True]


def test_cleanup_boundary(clock):
    limiter = RateLimiter(requests=5, window_seconds=60)
    assert limiter.cleanup() == 0
    cutoff = clock.now - 60
    limiter._buckets = {"old": [cutoff - 5, cutoff - 0.5], "empty": [],
                        "edge": [cutoff - 9, cutoff], "new": [cutoff + 1]}
    assert limiter.cleanup() == 2
    assert list(limiter._buckets) == ["edge", "new"]


def test_quiet_buckets_are_dropped_once_per_window(clock):
    limiter = RateLimiter(requests=5, window_seconds=60)
    for now, key in [(0.0, "a"), (30.0, "b"), (61.0, "c")]:
        clock.now = now
        limiter.is_allowed(key, "ip")
    # at 61 the cleanup ran: a (stamp 0, older than 1) went, b stayed
    assert sorted(limiter._buckets) == ["b:ip", "c:ip"]
    clock.now = 100.0       # b's stamp is now old, but the last cleanup was less than 60 s ago
    limiter.is_allowed("d", "ip")
    assert sorted(limiter._buckets) == ["b:ip", "c:ip", "d:ip"]
    clock.now = 121.0
    limiter.is_allowed("e", "ip")
    assert sorted(limiter._buckets) == ["c:ip", "d:ip", "e:ip"]


def test_buckets_of_many_clients_stay_bounded(clock):
    limiter = RateLimiter(requests=2, window_seconds=10)
    most = 0
    for step in range(400):             # a new address every quarter second, for 100 s
        clock.now = 1000.0 + step * 0.25
        limiter.is_allowed("k", f"10.0.{step // 256}.{step % 256}")
        most = max(most, len(limiter._buckets))
    assert most <= 80                   # two windows' worth, not all 400


def test_concurrent_requests_never_take_more_than_the_limit(clock):
    limiter = RateLimiter(requests=100, window_seconds=60)
    admitted = []
    at_once(lambda: admitted.append(sum(limiter.is_allowed("k", "ip")[0] for _ in range(50))))
    assert sum(admitted) == 100


def at_once(work, n_threads=8):
    """`work` on `n_threads` threads let go together; every thread has ended on return."""
    barrier = threading.Barrier(n_threads)

    def worker():
        barrier.wait(5)
        work()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads)


def test_the_limiter_takes_the_verified_key_and_off_returns_it_at_once(monkeypatch):
    # the framework runs the key check first and hands its result to the limiter
    default = inspect.signature(deps.rate_limit_dependency).parameters["api_key"].default
    assert default.dependency is deps.verify_api_key

    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"the request's {name} was read")

    monkeypatch.setattr(deps.config, "rate_limit_enabled", False)
    monkeypatch.setattr(deps, "rate_limiter", RateLimiter(requests=1, window_seconds=60))
    assert [deps.rate_limit_dependency(Untouchable(), "key-a") for _ in range(3)] == \
        ["key-a"] * 3
    assert deps.rate_limiter._buckets == {}


def test_no_peer_is_keyed_unknown():
    assert deps.get_client_ip(SimpleNamespace(client=None, headers={"X-Real-IP": "1.1.1.1"})) \
        == "unknown"


# ---- module import -------------------------------------------------------------------------

@pytest.mark.parametrize("env, code, out", [
    ({"KLVRKIT_RATE_LIMIT_REQUESTS": "7", "KLVRKIT_RATE_LIMIT_WINDOW_SECONDS": "9"},
     "from klvrkit.server.api.v1 import dependencies as d\n"
     "d.config.rate_limit_requests = 1\n"
     "print(d.rate_limiter.requests, d.rate_limiter.window_seconds)", "7 9"),
    # the package and the settings load without the web framework
    ({}, "import sys, klvrkit, klvrkit.server, klvrkit.server.config\n"
         "print('fastapi' in sys.modules)", "False"),
], ids=["limiter-from-settings", "no-framework-at-import"])
def test_module_import(env, code, out):
    result = run_python(code, env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == out


def test_bad_settings_fail_the_import():
    result = run_python("import klvrkit.server.api.v1.dependencies",
                        {"KLVRKIT_RATE_LIMIT_REQUESTS": "many"})
    assert result.returncode != 0
    assert "ValueError: KLVRKIT_RATE_LIMIT_REQUESTS must be a whole number, got 'many'" in \
        result.stderr


def run_python(code, env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("KLVRKIT_")}
    return subprocess.run([sys.executable, "-c", code], env=child_env(base=clean, **env),
                          capture_output=True, text=True, timeout=60)
