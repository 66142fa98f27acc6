"""`write_yaml_atomically`: a YAML document written under a temporary name and moved over its
target, so a failed write leaves what was there."""

from __future__ import annotations

import os
import tempfile
from collections.abc import Mapping

__all__ = ["write_yaml_atomically"]


def write_yaml_atomically(path: str | os.PathLike, doc: Mapping) -> None:
    """Dump ``doc`` in block style with its keys in insertion order to ``path``.

    The folder of ``path`` must exist. An existing file keeps its permission bits; a new one
    gets 0644. PyYAML is imported here, so callers that never write need not have it.
    """
    import yaml

    target = os.fspath(path)
    folder = os.path.dirname(target) or "."
    try:
        mode = os.stat(target).st_mode & 0o777
    except FileNotFoundError:
        mode = 0o644
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".", suffix=".yaml.tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            # mkstemp makes the file private; the result keeps the mode of the file it replaces
            os.fchmod(fh.fileno(), mode)
            yaml.safe_dump(doc, fh, default_flow_style=False, sort_keys=False, allow_unicode=True)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
