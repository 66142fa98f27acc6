"""The dataset's chunk-reader cache as the viewer's cache dialog uses it: statistics of the
resident readers, a new limit releasing the least recently used ones, a refused limit, and both
on a closed dataset (own and shared pools)."""

import pytest

from klvrkit.dataset.cache import ChunkReaderPool
from klvrkit.dataset.dataset import KLVRDataset


def _read_chunks_in_order(ds, order):
    for key in order:
        ds._chunk_reader(next(e for e in ds.manifest.chunks if tuple(e.id) == key))


def test_statistics_sum_the_resident_readers_estimates(tiled_2x2):
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        ds.read(t=0)
        info = ds.chunk_reader_cache_info()
        keys = list(ds._chunk_readers)
        readers = [ds._pool._entries[(ds._source, k)].reader for k in keys]
        assert info["entries"] == len(readers) == 4
        assert info["estimated_resident_bytes"] == sum(r.estimated_resident_bytes
                                                       for r in readers) > 0
        assert info["decoder_pool"] is None


@pytest.mark.parametrize("limit, kept", [(4, 4), (9, 4), (3, 3), (1, 1)])
def test_a_new_limit_releases_the_least_recently_used(tiled_2x2, limit, kept):
    with KLVRDataset(tiled_2x2.path, mode="native_cpu") as ds:
        order = [(0, 1, 1), (0, 0, 0), (0, 1, 0), (0, 0, 1)]
        _read_chunks_in_order(ds, order)
        assert ds.set_max_cached_readers(limit) == 4 - kept
        assert list(ds._chunk_readers) == order[4 - kept:]
        assert ds.max_cached_readers == limit
        assert ds.chunk_reader_cache_info()["entries"] == kept


@pytest.mark.parametrize("n", [0, -3, 2.0, True, "4", None])
def test_refused_limits_keep_the_readers(tiled_2x2, n):
    with KLVRDataset(tiled_2x2.path, mode="native_cpu", max_cached_readers=3) as ds:
        ds.read(t=0)
        with pytest.raises(ValueError, match=f"positive integer, got {n!r}"):
            ds.set_max_cached_readers(n)
        assert ds.max_cached_readers == 3 and ds.chunk_reader_cache_info()["entries"] == 3


@pytest.mark.parametrize("shared", [False, True])
def test_a_closed_dataset_reports_nothing_resident_and_keeps_a_limit(tiled_2x2, shared):
    pool = ChunkReaderPool(1 << 30) if shared else None
    ds = KLVRDataset(tiled_2x2.path, mode="native_cpu", reader_pool=pool)
    ds.read(t=0)
    ds.close()
    info = ds.chunk_reader_cache_info()
    assert (info["entries"], info["estimated_resident_bytes"]) == (0, 0)
    assert ds.set_max_cached_readers(2) == 0 and ds.max_cached_readers == 2
    if shared:  # the shared pool's readers outlive the dataset untouched
        assert pool.info()["entries"] == 4
