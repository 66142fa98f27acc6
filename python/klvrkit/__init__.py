"""klvrkit: compact neural-field containers for raster time series.

The top level holds ``__version__``, `open` and the process-wide WebGPU adapter choice
(`list_wgpu_adapters`, `get_wgpu_adapter_index`, `get_wgpu_adapter`, `set_wgpu_adapter_index`);
every other public name lives in a subpackage:

- `klvrkit.format`: the ".klvr" container: `Meta` with its band, time and sensor records,
  `Affine`, the manifest records, `Container` and `write_container`; the per-chunk blob and its
  metadata records in `klvrkit.format.blobcodec`, the fixed names in `klvrkit.format.spec`.
- `klvrkit.models`: the neural field of one chunk, `Plainloom` (PyTorch) and `Loomfield`
  (tiny-cuda-nn), in modules of those names.
- `klvrkit.encoder`: from raster inputs to trained chunks: probing, windowed sources, training
  and payload compression (see its docstring); the one-call entries `oneshot`,
  `estimate_config` and `compress` in `klvrkit.encoder.oneshot`.
- `klvrkit.tiled`: `encode_tiled` in `klvrkit.tiled.encoder`, a cube of any size as one
  multi-chunk container, with an optional residual track that bounds the error.
- `klvrkit.reader`: from stored chunks back to values: the native decoder adapters and packed
  weights (see its docstring).
- `klvrkit.dataset`: a multi-chunk container read as one cube (`KLVRDataset`) and the shared
  pool of decoded chunk models (`ChunkReaderPool`).
- `klvrkit.interop`: frames and series handed to other tools: GeoTIFF files and an xarray
  `Dataset`.
- `klvrkit.analysis`: spectral indices and gradients of reconstructed bands, in
  `klvrkit.analysis.vegetation`.
- `klvrkit.overview`: the small full-extent preview picture stored in a container.
- `klvrkit.viewer`: the desktop viewer (`klvr-viewer`) and its multi-chunk reader facade.
- `klvrkit.server`: what an HTTP application's routes use to serve loaded containers.
- `klvrkit.utils`: time normalisation, the text form of a CRS and zstd decompression.
- `klvrkit.exceptions`: `KLVRError` and the package's own error kinds.

`klvrkit._native` (the C++ engine's decoders and trainers) and `klvrkit._codec` (payload
kernels) are compiled and private: call them through the modules above.
"""

__version__ = "0.9.0"


def open(path, **kwargs):  # noqa: A001 - the package's own open, as klvrkit.open
    """Open a container for reading as one cube: a `klvrkit.dataset.dataset.KLVRDataset` of
    `path`, built with `kwargs` (`mode`, `reader_pool`, `max_cached_readers`, `decoder_pool`)."""
    from klvrkit.dataset.dataset import KLVRDataset

    return KLVRDataset(path, **kwargs)


def list_wgpu_adapters() -> list:
    """The engine's WebGPU adapters, one mapping each ("index", its position in the list, with
    "backend", "name", "device_type", "max_storage_buffers_per_shader_stage", "preferred");
    empty when the engine has none."""
    from klvrkit.reader import inferbridge

    return inferbridge.list_wgpu_adapters()


def get_wgpu_adapter_index():
    """The WebGPU adapter index chosen with `set_wgpu_adapter_index`, None before a choice."""
    from klvrkit.reader import inferbridge

    return inferbridge.get_wgpu_adapter_index()


def get_wgpu_adapter():
    """The chosen WebGPU adapter as "backend: name", None before a choice."""
    from klvrkit.reader import inferbridge

    return inferbridge.get_wgpu_adapter()


def set_wgpu_adapter_index(index) -> None:
    """Choose the adapter of `list_wgpu_adapters` at `index` for the WebGPU decoders made from
    now on in this process (those made before keep theirs); nothing is written to disk. An
    index no adapter has raises `ValueError`."""
    from klvrkit.reader import inferbridge

    inferbridge.set_wgpu_adapter_index(index)
