"""`write_yaml_atomically`: a YAML document written under a temporary name and moved over its
target, so a failed write leaves what was there."""

from __future__ import annotations

import io
import os
from collections.abc import Mapping

from klvrkit.format.tempfiles import TempBeside

__all__ = ["write_yaml_atomically"]


def write_yaml_atomically(path: str | os.PathLike, doc: Mapping) -> None:
    """Dump ``doc`` in block style with its keys in insertion order to ``path``.

    The folder of ``path`` must exist. An existing file keeps its permission bits; a new one
    gets 0644. PyYAML is imported here, so callers that never write need not have it.
    """
    import yaml

    target = os.fspath(path)
    try:
        mode = os.stat(target).st_mode & 0o777
    except FileNotFoundError:
        mode = 0o644
    with TempBeside(target) as tmp:
        # the mode exactly, whatever the umask takes away
        os.fchmod(tmp.file.fileno(), mode)
        text = io.TextIOWrapper(tmp.file, encoding="utf-8")
        yaml.safe_dump(doc, text, default_flow_style=False, sort_keys=False, allow_unicode=True)
        text.detach()
        tmp.commit()
