from collections.abc import Sequence

import numpy as np

class ZstdError(ValueError): ...

ZSTD_MIN_LEVEL: int
ZSTD_MAX_LEVEL: int

def zstd_compress(data: bytes | bytearray | memoryview, level: int = 3) -> bytes: ...
def zstd_decompress(data_bytes: bytes | bytearray | memoryview, max_output_size: int) -> bytes: ...
def zstd_frame_content_size(data_bytes: bytes | bytearray | memoryview, max_output_size: int) -> int: ...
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

# ---- Payload section kernels: weights, NoData mask, residuals ----------------------------
_Buffer = bytes | bytearray | memoryview | np.ndarray

class XzError(ValueError): ...

def weights_encode(
    components: Sequence[np.ndarray], bits: int
) -> tuple[bytes, list[float], list[float]]: ...
def weights_decode(raw: _Buffer, segments: Sequence[tuple[int, int, float]]) -> np.ndarray: ...
def mask_encode(
    valid: np.ndarray,
    n_frames: int,
    height: int,
    width: int,
    block_h: int = 1,
    block_w: int = 1,
    static: bool = False,
    level: int = 3,
) -> bytes: ...
def mask_index(section: _Buffer) -> tuple[int, int, int, int, np.ndarray]: ...
def mask_frame(section: _Buffer, offset: int, length: int, height: int, width: int) -> np.ndarray: ...
def mask_frames(section: _Buffer, index: np.ndarray, height: int, width: int) -> np.ndarray: ...
def mask_unpack(packed: _Buffer, height: int, width: int) -> np.ndarray | None: ...
def mask_sample_grid(
    packed: _Buffer, height: int, width: int, rows: np.ndarray, cols: np.ndarray
) -> np.ndarray: ...
def mask_sample_points(
    packed: _Buffer, height: int, width: int, rows: np.ndarray, cols: np.ndarray
) -> np.ndarray: ...
def mask_series(
    packed: _Buffer, height: int, width: int, n_frames: int, rows: np.ndarray, cols: np.ndarray
) -> np.ndarray: ...
def residual_encode(
    indices: np.ndarray,
    values: np.ndarray,
    T: int,
    H: int,
    W: int,
    C: int,
    band_scales: np.ndarray | None = None,
    zstd_level: int = 3,
    xz_preset: int = 6,
    reads: np.ndarray | None = None,
    targets: np.ndarray | None = None,
    threshold: np.ndarray | None = None,
    margin: float = 0.0,
) -> dict: ...
def residual_block_to_pixels(
    indices: np.ndarray, values: np.ndarray, T: int, H: int, W: int, C: int, block_h: int,
    block_w: int
) -> tuple[np.ndarray, np.ndarray]: ...
def residual_dense_decode(
    block: _Buffer, codec: str, dtype: str, scale: float, n_elements: int
) -> np.ndarray: ...
def residual_bitmap_apply(tail: _Buffer, dense: np.ndarray, values_codec: str) -> int: ...
def residual_chunked_parse(section: _Buffer) -> tuple[int, int, int, int, np.ndarray, bytes]: ...
def residual_frame_decode(
    records: _Buffer,
    offsets: np.ndarray,
    t: int,
    H: int,
    W: int,
    C: int,
    values_codec: str,
    dtype: str,
    band_scales: np.ndarray | None = None,
) -> tuple[np.ndarray, np.ndarray]: ...
def residual_frame_dense(
    positions: np.ndarray, values: np.ndarray, H: int, W: int, C: int
) -> np.ndarray: ...
def residual_pixel_index(
    positions: Sequence[np.ndarray], values: Sequence[np.ndarray], C: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def residual_pixel_series(
    pixel: np.ndarray, frame: np.ndarray, band: np.ndarray, value: np.ndarray, pixel_id: int,
    T: int, C: int
) -> np.ndarray: ...
def residual_pixel_series_many(
    pixel: np.ndarray, frame: np.ndarray, band: np.ndarray, value: np.ndarray,
    pixel_ids: np.ndarray, T: int, C: int
) -> np.ndarray: ...
def residual_points(
    positions: np.ndarray, values: np.ndarray, rows: np.ndarray, cols: np.ndarray, W: int, C: int
) -> np.ndarray: ...

# ---- Reconstruction kernels ---------------------------------------------------------------
def finish_window(
    values: np.ndarray,
    mins: np.ndarray,
    widths: np.ndarray,
    use_log: bool,
    row_off: int,
    col_off: int,
    grid_h: int,
    grid_w: int,
    nodata: np.ndarray | None,
    dense: np.ndarray | None,
    positions: np.ndarray | None,
    sparse_values: np.ndarray | None,
) -> None: ...

# ---- Blending overlapping chunks ------------------------------------------------------------
def blend_window(
    acc: np.ndarray, wsum: np.ndarray, piece: np.ndarray, row_off: int, col_off: int,
    wy: np.ndarray, wx: np.ndarray,
) -> None: ...
def blend_points(
    acc: np.ndarray, wsum: np.ndarray, piece: np.ndarray, points: np.ndarray,
    frames: np.ndarray, weights: np.ndarray,
) -> None: ...
def blend_finish(acc: np.ndarray, wsum: np.ndarray) -> None: ...
def blend_point_shares(
    out: np.ndarray, shares: list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]
) -> None: ...
def points_to_pixels(
    xy: np.ndarray, transform: tuple[float, float, float, float, float, float], height: int,
    width: int,
) -> tuple[np.ndarray, np.ndarray]: ...
def route_points(
    xy: np.ndarray, transform: tuple[float, float, float, float, float, float], height: int,
    width: int, row_spans: np.ndarray, col_spans: np.ndarray, cells: np.ndarray | None = None,
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]: ...
def halo_weights(
    idx: np.ndarray, core_start: int, core_end: int, ext_start: int, ext_end: int
) -> np.ndarray: ...
def add_residual_grid(
    values: np.ndarray, frame: np.ndarray, rows: np.ndarray, cols: np.ndarray
) -> None: ...
def correct_grid(
    values: np.ndarray, nodata: np.ndarray | None, frame: np.ndarray | None, rows: np.ndarray,
    cols: np.ndarray,
) -> None: ...
def point_time_coords(
    x: np.ndarray, y: np.ndarray, times: np.ndarray
) -> np.ndarray: ...
def grid_time_coords(x: np.ndarray, y: np.ndarray, t: float) -> np.ndarray: ...
# ---- JSON text of arrays ------------------------------------------------------------------
def json_float32_rows(
    values: np.ndarray, heads: bytes, head_offsets: np.ndarray, row_end: bytes, sep: bytes
) -> bytes: ...
def json_bools(flags: np.ndarray) -> bytes: ...

