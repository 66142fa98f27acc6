"""Stand-ins for the dataset layer, the facade and the overview reader, for the viewer's
opening step: each shape of metadata, mask and overview a container may have, and the calls
the viewer makes on them."""

from types import SimpleNamespace

import numpy as np

TIMES = ["2021-01-01T00:00:00Z", "2021-01-09T00:00:00Z", "2021-01-17T12:00:00Z"]


class FakeOpen:
    """What the next opened container looks like; every dataset made is kept in `opened` and
    every call in `log`."""

    def __init__(self):
        self.shape = [3, 40, 30, 4]
        self.dtype = "float32"
        self.timestamps = list(TIMES)
        self.mask = False
        self.mask_is_static = False
        self.no_static_attribute = False
        self.overview = None          # None, an array, or an exception to raise
        self.chunks = 2
        self.dataset_error = None
        self.opened, self.log = [], []

    def meta(self):
        meta = {"shape": list(self.shape), "dtype": self.dtype,
                "global_start_date": TIMES[0], "global_end_date": TIMES[-1]}
        if self.timestamps is not None:
            meta["timestamps"] = list(self.timestamps)
        if self.dtype is None:
            del meta["dtype"]
        return meta

    def dataset(self, path, *, mode, max_cached_readers, decoder_pool):
        self.log.append(("dataset", path, mode, max_cached_readers, decoder_pool))
        if self.dataset_error is not None:
            raise self.dataset_error
        ds = SimpleNamespace(path=path, mode=mode, closed=False, decoder_pool=decoder_pool,
                             _container=SimpleNamespace(path=path),
                             manifest=SimpleNamespace(chunks=[object()] * self.chunks),
                             shape=tuple(self.shape))

        def close():
            self.log.append(("close", path))
            ds.closed = True

        ds.close = close
        self.opened.append(ds)
        return ds

    def shim(self, ds):
        self.log.append(("shim", ds.path))
        fake = self
        reader = SimpleNamespace(
            mode=ds.mode, device={"native_cpu": "cpu"}.get(ds.mode, "gpu"),
            mask_vol=object() if fake.mask else None, model=object(),
            dataset_meta=fake.meta(), reset=ds.close)
        if not fake.no_static_attribute:
            reader.mask_is_static = fake.mask_is_static
        return reader

    def read_overview(self, container):
        self.log.append(("overview", container.path))
        if isinstance(self.overview, Exception):
            raise self.overview
        if self.overview is None:
            return None
        return self.overview, None

    def install(self, monkeypatch):
        import klvrkit.dataset.dataset as dataset
        import klvrkit.overview as overview
        import klvrkit.viewer.tilefacade as tilefacade

        monkeypatch.setattr(dataset, "KLVRDataset", self.dataset)
        monkeypatch.setattr(tilefacade, "MultiChunkReaderShim", self.shim)
        monkeypatch.setattr(overview, "read_overview", self.read_overview)
        return self


def overview_image(oh=12, ow=9, c=4):
    return np.zeros((oh, ow, c), np.float32)
