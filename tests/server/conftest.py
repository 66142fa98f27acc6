"""Fixtures of the HTTP layer tests: tiny real containers written as the reader tests write
them."""

import dataclasses
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[1] / "reader"))

from klvr_fixtures import make_case  # noqa: E402
from band_records import NAMED  # noqa: E402
from klvrkit.format import Affine  # noqa: E402
from klvrkit.format.container import Container, write_container  # noqa: E402

SHAPE = (5, 12, 10, 3)


@pytest.fixture(scope="session")
def containers(tmp_path_factory):
    """name -> (path, Case): "plain" (per-frame mask, residuals), "nomask" (neither),
    "notransform" and "southup" (a transform with positive e)."""
    folder = tmp_path_factory.mktemp("containers")
    out = {}
    for name, kw, meta_change in [
        ("plain", {}, {}),
        ("nomask", {"mask": "no", "residuals": "no"}, {}),
        ("notransform", {"mask": "no"}, {"transform": None}),
        ("southup", {"mask": "static"},
         {"transform": Affine(20.0, 0.0, 1000.0, 0.0, 10.0, -500.0)}),
    ]:
        case = make_case(shape=SHAPE, **kw)
        case.meta = dataclasses.replace(case.meta, **meta_change)
        out[name] = (case.write(folder / f"{name}.klvr"), case)
    return out


@pytest.fixture(scope="session")
def named_containers(tmp_path_factory, containers, halo_containers):
    """`NAMED`'s key -> path: the "plain" container ("one" chunk) and a tiled one with halos
    ("many" chunks, one band) written again with other band records."""
    folder = tmp_path_factory.mktemp("named")
    sources = {"one": containers["plain"][0], "many": halo_containers["space", True][0]}
    out = {}
    for chunks, bands in NAMED:
        with Container.open(sources[chunks]) as c:
            meta = dataclasses.replace(c.meta, bands=NAMED[chunks, bands][0])
            blobs = [(e.file, c.read_chunk(e.file)) for e in c.manifest.chunks]
            path = folder / f"{chunks}-{bands}.klvr"
            write_container(path, meta, c.manifest, blobs)
        out[chunks, bands] = str(path)
    return out