# ---- Sobel gradients of a plane -------------------------------------------------------------
def sobel_2d(img: np.ndarray) -> tuple[np.ndarray, np.ndarray]: ...

# ---- the viewer's display conversion ------------------------------------------------------
def display_bytes(values: np.ndarray, bands: list[int], low: float | None, span: float,
                  nodata: np.ndarray | None) -> np.ndarray: ...
def nonfinite_pixels(values: np.ndarray) -> np.ndarray: ...
def finite_planes(values: np.ndarray) -> np.ndarray: ...

# ---- the encoder's error passes ------------------------------------------------------------
def scan_window(mask: np.ndarray, start: int, end: int, cells: np.ndarray,
                times: np.ndarray) -> tuple[np.ndarray, np.ndarray]: ...
def scan_errors(
    rows: np.ndarray, pred: np.ndarray, values: np.ndarray | None, n_bands: int,
    offset: np.ndarray, pred_scale: np.ndarray, value_scale: np.ndarray,
    threshold: np.ndarray | None = None, compact: bool = False, use_log: bool = False,
    source: np.ndarray | None = None, grid: tuple[int, int, int, int] | None = None,
    margin: float = 0.0
) -> tuple[np.ndarray, np.ndarray | None, np.ndarray, np.ndarray, np.ndarray, np.ndarray,
           np.ndarray]: ...
def screen_rows(values: np.ndarray, nodata: np.ndarray) -> None: ...
def column_ranges(values: np.ndarray, used: np.ndarray) -> list[tuple[float, float] | None]: ...

# ---- Lock descriptors of the file writers ------------------------------------------------
class LockDescriptor:
    closed: bool
    def __init__(self, path: bytes, flags: int, mode: int = 0o666) -> None: ...
    def fileno(self) -> int: ...
    def close(self) -> None: ...
    def remove_and_close(self) -> None: ...
