"""Reading stored chunks back into values.

- `klvrkit.reader.reader`: `KLVRReader`, the read object of one chunk: container and chunk
  loading in a decoder mode (`native_cpu`, `native_wgpu`, `native_cuda`, `tcnn_cuda`), and the
  window, frame, pixel-series and point queries in physical units, residuals added and NoData
  set to NaN. The package exposes it as `klvrkit.reader.KLVRReader`.
- `klvrkit.reader.preparation`: `prepare_chunk` and `PreparedChunk`, a chunk parsed and its
  weights decoded on a read-ahead worker within a byte budget, handed to the reader's loading.
- `klvrkit.reader.inferbridge`: `NativeDecoder`, one chunk model on the native engine's CPU,
  WebGPU or CUDA decoder (a failing WebGPU decoder falls back to the CPU); the profile check
  `validate_native_config` and its `NativeCapabilityError`; `list_wgpu_adapters`; and
  `NativeWgpuDecoderPool`, which bounds the WebGPU model copies many readers share.
- `klvrkit.reader.packedparams`: `PackedWeights` and `packed_weights`, a chunk's quantised
  weights with the recipe that uploads them to a native decoder without decoding them first.

The payloads' zstd decompression is `klvrkit.utils.compression.fast_decompress`.
"""

from klvrkit.reader.reader import KLVRReader

__all__ = ["KLVRReader"]
