"""The HTTP service's settings, `config`: accepted API keys, rate-limit settings and the proxies
whose forwarded-address headers are trusted, read once from ``KLVRKIT_``-prefixed environment
variables when this module is loaded.

| variable | meaning | default |
|---|---|---|
| ``KLVRKIT_API_KEYS_FILE`` | a UTF-8 file (with or without a byte-order mark) with one API key per line (blank lines and lines starting with "#" are skipped) | none |
| ``KLVRKIT_API_KEYS`` | comma-separated API keys, when no file is named | none |
| ``KLVRKIT_RATE_LIMIT_ENABLED`` | "1", "true", "yes", "on" or "0", "false", "no", "off" | on |
| ``KLVRKIT_RATE_LIMIT_REQUESTS`` | requests admitted per client and key within one window | 100 |
| ``KLVRKIT_RATE_LIMIT_WINDOW_SECONDS`` | length of the sliding window in seconds | 60 |
| ``KLVRKIT_KNOWN_PROXIES`` | comma-separated peer addresses of trusted reverse proxies | none |

There is no built-in key: with no key configured every request is refused. The file form keeps
keys out of the environment that process inspection tools show. No repr, message or log line
shows a key.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, field

__all__ = ["ServerConfig", "config", "load_config"]

_PREFIX = "KLVRKIT_"
_TRUE = frozenset({"1", "true", "yes", "on"})
_FALSE = frozenset({"0", "false", "no", "off"})


@dataclass(eq=False)
class ServerConfig:
    """Settings of the HTTP service layer; `api_keys` empty admits no request."""

    api_keys: tuple[str, ...] = field(default=())
    rate_limit_enabled: bool = True
    rate_limit_requests: int = 100
    rate_limit_window_seconds: int = 60
    known_proxies: list[str] = field(default_factory=list)

    def __repr__(self) -> str:
        n = len(self.api_keys)
        return (f"ServerConfig(api_keys=<{n} key{'' if n == 1 else 's'}>, "
                f"rate_limit_enabled={self.rate_limit_enabled!r}, "
                f"rate_limit_requests={self.rate_limit_requests!r}, "
                f"rate_limit_window_seconds={self.rate_limit_window_seconds!r}, "
                f"known_proxies={self.known_proxies!r})")

    __str__ = __repr__


def _split(text: str) -> list[str]:
    return [part.strip() for part in text.split(",") if part.strip()]


def _keys_from_file(var: str, path: str) -> tuple[str, ...]:
    # Messages name the variable and the path only: never a line of the file.
    try:
        with open(path, "rb") as fh:
            raw = fh.read()
    except OSError as e:
        raise ValueError(f"{var}: cannot read the key file {path!r}: {e.strerror}") from None
    try:
        # Editors on Windows save UTF-8 with a byte-order mark; kept, it would join the first key.
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise ValueError(f"{var}: the key file {path!r} is not UTF-8 text") from None
    lines = (line.strip() for line in text.splitlines())
    return tuple(line for line in lines if line and not line.startswith("#"))


def _flag(var: str, text: str) -> bool:
    value = text.strip().lower()
    if value in _TRUE:
        return True
    if value in _FALSE:
        return False
    raise ValueError(f"{var} must be one of 1, true, yes, on, 0, false, no, off; got {text!r}")


def _positive_int(var: str, text: str) -> int:
    try:
        value = int(text.strip())
    except ValueError:
        raise ValueError(f"{var} must be a whole number, got {text!r}") from None
    if value < 1:
        raise ValueError(f"{var} must be at least 1, got {value}")
    return value


def load_config(environ: Mapping[str, str] | None = None) -> ServerConfig:
    """The settings given by `environ` (the process environment when None); a value that
    cannot be used raises `ValueError` naming its variable."""
    env = os.environ if environ is None else environ

    def get(name: str) -> str | None:
        value = env.get(_PREFIX + name)
        return None if value is None or value.strip() == "" else value

    key_file, key_list = get("API_KEYS_FILE"), get("API_KEYS")
    if key_file is not None and key_list is not None:
        raise ValueError(f"set only one of {_PREFIX}API_KEYS_FILE and {_PREFIX}API_KEYS")
    cfg = ServerConfig()
    if key_file is not None:
        cfg.api_keys = _keys_from_file(_PREFIX + "API_KEYS_FILE", key_file)
    elif key_list is not None:
        cfg.api_keys = tuple(_split(key_list))
    if (text := get("RATE_LIMIT_ENABLED")) is not None:
        cfg.rate_limit_enabled = _flag(_PREFIX + "RATE_LIMIT_ENABLED", text)
    if (text := get("RATE_LIMIT_REQUESTS")) is not None:
        cfg.rate_limit_requests = _positive_int(_PREFIX + "RATE_LIMIT_REQUESTS", text)
    if (text := get("RATE_LIMIT_WINDOW_SECONDS")) is not None:
        cfg.rate_limit_window_seconds = _positive_int(_PREFIX + "RATE_LIMIT_WINDOW_SECONDS",
                                                      text)
    if (text := get("KNOWN_PROXIES")) is not None:
        cfg.known_proxies = _split(text)
    return cfg


config = load_config()
