"""`gated`: a method run behind its object's `_gate`, a `_codec.CallGate`, so that one thread at
a time is inside the object's queries. Their work is mostly interpreter work that hands the GIL
around at every array copy; threads queued behind the gate sleep instead of contending for it."""

from __future__ import annotations

import functools

__all__ = ["gated"]


def gated(method):
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        with self._gate:
            return method(self, *args, **kwargs)
    return call
