/*
 * Wraps zstd's one-shot compression and decompression and turns library errors into ZstdError. A
 * compressor object keeps a configured context for repeated use, while the free functions build
 * one per call. Decompression reads the size declared in the frame header, checks it against the
 * caller's limit and the input length, allocates that much, and then requires the decoded length
 * to match.
 */
#include "klvr/codec/zstd_codec.h"

#include <zstd.h>

#include <memory>

namespace klvr::codec {
namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// The code must be a zstd result for which ZSTD_isError is true, since its error name becomes the
// message.
[[noreturn]] void fail(const std::string& what, size_t code) {
    throw ZstdError("zstd: " + what + ": " + ZSTD_getErrorName(code));
}

}  // namespace

size_t zstd_compress_bound(size_t n_bytes) { return ZSTD_compressBound(n_bytes); }

int zstd_min_level() { return ZSTD_minCLevel(); }
int zstd_max_level() { return ZSTD_maxCLevel(); }

// The level range comes from the linked library and includes negative levels, which trade ratio
// for speed.
ZstdCompressor::ZstdCompressor(int level) : m_ctx(nullptr) {
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) {
        throw ZstdError("zstd: compression level " + std::to_string(level) + " outside [" +
                        std::to_string(ZSTD_minCLevel()) + ", " +
                        std::to_string(ZSTD_maxCLevel()) + "]");
    }
    // Owned by the smart pointer until both parameters are set: a throw here skips the destructor,
    // so a raw m_ctx would leak.
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
    if (!ctx) throw ZstdError("zstd: cannot create a compression context");
    size_t rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) fail("setting the level", rc);
    rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 1);
    if (ZSTD_isError(rc)) fail("setting the content-size flag", rc);
    m_ctx = ctx.release();
}

ZstdCompressor::~ZstdCompressor() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(m_ctx)); }

// The level and content-size flag stay on the context from call to call. As the context is
// modified, one compressor must not serve two threads at once.
size_t ZstdCompressor::compress_into(const void* src, size_t n_src, void* dst,
                                     size_t dst_capacity) {
    // compress2 is one-shot, so the frame header records the content size.
    size_t n = ZSTD_compress2(static_cast<ZSTD_CCtx*>(m_ctx), dst, dst_capacity, src, n_src);
    if (ZSTD_isError(n)) fail("compression failed", n);
    return n;
}

std::vector<uint8_t> ZstdCompressor::compress(const void* src, size_t n_src) {
    // A buffer of the bound's size cannot be too small for the frame; the inner call returns the
    // real length, to which the vector shrinks.
    std::vector<uint8_t> out(zstd_compress_bound(n_src));
    out.resize(compress_into(src, n_src, out.data(), out.size()));
    return out;
}

size_t zstd_compress_into(const void* src, size_t n_src, void* dst, size_t dst_capacity,
                          int level) {
    ZstdCompressor ctx(level);
    return ctx.compress_into(src, n_src, dst, dst_capacity);
}

std::vector<uint8_t> zstd_compress(const void* src, size_t n_src, int level) {
    ZstdCompressor ctx(level);
    return ctx.compress(src, n_src);
}

// Reads the header without decoding any data, so the result is a claim that zstd_decompress_into
// still has to confirm.
uint64_t zstd_frame_content_size(const void* src, size_t n_src, uint64_t max_output_size) {
    if (n_src == 0) throw ZstdError("zstd: empty input is not a frame");
    unsigned long long size = ZSTD_getFrameContentSize(src, n_src);
    if (size == ZSTD_CONTENTSIZE_ERROR) {
        throw ZstdError("zstd: input is not a valid zstd frame");
    }
    // Streaming writers may omit the size. Such frames are refused, because the output buffer is
    // allocated from it.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
        throw ZstdError("zstd: frame does not record its decompressed size");
    }
    if (size > max_output_size) {
        throw ZstdError("zstd: frame declares " + std::to_string(size) +
                        " bytes, over the limit of " + std::to_string(max_output_size));
    }
    // No block expands more than an RLE block (4 bytes for 128 KiB), so a larger claim is forged
    // and is refused before anyone allocates for it.
    if (size / kZstdMaxExpansion > n_src) {
        throw ZstdError("zstd: a frame of " + std::to_string(n_src) + " bytes cannot hold the " +
                        std::to_string(size) + " bytes it declares");
    }
    return size;
}

// n_dst must be the exact content size, not just a capacity: longer content fails inside zstd, and
// shorter content fails the comparison below.
void zstd_decompress_into(const void* src, size_t n_src, void* dst, size_t n_dst) {
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
    if (!ctx) throw ZstdError("zstd: cannot create a decompression context");
    size_t n = ZSTD_decompressDCtx(ctx.get(), dst, n_dst, src, n_src);
    if (ZSTD_isError(n)) fail("decompression failed", n);
    if (n != n_dst) {
        throw ZstdError("zstd: frame content is " + std::to_string(n) + " bytes, header says " +
                        std::to_string(n_dst));
    }
}

std::vector<uint8_t> zstd_decompress(const void* src, size_t n_src, uint64_t max_output_size) {
    // Has to precede the allocation, so that max_output_size bounds the memory requested.
    const uint64_t size = zstd_frame_content_size(src, n_src, max_output_size);
    std::vector<uint8_t> out(static_cast<size_t>(size));
    zstd_decompress_into(src, n_src, out.data(), out.size());
    return out;
}

}  // namespace klvr::codec
