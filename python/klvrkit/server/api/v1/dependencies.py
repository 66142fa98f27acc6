"""Request dependencies of the HTTP application's routes: the API-key check, the loaded-file and
pixel-bounds checks against the registry of loaded containers, and the per-key, per-client
sliding-window rate limit of the requests whose key passed the check.

Importing this module creates the registry (`readerhub_instance`), the "X-API-Key" header
scheme `api_key_header` and the process-wide `rate_limiter`, built from the settings of
`klvrkit.server.config` as they are at import.
"""

import bisect
import hmac
import time
from typing import Optional

from fastapi import Depends, HTTPException, Request, status
from fastapi.security import APIKeyHeader

from klvrkit._argcheck import as_int
from klvrkit._locks import new_lock
from klvrkit.server.config import config
from klvrkit.server.services.readerhub import readerhub_instance

__all__ = [
    "RateLimiter",
    "api_key_header",
    "get_client_ip",
    "get_file_id_or_404",
    "rate_limit_dependency",
    "rate_limiter",
    "validate_pixel_coords",
    "verify_api_key",
]

class _KeyHeader(APIKeyHeader):
    """FastAPI's header scheme, giving the key as the text its bytes spell in UTF-8."""

    async def __call__(self, request: Request) -> Optional[str]:
        value = await super().__call__(request)
        if value is None:
            return None
        # The server hands header bytes on as Latin-1 text, whose Latin-1 encoding is the bytes
        # sent. Bytes that are not UTF-8 stay escapes, equal only to a key of the same bytes
        # (as the environment gives such a key).
        return value.encode("latin-1").decode("utf-8", "surrogateescape")


api_key_header = _KeyHeader(name="X-API-Key", scheme_name="APIKeyHeader", auto_error=False)


def _clock() -> float:
    """The wall clock the limiter reads, in seconds since the epoch (tests replace it)."""
    return time.time()


def _key_bytes(text: str) -> bytes:
    # one byte string per text, whatever it holds (lone surrogates included): equal bytes are
    # equal texts
    return text.encode("utf-8", "surrogatepass")


# ---- API key, file and pixel checks --------------------------------------------------------

def verify_api_key(api_key: Optional[str] = Depends(api_key_header)) -> str:
    """The key when it is one of `config.api_keys`, compared as text; 401 without a key, 403
    for any other key. No configured key admits nobody. Over HTTP the key is the text the
    header's bytes spell in UTF-8 (`api_key_header`), so a call with the same text gives the
    same answer."""
    if not api_key:
        raise HTTPException(status_code=status.HTTP_401_UNAUTHORIZED,
                            detail="Missing API key. Provide X-API-Key header.")
    presented = _key_bytes(api_key)
    matched = False
    # Every configured key is compared, in constant time each, so neither how much of a key
    # matches nor which key matched shows in the answer's timing.
    for known in config.api_keys:
        matched |= hmac.compare_digest(presented, _key_bytes(known))
    if not matched:
        raise HTTPException(status_code=status.HTTP_403_FORBIDDEN, detail="Invalid API key.")
    return api_key


def get_file_id_or_404(file_id: str) -> str:
    """`file_id` when it names a loaded container; 404 otherwise."""
    if readerhub_instance.is_loaded(file_id):
        return file_id
    raise HTTPException(
        status_code=status.HTTP_404_NOT_FOUND,
        detail=f"No loaded file found with ID: {file_id}. "
               "Load the file first using POST /api/v1/load.",
    )


def validate_pixel_coords(file_id: str, row: int, col: int) -> tuple[int, int]:
    """(row, col) when both lie inside the loaded container's first chunk; 400 naming every
    axis out of bounds otherwise."""
    meta = readerhub_instance.get_metadata(file_id)
    height, width = meta["height"], meta["width"]
    errors = []
    if row < 0 or row >= height:
        errors.append(f"row={row} is outside bounds [0, {height - 1}]")
    if col < 0 or col >= width:
        errors.append(f"col={col} is outside bounds [0, {width - 1}]")
    if errors:
        raise HTTPException(
            status_code=status.HTTP_400_BAD_REQUEST,
            detail=f"Invalid coordinates: {'; '.join(errors)}. "
                   f"Dataset dimensions: height={height}, width={width}",
        )
    return row, col


# ---- rate limit ----------------------------------------------------------------------------

