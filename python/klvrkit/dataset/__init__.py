"""Reading many chunk models as one cube: `dataset.KLVRDataset` over one multi-chunk container
and `cache.ChunkReaderPool`, the decoded chunk models that datasets share."""
