#pragma once
/// xz payload codec (liblzma): residual value blocks are written as xz streams, and read back
/// as xz or legacy .lzma streams, detected from their first bytes.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace klvr::codec {

/// Every liblzma failure (damaged stream, output over the limit, memory limit, library error).
class XzError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Decoder memory refused beyond this: a header can ask for a dictionary of up to 4 GiB, while
/// the largest preset needs 65 MiB.
inline constexpr uint64_t kXzDecoderMemlimit = uint64_t{1} << 28;

/// A reusable encoder: one xz stream per call, LZMA2 at `preset` (0 to 9), CRC-64 check, the
/// same bytes as a fresh encoder. Keeping it avoids re-allocating the match finder per stream.
class XzEncoder {
public:
    explicit XzEncoder(uint32_t preset);
    ~XzEncoder();
    XzEncoder(const XzEncoder&) = delete;
    XzEncoder& operator=(const XzEncoder&) = delete;

    std::vector<uint8_t> compress(const void* src, size_t n_src);

private:
    uint32_t m_preset;
    void* m_stream;  // lzma_stream, kept opaque so callers need no liblzma header
};

/// One-shot form of XzEncoder.
std::vector<uint8_t> xz_compress(const void* src, size_t n_src, uint32_t preset);

/// Decodes one xz or legacy .lzma stream filling `src` exactly into `dst`, writing at most
/// `max_output` bytes; returns the decoded length. A stream that decodes to more throws XzError,
/// or, given `too_long`, sets it and returns max_output. Throws XzError when the stream is
/// damaged or truncated, or is followed by further bytes.
size_t xz_decompress_into(const void* src, size_t n_src, void* dst, size_t max_output,
                          bool* too_long = nullptr);

}  // namespace klvr::codec