class RateLimiter:
    """At most `requests` admitted requests per API key and client address within any
    `window_seconds`, in this process's memory."""

    def __init__(self, requests, window_seconds):
        self.requests = as_int(requests, "requests")
        self.window_seconds = as_int(window_seconds, "window_seconds")
        # A refusal needs an oldest admitted stamp to tell when to retry; below 1 there is none.
        if self.requests < 1:
            raise ValueError(f"requests must be at least 1, got {self.requests}")
        self._buckets: dict[str, list[float]] = {}
        self._lock = new_lock()
        self._last_cleanup: Optional[float] = None
        # While the clock never went back, every bucket is in time order and is trimmed by
        # bisection instead of a pass over all its stamps.
        self._latest = float("-inf")
        self._in_order = True

    def _get_key(self, api_key: str, client_ip: str) -> str:
        return f"{api_key}:{client_ip}"

    def is_allowed(self, api_key: str, client_ip: str) -> tuple[bool, dict]:
        """(admitted, {"limit", "remaining", "retry_after"}); an admitted request is recorded."""
        key = self._get_key(api_key, client_ip)
        with self._lock:
            now = _clock()
            # Buckets of keys that went quiet are dropped here, at most once per window, so
            # the map holds only keys seen within about the last two windows.
            if self._last_cleanup is None:
                self._last_cleanup = now
            elif now - self._last_cleanup >= self.window_seconds:
                self._cleanup_locked(now)
            window_start = now - self.window_seconds
            if self._in_order and now >= self._latest:
                self._latest = now
                stamps = self._buckets.setdefault(key, [])
                del stamps[:bisect.bisect_right(stamps, window_start)]
            else:
                self._in_order = False
                stamps = [t for t in self._buckets.get(key, ()) if t > window_start]
                self._buckets[key] = stamps
            current_count = len(stamps)
            remaining = max(self.requests - current_count, 0)
            if current_count >= self.requests:
                oldest_in_window = min(stamps)
                retry_after = int(oldest_in_window + self.window_seconds - now) + 1
                return False, {"limit": self.requests, "remaining": 0,
                               "retry_after": retry_after}
            stamps.append(now)
            return True, {"limit": self.requests, "remaining": remaining - 1, "retry_after": 0}

    def cleanup(self) -> int:
        """Remove the buckets with no stamp left in the window; how many were removed."""
        with self._lock:
            return self._cleanup_locked(_clock())

    def _cleanup_locked(self, now: float) -> int:
        cutoff = now - self.window_seconds
        expired_keys = [k for k, stamps in self._buckets.items()
                        if all(t < cutoff for t in stamps)]
        for k in expired_keys:
            del self._buckets[k]
        self._last_cleanup = now
        return len(expired_keys)


def get_client_ip(request: Request) -> str:
    """The client address that keys the rate limit. Forwarded-address headers count only from
    a peer in `config.known_proxies`: "X-Forwarded-For" (all its lines, joined in order) is
    walked from the right (each proxy appends the address it saw), skipping blanks and known
    proxies, and its first other address is taken; else "X-Real-IP" (its last line); else the
    peer address, or "unknown" without one."""
    peer = request.client.host if request.client is not None else None
    if peer is not None:
        known = config.known_proxies
        if peer in known:
            # A proxy may append a line of its own rather than extend the client's; repeated
            # lines are one list, so the client's first line must not decide.
            forwarded = ",".join(request.headers.getlist("X-Forwarded-For"))
            if forwarded:
                for element in reversed(forwarded.split(",")):
                    address = element.strip()
                    if address and address not in known:
                        return address
            # One address, set by the proxy; one that adds its line after the client's own
            # is the last.
            real_ip = request.headers.getlist("X-Real-IP")
            if real_ip and real_ip[-1]:
                return real_ip[-1]
        return peer
    return "unknown"


rate_limiter = RateLimiter(requests=config.rate_limit_requests,
                           window_seconds=config.rate_limit_window_seconds)


def rate_limit_dependency(request: Request, api_key: str = Depends(verify_api_key)) -> str:
    """The verified key when the request fits its bucket (or the limiter is off); 429 with
    "X-RateLimit-Limit", "X-RateLimit-Remaining" and "Retry-After" otherwise. A key that
    `verify_api_key` refuses never gets here: it is neither counted nor limited."""
    if not config.rate_limit_enabled:
        return api_key
    client_ip = get_client_ip(request)
    allowed, info = rate_limiter.is_allowed(api_key, client_ip)
    if not allowed:
        raise HTTPException(
            status_code=status.HTTP_429_TOO_MANY_REQUESTS,
            detail=f"Rate limit exceeded. Retry after {info['retry_after']} seconds.",
            headers={"X-RateLimit-Limit": str(info["limit"]),
                     "X-RateLimit-Remaining": str(info["remaining"]),
                     "Retry-After": str(info["retry_after"])},
        )
    return api_key
