"""The tiled encoder: a raster cube of any size as one multi-chunk container.

- `klvrkit.tiled.encoder`: `encode_tiled`, which splits the cube into time segments and spatial
  tiles with a halo, trains one neural field per chunk, stages the chunk blobs for resume and
  writes the container with its "metrics.json" sidecar; and the per-chunk machinery it drives:
  axis splitting, per-chunk model parameters and training options, the read-ahead slab reader,
  chunk training and the metrics aggregation.
"""
