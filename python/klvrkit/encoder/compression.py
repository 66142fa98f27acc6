"""zstd compression of payloads, under the name encoders import it by; it lives in
`klvrkit.utils.compression` beside its decompression."""

from klvrkit.utils.compression import ZstdError, fast_compress

__all__ = ["fast_compress", "ZstdError"]
