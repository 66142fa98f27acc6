"""From raster inputs to trained, stored chunks.

- `klvrkit.encoder.scanlet`: `probe` and `ProbeResult`, what a GeoTIFF input holds (files in
  frame order, dates, grid, data type) without reading pixels.
- `klvrkit.encoder.sources`: `DataSource` and its sources for every input layout (single
  GeoTIFFs, dated folders, bands as time, dual-variable files, NPY series), and `open_source`.
- `klvrkit.encoder.hls`: `HlsTileSource`, HLS L30/S30 granules of one MGRS tile as one screened,
  scaled ten-band source.
- `klvrkit.encoder.cubeflow`: `ZarrStreamingSource`, frames of one Zarr variable on demand.
- `klvrkit.encoder.zarrwindow`: `ZarrWindowSource`, one Zarr variable as a windowed source.
- `klvrkit.encoder.framefolder`: `convert_tif_folder_to_npy`, a GeoTIFF series as an NPY frame
  folder.
- `klvrkit.encoder.loaders`: loading a raster folder for the single-model encoder.
- `klvrkit.encoder.fitforge`: `KLVRCompressor`, the single-model encoder (load, prepare, train,
  save a chunk blob or a single-chunk container).
- `klvrkit.encoder.compressor`: `KLVRCompressor` for every training mode, the encoder front: the
  native modes train with the native engine, "tcnn_cuda" is the single-model encoder.
- `klvrkit.encoder.learnbridge`: `NativeTrainer`, training on the native engine's trainers.
- `klvrkit.encoder.config`: `KLVRConfig`, the editable encoder configuration and its YAML files.
- `klvrkit.encoder.oneshot`: `estimate_config`, `compress` and `oneshot`, one-call compression
  through the planner and the tiled encoder.
- `klvrkit.encoder.compression`: `fast_compress`, one zstd frame with its size recorded (from
  `klvrkit.utils.compression`).
"""
