/*
 * Compresses and decompresses xz data in memory through liblzma. The encoder object keeps one
 * stream alive between calls, whereas decompression sets up its own stream per call and also
 * accepts the older lzma format. Decoding writes into a buffer of fixed size and tells output that
 * fits exactly from output that is too long.
 */
#include "klvr/codec/xz_codec.h"

#include <lzma.h>

#include <string>

namespace klvr::codec {
namespace {

std::string describe(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR: return "out of memory";
        case LZMA_MEMLIMIT_ERROR: return "the stream needs more decoder memory than allowed";
        case LZMA_FORMAT_ERROR: return "not an xz or lzma stream";
        case LZMA_OPTIONS_ERROR: return "unsupported stream options";
        case LZMA_DATA_ERROR: return "corrupt data";
        // liblzma reports this when it can make no progress. The decoder loop never calls it
        // without output room, so there it means the input ran out.
        case LZMA_BUF_ERROR: return "truncated stream";
        case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
        case LZMA_PROG_ERROR: return "invalid arguments";
        default: return "error " + std::to_string(static_cast<int>(ret));
    }
}

lzma_stream* as_stream(void* p) { return static_cast<lzma_stream*>(p); }

}  // namespace

// A constructor that throws never runs its destructor, so the rejected-preset path frees the
// stream itself. The initial value assigned at the end lets lzma_end run even if compress was
// never called.
XzEncoder::XzEncoder(uint32_t preset) : m_preset(preset), m_stream(new lzma_stream) {
    if (preset > 9) {
        delete as_stream(m_stream);
        throw XzError("xz: preset " + std::to_string(preset) + " outside [0, 9]");
    }
    *as_stream(m_stream) = LZMA_STREAM_INIT;
}

XzEncoder::~XzEncoder() {
    lzma_end(as_stream(m_stream));
    delete as_stream(m_stream);
}

// Changes the shared stream, so one encoder must not run two calls at once.
std::vector<uint8_t> XzEncoder::compress(const void* src, size_t n_src) {
    lzma_stream* strm = as_stream(m_stream);
    // Re-initialising the same stream reuses its buffers; the output is that of a fresh one.
    lzma_ret ret = lzma_easy_encoder(strm, m_preset, LZMA_CHECK_CRC64);
    if (ret != LZMA_OK) throw XzError("xz: cannot start the encoder: " + describe(ret));
    // This is liblzma's worst-case size for single-call encoding, so one lzma_code call can finish
    // the stream; the unused tail is cut off below.
    std::vector<uint8_t> out(lzma_stream_buffer_bound(n_src));
    strm->next_in = static_cast<const uint8_t*>(src);
    strm->avail_in = n_src;
    strm->next_out = out.data();
    strm->avail_out = out.size();
    ret = lzma_code(strm, LZMA_FINISH);
    if (ret != LZMA_STREAM_END) throw XzError("xz: compression failed: " + describe(ret));
    out.resize(out.size() - strm->avail_out);
    return out;
}

std::vector<uint8_t> xz_compress(const void* src, size_t n_src, uint32_t preset) {
    XzEncoder enc(preset);
    return enc.compress(src, n_src);
}

size_t xz_decompress_into(const void* src, size_t n_src, void* dst, size_t max_output,
                          bool* too_long) {
    if (too_long) *too_long = false;
    lzma_stream strm = LZMA_STREAM_INIT;
    // With flags 0 decoding stops after one stream, so a second stream appended to the first
    // counts as trailing bytes.
    lzma_ret ret = lzma_auto_decoder(&strm, kXzDecoderMemlimit, 0);
    if (ret != LZMA_OK) throw XzError("xz: cannot start the decoder: " + describe(ret));
    // Frees the decoder on each way out below, including the throws.
    struct End {
        lzma_stream* s;
        ~End() { lzma_end(s); }
    } end{&strm};
    strm.next_in = static_cast<const uint8_t*>(src);
    strm.avail_in = n_src;
    strm.next_out = static_cast<uint8_t*>(dst);
    strm.avail_out = max_output;
    // Once the buffer is full, one spare byte tells a stream that ends there from a longer one.
    uint8_t spare = 0;
    bool on_spare = false;
    for (;;) {
        if (strm.avail_out == 0 && !on_spare) {
            strm.next_out = &spare;
            strm.avail_out = 1;
            on_spare = true;
        }
        ret = lzma_code(&strm, LZMA_FINISH);
        // Tested before LZMA_STREAM_END because the extra byte can arrive together with the end.
        // With max_output = 4, a 4-byte stream ends with the spare unfilled and returns 4, while a
        // 5-byte one fills it and is too long.
        if (on_spare && strm.avail_out == 0) {
            if (too_long) {
                *too_long = true;
                return max_output;
            }
            throw XzError("xz: stream decodes to more than " + std::to_string(max_output) +
                          " bytes");
        }
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) throw XzError("xz: decompression failed: " + describe(ret));
    }
    if (strm.avail_in != 0) {
        throw XzError("xz: " + std::to_string(strm.avail_in) + " bytes follow the stream");
    }
    return on_spare ? max_output : max_output - strm.avail_out;
}

}  // namespace klvr::codec
