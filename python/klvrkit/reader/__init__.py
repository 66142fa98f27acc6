"""Reading stored chunks back into values.

- `klvrkit.reader.inferbridge`: `NativeDecoder`, one chunk model on the native engine's CPU,
  WebGPU or CUDA decoder (a failing WebGPU decoder falls back to the CPU); the profile check
  `validate_native_config` and its `NativeCapabilityError`; `list_wgpu_adapters`; and
  `NativeWgpuDecoderPool`, which bounds the WebGPU model copies many readers share.
- `klvrkit.reader.packedparams`: `PackedWeights` and `packed_weights`, a chunk's quantised
  weights with the recipe that uploads them to a native decoder without decoding them first.

The payloads' zstd decompression is `klvrkit.utils.compression.fast_decompress`.
"""
