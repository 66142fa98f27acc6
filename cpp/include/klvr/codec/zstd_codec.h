#pragma once
/// zstd payload codec: one frame per payload, content size always recorded.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace klvr::codec {

/// Every zstd failure (corrupt frame, unknown size, size over the limit, library error).
class ZstdError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Upper bound of a compressed frame for `n_bytes` of input.
size_t zstd_compress_bound(size_t n_bytes);

/// Compresses `src` into one frame with the content size recorded; returns the frame length.
/// `dst` must hold `zstd_compress_bound(n_src)` bytes.
size_t zstd_compress_into(const void* src, size_t n_src, void* dst, size_t dst_capacity, int level);

/// Convenience form returning an owned buffer.
std::vector<uint8_t> zstd_compress(const void* src, size_t n_src, int level);

/// A compression context kept for many frames at one level; each frame is the same as the
/// one-shot form gives. Not for concurrent use.
class ZstdCompressor {
public:
    explicit ZstdCompressor(int level);
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;

    size_t compress_into(const void* src, size_t n_src, void* dst, size_t dst_capacity);
    std::vector<uint8_t> compress(const void* src, size_t n_src);

private:
    void* m_ctx;  // ZSTD_CCtx
};

/// Largest ratio of content to frame bytes a valid frame can reach (RLE blocks).
inline constexpr uint64_t kZstdMaxExpansion = 32768;

/// The decompressed size recorded in the first frame's header. Throws ZstdError when the
/// input is no frame, the size is not recorded, it exceeds `max_output_size`, or it is more
/// than kZstdMaxExpansion times the input.
uint64_t zstd_frame_content_size(const void* src, size_t n_src, uint64_t max_output_size);

/// Decompresses the single frame in `src` into exactly `n_dst` bytes; throws ZstdError when the
/// frame is damaged or its content does not match `n_dst`.
void zstd_decompress_into(const void* src, size_t n_src, void* dst, size_t n_dst);

/// Decompresses the single frame in `src`, whose header must record a size of at most
/// `max_output_size`, into an owned buffer.
std::vector<uint8_t> zstd_decompress(const void* src, size_t n_src, uint64_t max_output_size);

/// Valid compression levels.
int zstd_min_level();
int zstd_max_level();

}  // namespace klvr::codec
