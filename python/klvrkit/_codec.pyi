import numpy as np

class ZstdError(ValueError): ...

ZSTD_MIN_LEVEL: int
ZSTD_MAX_LEVEL: int
GRID_MAX_DIM: int
GRID_MAX_LEVELS: int
GRID_MAX_FEATURES_PER_LEVEL: int
GRID_MAX_LOG2_HASHMAP_SIZE: int

def zstd_compress(data: bytes | bytearray | memoryview, level: int = 3) -> bytes: ...
def zstd_decompress(data_bytes: bytes | bytearray | memoryview, max_output_size: int) -> bytes: ...
def zstd_frame_content_size(data_bytes: bytes | bytearray | memoryview, max_output_size: int) -> int: ...
def grid_layout(
    dim: int,
    n_levels: int,
    n_features_per_level: int,
    log2_hashmap_size: int,
    base_resolution: float,
    per_level_scale: float,
) -> dict: ...
def cell_norm_params(
    norm_mode: int, height: int, width: int, geo: tuple[float, float, float, float]
) -> tuple[float, ...]: ...
def cell_coords(
    norm_mode: int,
    height: int,
    width: int,
    geo: tuple[float, float, float, float],
    params: tuple[float, ...],
    row0: int,
    col0: int,
    n_rows: int,
    n_cols: int,
) -> np.ndarray: ...
