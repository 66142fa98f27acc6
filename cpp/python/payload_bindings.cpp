// klvrkit._codec: the weights, NoData mask and residual section kernels. Bindings only:
// argument checks, GIL release around the work, exception mapping; the codecs are klvr/codec.
#include "payload_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrays.h"
#include "buffers.h"
#include "exception_map.h"
#include "gil_release.h"
#include "klvr/codec/mask_codec.h"
#include "klvr/codec/residual_codec.h"
#include "klvr/codec/residual_index.h"
#include "klvr/codec/weight_codec.h"
#include "klvr/codec/xz_codec.h"

namespace py = pybind11;
namespace kc = klvr::codec;
using klvr::python::ByteView;
using klvr::python::contiguous_array;
using klvr::python::worth_release;
using klvr::python::type_name;
using klvr::python::without_gil;

namespace {

// Borrows the array's elements as a flat span, whatever its number of dimensions, in C order. The
// span owns nothing: the array passed in must outlive it, which is why the kernels below keep
// their arrays in named locals until the work is done.
template <typename T>
std::span<const T> view(const py::array_t<T, py::array::c_style>& a) {
    return {a.data(), static_cast<size_t>(a.size())};
}

template <typename T>
std::optional<py::array_t<T, py::array::c_style>> optional_array(const py::handle& obj,
                                                                 const char* name) {
    // None gives an empty optional, which callers can tell from an array of length zero.
    if (obj.is_none()) return std::nullopt;
    return contiguous_array<T>(obj, name);
}

// Guards the casts to unsigned types further down, where -1 would become 18446744073709551615 and
// pass for a size or an offset. Zero is accepted. The name goes into the message, so the Python
// caller sees which argument was wrong.
void non_negative(int64_t v, const char* name) {
    if (v < 0) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must be >= 0, got " +
                                    std::to_string(v));
    }
}

// Copies the vector into a new bytes object. This creates a Python object, so it has to be called
// with the GIL held, after without_gil has returned.
py::bytes to_bytes(const std::vector<uint8_t>& v) {
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

template <typename T>
py::array_t<T> from_vector(const std::vector<T>& v) {
    // A new NumPy array with its own memory, so the vector may go out of scope once the function
    // returns.
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    // An empty vector may have a null data(), and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(T));
    return out;
}

// As setflags(write=False) on an array no one else has seen, without a call into Python.
void read_only(py::array& a) {
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

// Maps the codec names used in Python to the enum. The match is exact and case-sensitive, so
// 'ZSTD' is refused; `arg` is the Python argument's name, which differs between callers ('codec'
// or 'values_codec').
kc::BlockCodec block_codec(const std::string& name, const char* arg) {
    if (name == "zstd") return kc::BlockCodec::Zstd;
    if (name == "lzma") return kc::BlockCodec::Lzma;
    throw std::invalid_argument(std::string("Argument '") + arg +
                                "' must be 'zstd' or 'lzma', got '" + name + "'");
}

// ---- weights ------------------------------------------------------------------------------

py::tuple weights_encode(const py::handle& components, int bits) {
    // Just lists and tuples pass. A NumPy array is a sequence as well, and without this test a
    // two-dimensional one would be split silently into its rows.
    if (!PyList_Check(components.ptr()) && !PyTuple_Check(components.ptr())) {
        throw py::type_error("Argument 'components' must be a list of float32 arrays, got " +
                             type_name(components));
    }
    auto seq = py::reinterpret_borrow<py::sequence>(components);
    // `arrays` holds a reference to each component for as long as `spans` points into their
    // memory. Both have to live until encode_weights returns, because with the GIL released
    // nothing else here keeps the data in place.
    std::vector<py::array_t<float, py::array::c_style>> arrays;
    std::vector<std::span<const float>> spans;
    for (size_t i = 0; i < py::len(seq); ++i) {
        // The name carries the position, so an error about the third component speaks of
        // components[2].
        const std::string name = "components[" + std::to_string(i) + "]";
        arrays.push_back(contiguous_array<float>(seq[i], name.c_str()));
    }
    for (const auto& a : arrays) spans.push_back(view(a));
    const kc::EncodedWeights enc = without_gil(true, [&] {
        return kc::encode_weights(spans, bits);
    });
    // The raw bytes are copied into a Python object here, back under the GIL, together with the
    // scales and largest magnitudes of the same encoding.
    return py::make_tuple(to_bytes(enc.raw), enc.scales, enc.max_abs);
}

// Works in three steps: the Python tuples become WeightSegment values, check_weight_segments holds
// them against the payload's size and yields the number of weights, and dequantize_weights fills
// an array of that length.
py::array_t<float> weights_decode(const py::handle& raw, const py::handle& segments) {
    ByteView bytes(raw, "raw");
    if (!PyList_Check(segments.ptr()) && !PyTuple_Check(segments.ptr())) {
        throw py::type_error("Argument 'segments' must be a list of (kind, size, multiplier), got " +
                             type_name(segments));
    }
    std::vector<kc::WeightSegment> segs;
    for (const auto& item : py::reinterpret_borrow<py::sequence>(segments)) {
        std::tuple<int64_t, int64_t, double> t;
        try {
            // pybind11 reports a failed conversion as a cast_error that does not say which item
            // was at fault, so it is caught and raised again as a TypeError with the position and
            // the item's repr.
            t = py::cast<std::tuple<int64_t, int64_t, double>>(item);
        } catch (const py::cast_error&) {
            // Each earlier item added one segment, so segs.size() is the index of the item being
            // read.
            throw py::type_error("Argument 'segments': item " + std::to_string(segs.size()) +
                                 " must be a (kind, size, multiplier) tuple of int, int, float, "
                                 "got " + std::string(py::repr(item)));
        }
        const auto [kind, size, mult] = t;
        // The number is tested before it is cast to PackedKind, so the decoder does not meet an
        // enum value outside the three kinds.
        if (kind < 0 || kind > 2) {
            throw std::invalid_argument("weight segment " + std::to_string(segs.size()) +
                                        ": kind " + std::to_string(kind) +
                                        " is not 0 (int8), 1 (int16) or 2 (float16)");
        }
        non_negative(size, "segments[].size");
        // The multiplier arrives as a Python float, a double, and is narrowed to float32 here.
        segs.push_back({static_cast<kc::PackedKind>(kind), static_cast<uint64_t>(size),
                        static_cast<float>(mult)});
    }
    // This runs before the allocation, because its result is the length of the output: segments
    // that do not suit the payload are refused before memory is asked for on their word.
    const uint64_t n = kc::check_weight_segments(bytes.size(), segs);
    py::array_t<float> out(static_cast<py::ssize_t>(n));
    float* dst = out.mutable_data();
    without_gil(true, [&] {
        kc::dequantize_weights(static_cast<const uint8_t*>(bytes.data()), bytes.size(), segs, dst);
    });
    return out;
}

// ---- NoData mask --------------------------------------------------------------------------

py::bytes mask_encode(const py::handle& valid, int64_t n_frames, int64_t height, int64_t width,
                      int64_t block_h, int64_t block_w, bool is_static, int level) {
    // With -1 in place of a dimension count the flags may come in any shape. They are read flat in
    // C order, and the layout is given by n_frames, height and width instead.
    const auto flags = contiguous_array<bool>(valid, "valid", -1);
    // A NumPy bool takes one byte, so the flags can be handed to the codec as uint8 without a
    // copy.
    const auto* data = reinterpret_cast<const uint8_t*>(flags.data());
    const auto n = static_cast<size_t>(flags.size());
    const std::vector<uint8_t> payload = without_gil(true, [&] {
        return kc::encode_mask({data, n}, n_frames, height, width, block_h, block_w, is_static,
                               level);
    });
    return to_bytes(payload);
}

py::tuple mask_index(const py::handle& section) {
    ByteView bytes(section, "section");
    // Runs with the GIL held; only the index is read here, and the frames are decoded later by
    // mask_frame or mask_frames.
    const kc::MaskIndex idx =
        kc::index_mask(static_cast<const uint8_t*>(bytes.data()), bytes.size());
    // One (offset, length) row per stored frame. With no frames the shape is (0, 2), which still
    // has the two columns that mask_frames asks for, so the index can be passed on unchanged.
    py::array_t<int64_t> refs({static_cast<py::ssize_t>(idx.refs.size()), py::ssize_t{2}});
    auto r = refs.mutable_unchecked<2>();
    for (size_t i = 0; i < idx.refs.size(); ++i) {
        r(i, 0) = static_cast<int64_t>(idx.refs[i].offset);
        r(i, 1) = static_cast<int64_t>(idx.refs[i].length);
    }
    return py::make_tuple(idx.type, idx.frames, idx.height, idx.width, refs);
}

// Turns one index row from Python back into a frame reference. The signs are checked before the
// casts; whether the range lies inside the section is not known here, since this function does not
// see the section's size.
kc::MaskFrameRef frame_ref(int64_t offset, int64_t length) {
    non_negative(offset, "offset");
    non_negative(length, "length");
    return {static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
}

py::array mask_frame(const py::handle& section, int64_t offset, int64_t length, int64_t height,
                     int64_t width) {
    ByteView bytes(section, "section");
    const auto* src = static_cast<const uint8_t*>(bytes.data());
    const kc::MaskFrameRef ref = frame_ref(offset, length);
    // The frame's decoded size is asked for first, so the array has exactly that length and
    // decode_mask_frame gets the same number as its limit. Height and width go along because they
    // set the largest size a frame may have.
    const uint64_t size = kc::mask_frame_content_size(src, bytes.size(), ref, height, width);
    py::array_t<uint8_t> out(static_cast<py::ssize_t>(size));
    uint8_t* dst = out.mutable_data();
    // The decoded size decides whether giving up the GIL pays off; for a small frame the handover
    // could cost more than the decoding.
    without_gil(worth_release(static_cast<size_t>(size)), [&] {
        kc::decode_mask_frame(src, bytes.size(), ref, dst, static_cast<size_t>(size));
    });
    // Copying the handle adds a reference and no data: `result` and `out` are the same NumPy
    // array, so clearing the flag through one holds for both. It is done last, because
    // mutable_data() refuses an array that is not writeable.
    py::array result = out;
    read_only(result);
    return result;
}

py::array mask_frames(const py::handle& section, const py::handle& index, int64_t height,
                      int64_t width) {
    ByteView bytes(section, "section");
    const auto idx = contiguous_array<int64_t>(index, "index", 2);
    // The call above asks for two dimensions; the number of columns has to be tested here, before
    // r(i, 1) is read without a bounds check.
    if (idx.shape(1) != 2) {
        throw std::invalid_argument("Argument 'index' must have shape (n, 2), got (" +
                                    std::to_string(idx.shape(0)) + ", " +
                                    std::to_string(idx.shape(1)) + ")");
    }
    std::vector<kc::MaskFrameRef> refs;
    auto r = idx.unchecked<2>();
    // Reads the rows while the GIL is held and copies them into plain structs; frame_ref refuses a
    // negative offset or length on the way.
    for (py::ssize_t i = 0; i < idx.shape(0); ++i) refs.push_back(frame_ref(r(i, 0), r(i, 1)));
    const auto* src = static_cast<const uint8_t*>(bytes.data());
    kc::check_mask_frames(src, bytes.size(), refs, height, width);  // bounds the buffer below
    // Frames are packed at one bit per pixel and rounded up to whole bytes, so each starts on a
    // byte of its own. For 3 x 5 pixels that is (15 + 7) // 8 = 2 bytes, and four indexed frames
    // give an array of 8 bytes.
    const uint64_t bpf = kc::mask_frame_bytes(height, width);
    py::array_t<uint8_t> out(static_cast<py::ssize_t>(refs.size() * bpf));
    uint8_t* dst = out.mutable_data();
    without_gil(true, [&] {
        kc::decode_mask_frames(src, bytes.size(), refs, height, width, dst);
    });
    py::array result = out;
    // Same as in mask_frame: the flag is cleared once the decoder has finished writing.
    read_only(result);
    return result;
}

py::object mask_unpack(const py::handle& packed, int64_t height, int64_t width) {
    ByteView bytes(packed, "packed");
    // Called for its checks alone, the result is dropped. It has to stand before the product
    // below, which is computed from the two sizes after a cast to unsigned.
    kc::mask_frame_bytes(height, width);  // checks the sizes
    const auto* src = static_cast<const uint8_t*>(bytes.data());
    const uint64_t n = static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
    // A first pass looks for a set bit, so a frame without NoData costs no output array and the
    // caller gets None. Only a frame with at least one set bit goes through the second pass, which
    // writes a bool per pixel.
    const bool any = without_gil(worth_release(n), [&] {
        return kc::mask_any(src, bytes.size(), n);
    });
    if (!any) return py::none();
    // From here on at least one bit is set, so an array returned by this function contains at
    // least one True.
    py::array_t<bool> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
    auto* dst = reinterpret_cast<uint8_t*>(out.mutable_data());
    // The release test takes the number of pixels, as in the first pass. A 100 x 200 frame counts
    // as 20000, not as its 2500 packed bytes.
    without_gil(worth_release(n), [&] {
        kc::unpack_mask(src, bytes.size(), n, dst);
    });
    return out;
}

// Takes the cross product of rows and cols, in contrast to mask_sample_points, which takes them
// pair by pair.
py::array_t<bool> mask_sample_grid(const py::handle& packed, int64_t height, int64_t width,
                                   const py::handle& rows, const py::handle& cols) {
    ByteView bytes(packed, "packed");
    const auto r = contiguous_array<int64_t>(rows, "rows");
    const auto c = contiguous_array<int64_t>(cols, "cols");
    // Three rows and four columns give a (3, 4) array, that is twelve lookups. Either list may be
    // empty, and the result then has a zero axis.
    py::array_t<bool> out({r.shape(0), c.shape(0)});
    auto* dst = reinterpret_cast<uint8_t*>(out.mutable_data());
    // The number of lookups decides about the GIL, not the size of the frame, because the sampler
    // reads single bits.
    without_gil(worth_release(static_cast<size_t>(out.size())), [&] {
        kc::sample_mask_grid(static_cast<const uint8_t*>(bytes.data()), bytes.size(), height,
                             width, view(r), view(c), dst);
    });
    return out;
}

py::array_t<bool> mask_sample_points(const py::handle& packed, int64_t height, int64_t width,
                                     const py::handle& rows, const py::handle& cols) {
    ByteView bytes(packed, "packed");
    // With -1 the two arrays may have any number of dimensions, and the result takes over their
    // shape.
    const auto r = contiguous_array<int64_t>(rows, "rows", -1);
    const auto c = contiguous_array<int64_t>(cols, "cols", -1);
    std::vector<py::ssize_t> shape(r.shape(), r.shape() + r.ndim());
    // The shapes are compared axis by axis, not by element count: (2, 3) against (3, 2) is refused
    // although both hold six values, since pairing them in flat order would join the wrong rows
    // and columns.
    if (std::vector<py::ssize_t>(c.shape(), c.shape() + c.ndim()) != shape) {
        throw std::invalid_argument("rows and cols must have the same shape");
    }
    py::array_t<bool> out(shape);
    auto* dst = reinterpret_cast<uint8_t*>(out.mutable_data());
    // view() flattens rows and cols in C order, and `out` is C-ordered with the same shape, so the
    // value at flat index k belongs to the k-th pair.
    without_gil(worth_release(static_cast<size_t>(out.size())), [&] {
        kc::sample_mask_points(static_cast<const uint8_t*>(bytes.data()), bytes.size(), height,
                               width, view(r), view(c), dst);
    });
    return out;
}

py::array_t<bool> mask_series(const py::handle& packed, int64_t height, int64_t width,
                              int64_t n_frames, const py::handle& rows, const py::handle& cols) {
    ByteView bytes(packed, "packed");
    // n_frames becomes an axis of the result, so its sign is settled before it is used at all.
    non_negative(n_frames, "n_frames");
    const auto r = contiguous_array<int64_t>(rows, "rows");
    const auto c = contiguous_array<int64_t>(cols, "cols");
    // Both arrays have one dimension here, so comparing their lengths is enough to make sure that
    // each row has its column.
    if (r.shape(0) != c.shape(0)) {
        throw std::invalid_argument("rows and cols must have the same shape");
    }
    // before the output is sized by a frame count the packed bytes may not hold
    kc::check_mask_series(bytes.size(), height, width, n_frames, view(r), view(c));
    // One line per pixel and one column per frame: five pixels over ten frames give (5, 10), so
    // out[i] is the time series of pixel i, contiguous in memory.
    py::array_t<bool> out({r.shape(0), static_cast<py::ssize_t>(n_frames)});
    auto* dst = reinterpret_cast<uint8_t*>(out.mutable_data());
    without_gil(worth_release(static_cast<size_t>(out.size())), [&] {
        kc::mask_series(static_cast<const uint8_t*>(bytes.data()), bytes.size(), height, width,
                        n_frames, view(r), view(c), dst);
    });
    return out;
}

// ---- residuals ----------------------------------------------------------------------------

py::dict residual_encode(const py::handle& indices, const py::handle& values, int64_t T,
                         int64_t H, int64_t W, int64_t C, const py::handle& band_scales,
                         int zstd_level, int xz_preset, const py::handle& reads,
                         const py::handle& targets, const py::handle& threshold, double margin) {
    // Positions and values are parallel arrays with one entry per outlier. All views handed to the
    // encoder point into these locals, so they must stay in scope until without_gil returns.
    const auto idx = contiguous_array<int64_t>(indices, "indices");
    const auto val = contiguous_array<float>(values, "values");
    // The encoder takes its band scales as float64, while residual_frame_decode takes them as
    // float32. None is passed on as an empty span.
    const auto bs = optional_array<double>(band_scales, "band_scales");
    const auto rd = optional_array<float>(reads, "reads");
    const auto tg = optional_array<float>(targets, "targets");
    const auto thr = optional_array<double>(threshold, "threshold");
    // The preset is cast to uint32_t for the encoder, and -1 would arrive there as 4294967295.
    non_negative(xz_preset, "xz_preset");
    // Once this has passed, the three optionals are either all set or all empty, so the code below
    // tests `rd` alone and may dereference the other two.
    if (static_cast<bool>(rd) != static_cast<bool>(tg) || static_cast<bool>(rd) != static_cast<bool>(thr)) {
        throw std::invalid_argument("reads, targets and threshold go together: give all three or none");
    }
    // isfinite is needed beside the sign test because every comparison with NaN is false, so NaN
    // would slip through `margin < 0.0`.
    if (!std::isfinite(margin) || margin < 0.0) {
        throw std::invalid_argument("margin must be a finite number >= 0, got " + std::to_string(margin));
    }
    // Without reads the struct stays as its default constructor leaves it, and the encoder is
    // called the same way in both cases.
    kc::ReadBack check;
    if (rd) check = kc::ReadBack{view(*rd), view(*tg), view(*thr), margin};
    const kc::ResidualEncoding enc = without_gil(true, [&] {
        return kc::encode_residuals(view(idx), view(val), T, H, W, C,
                                    bs ? view(*bs) : std::span<const double>{}, zstd_level,
                                    static_cast<uint32_t>(xz_preset), check);
    });
    py::dict out;
    out["section"] = to_bytes(enc.section);
    // The dict describes what was stored in the terms the decoding side uses: dtype is one of the
    // two names that residual_frame_decode accepts.
    out["value_mode"] = enc.native ? "native" : "perframe_int16";
    out["dtype"] = enc.value_bits == 8 ? "int8" : "int16";
    out["outlier_count"] = enc.n_stored;
    out["outlier_value_scale"] = enc.value_scale;
    out["position_bytes"] = enc.position_bytes;
    out["value_bytes"] = enc.value_bytes;
    // These keys exist only if the reads were given. A caller without them finds the keys missing,
    // not set to zero, and so cannot mistake an unchecked encoding for one without errors.
    if (rd) {
        out["beyond_bound"] = enc.n_beyond;
        out["blend_beyond"] = enc.n_blend_beyond;
        out["largest_error"] = enc.largest_error;
        // The order is fixed by position: squared sums, absolute sums, then the largest errors,
        // each as an array.
        out["error_sums"] = py::make_tuple(from_vector(enc.error_sse), from_vector(enc.error_sae),
                                           from_vector(enc.error_max));
    }
    return out;
}

py::tuple residual_block_to_pixels(const py::handle& indices, const py::handle& values, int64_t T,
                                   int64_t H, int64_t W, int64_t C, int64_t block_h,
                                   int64_t block_w) {
    const auto idx = contiguous_array<int64_t>(indices, "indices");
    const auto val = contiguous_array<float>(values, "values");
    // The result is a struct of two vectors whose length is not known beforehand, since entries in
    // the padding are dropped. That is why they are copied into arrays afterwards and not written
    // directly into NumPy memory.
    const kc::PixelOutliers px = without_gil(true, [&] {
        return kc::block_outliers_to_pixels(view(idx), view(val), T, H, W, C, block_h, block_w);
    });
    return py::make_tuple(from_vector(px.indices), from_vector(px.values));
}

py::array_t<float> residual_dense_decode(const py::handle& block, const std::string& codec,
                                         const std::string& dtype, double scale,
                                         int64_t n_elements) {
    ByteView bytes(block, "block");
    // Both names are turned into enums before the output is allocated, so a misspelt one costs
    // nothing. `type` is left without a value here, but each branch below sets it or throws.
    const kc::BlockCodec bc = block_codec(codec, "codec");
    kc::DenseType type;
    if (dtype == "int8") {
        type = kc::DenseType::Int8;
    } else if (dtype == "int16") {
        type = kc::DenseType::Int16;
    } else if (dtype == "float16") {
        type = kc::DenseType::Float16;
    } else {
        throw std::invalid_argument("Argument 'dtype' must be 'int8', 'int16' or 'float16', got '" +
                                    dtype + "'");
    }
    // n_elements is the caller's word for the length. It is checked for its sign here, and the
    // decoder gets it together with the block so that the two can be compared.
    non_negative(n_elements, "n_elements");
    py::array_t<float> out(static_cast<py::ssize_t>(n_elements));
    float* dst = out.mutable_data();
    // The new array starts with undefined contents; decode_dense_residuals is the one step that
    // fills it.
    without_gil(true, [&] {
        kc::decode_dense_residuals(static_cast<const uint8_t*>(bytes.data()), bytes.size(), bc,
                                   type, static_cast<float>(scale), dst,
                                   static_cast<uint64_t>(n_elements));
    });
    return out;
}

// Changes `dense` in place, so the array must be exactly what the kernel writes to. There is no
// conversion of dtype or layout here: the outliers would land in a temporary copy and be lost to
// the caller.
uint64_t residual_bitmap_apply(const py::handle& tail, const py::handle& dense,
                               const std::string& values_codec) {
    ByteView bytes(tail, "tail");
    const kc::BlockCodec bc = block_codec(values_codec, "values_codec");
    // isinstance comes first because the borrow below does not check the type, and a list taken
    // for an array would be read as the wrong kind of object.
    if (!py::isinstance<py::array>(dense)) {
        throw py::type_error("Argument 'dense' must be a NumPy float32 array, got " +
                             type_name(dense));
    }
    auto arr = py::reinterpret_borrow<py::array>(dense);
    // The kernel sees a bare float pointer and a length. Another dtype or a strided view such as
    // a[::2] would make it write between or beyond the elements meant, hence the test of dtype,
    // dimension and C order together.
    if (!arr.dtype().equal(py::dtype::of<float>()) || arr.ndim() != 1 ||
        !(arr.flags() & py::array::c_style)) {
        throw std::invalid_argument(
            "Argument 'dense' must be a one-dimensional C-contiguous float32 array");
    }
    // Tested by hand to name the argument; mutable_data() would refuse a read-only array too, but
    // with a general message.
    if (!arr.writeable()) throw std::invalid_argument("Argument 'dense' must be writeable");
    float* dst = static_cast<float*>(arr.mutable_data());
    const auto n = static_cast<uint64_t>(arr.size());
    // The count of written outliers leaves the lambda as a plain integer and becomes a Python int
    // after the GIL has been taken back.
    return without_gil(true, [&] {
        return kc::apply_bitmap_outliers(static_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                         bc, dst, n);
    });
}

py::tuple residual_chunked_parse(const py::handle& section) {
    ByteView bytes(section, "section");
    const auto* src = static_cast<const uint8_t*>(bytes.data());
    const kc::ChunkedSection cs = kc::parse_chunked_section(src, bytes.size());
    // Copies the records out of the section into a bytes object of their own, so the result does
    // not depend on the caller keeping the section. The offsets are returned beside it and belong
    // to this copy, not to the whole section.
    py::bytes records(reinterpret_cast<const char*>(src + cs.records_begin),
                      static_cast<size_t>(cs.records_len));
    return py::make_tuple(cs.T, cs.H, cs.W, cs.C, from_vector(cs.offsets), records);
}

py::tuple residual_frame_decode(const py::handle& records, const py::handle& offsets, int64_t t,
                                int64_t H, int64_t W, int64_t C, const std::string& values_codec,
                                const std::string& dtype, const py::handle& band_scales) {
    ByteView bytes(records, "records");
    const auto offs = contiguous_array<uint64_t>(offsets, "offsets");
    const kc::BlockCodec bc = block_codec(values_codec, "values_codec");
    // Float16 is refused here, although residual_dense_decode accepts it: outlier records hold
    // integer codes of 8 or 16 bits, and this test lets the choice further down treat anything but
    // 'int8' as 16.
    if (dtype != "int8" && dtype != "int16") {
        throw std::invalid_argument("Argument 'dtype' must be 'int8' or 'int16', got '" + dtype +
                                    "'");
    }
    const auto bs = optional_array<float>(band_scales, "band_scales");
    // Decoding has two steps because the output length stands in the record: reading its head
    // gives the count, which sizes both arrays, and decode_frame_record then fills them. A count
    // of zero gives two empty arrays.
    const kc::FrameRecord rec = kc::read_frame_record(static_cast<const uint8_t*>(bytes.data()),
                                                      bytes.size(), view(offs), t, H, W, C);
    // `pos` and `val` are parallel: entry k of one belongs to entry k of the other.
    py::array_t<int64_t> pos(static_cast<py::ssize_t>(rec.count));
    py::array_t<float> val(static_cast<py::ssize_t>(rec.count));
    int64_t* p = pos.mutable_data();
    float* v = val.mutable_data();
    without_gil(true, [&] {
        kc::decode_frame_record(rec, H, W, C, bc, dtype == "int8" ? 8 : 16,
                                bs ? view(*bs) : std::span<const float>{}, p, v);
    });
    return py::make_tuple(pos, val);
}

py::array_t<float> residual_frame_dense(const py::handle& positions, const py::handle& values,
                                        int64_t H, int64_t W, int64_t C) {
    const auto pos = contiguous_array<int64_t>(positions, "positions");
    const auto val = contiguous_array<float>(values, "values");
    // Zero is allowed on each axis and gives an empty frame; a negative size is refused by name
    // before the sizes are multiplied.
    non_negative(H, "H");
    non_negative(W, "W");
    non_negative(C, "C");
    const unsigned __int128 n = static_cast<unsigned __int128>(H) * static_cast<uint64_t>(W) *
                                static_cast<uint64_t>(C);
    if (n > static_cast<unsigned __int128>(PY_SSIZE_T_MAX) / sizeof(float)) {
        throw std::invalid_argument("residual frame of " + std::to_string(H) + " x " +
                                    std::to_string(W) + " x " + std::to_string(C) +
                                    " does not fit in memory");
    }
    py::array_t<float> out({static_cast<py::ssize_t>(H), static_cast<py::ssize_t>(W),
                            static_cast<py::ssize_t>(C)});
    // The array's memory is not cleared when it is created, so scatter_frame has to provide the
    // zeros as well as the outliers. The frame is C-ordered with the band innermost: for W = 4 and
    // C = 3, row 1, column 2, band 0 lies at flat index (1 * 4 + 2) * 3 = 18.
    float* dst = out.mutable_data();
    without_gil(true, [&] {
        kc::scatter_frame(view(pos), view(val), dst, static_cast<uint64_t>(n));
    });
    return out;
}

py::tuple residual_pixel_index(const py::handle& positions, const py::handle& values, int64_t C) {
    // The first pair spells out the type and the braces of the second follow it, so both arguments
    // go through one test and each message carries the right name.
    for (const auto& [obj, name] : {std::pair{positions, "positions"}, {values, "values"}}) {
        if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) {
            throw py::type_error(std::string("Argument '") + name +
                                 "' must be a list of arrays, one per frame, got " +
                                 type_name(obj));
        }
    }
    auto ps = py::reinterpret_borrow<py::sequence>(positions);
    auto vs = py::reinterpret_borrow<py::sequence>(values);
    // These vectors keep a reference to every frame's array, because the spans built below point
    // into their memory while the GIL is released.
    std::vector<py::array_t<int64_t, py::array::c_style>> pa;
    std::vector<py::array_t<float, py::array::c_style>> va;
    for (size_t i = 0; i < py::len(ps); ++i) {
        // The temporary string lives until the end of the full expression, so the pointer from
        // c_str() stays valid for the whole call.
        pa.push_back(contiguous_array<int64_t>(ps[i], ("positions[" + std::to_string(i) + "]").c_str()));
    }
    for (size_t i = 0; i < py::len(vs); ++i) {
        va.push_back(contiguous_array<float>(vs[i], ("values[" + std::to_string(i) + "]").c_str()));
    }
    std::vector<std::span<const int64_t>> pspan;
    std::vector<std::span<const float>> vspan;
    size_t m = 0;
    // The output length is the sum over the positions of all frames: frames with 2, 0 and 5
    // outliers give 7 rows. A frame without outliers still needs its empty array, as the place in
    // the list is the frame number.
    for (const auto& a : pa) {
        pspan.push_back(view(a));
        m += pspan.back().size();
    }
    for (const auto& a : va) vspan.push_back(view(a));
    const auto n = static_cast<py::ssize_t>(m);
    // Four parallel columns, one row per outlier. Their element types are the ones IndexColumns
    // asks for, so the tuple can be fed back to the series kernels without conversion.
    py::array_t<int64_t> pixel(n);
    py::array_t<int32_t> frame(n);
    py::array_t<int16_t> band(n);
    py::array_t<float> value(n);
    // The raw pointers are collected while the GIL is held, as mutable_data() checks the Python
    // array's flags.
    const kc::PixelIndexColumns cols{pixel.mutable_data(), frame.mutable_data(),
                                     band.mutable_data(), value.mutable_data()};
    without_gil(true, [&] {
        kc::build_pixel_index(pspan, vspan, C, cols);
    });
    return py::make_tuple(pixel, frame, band, value);
}

// The four columns of a pixel index, checked, with the series shape T x C.
struct IndexColumns {
    // The members own references to the arrays, so views of them stay valid as long as the
    // IndexColumns object does. Callers keep it in a local until their kernel has returned.
    py::array_t<int64_t, py::array::c_style> pixel;
    py::array_t<int32_t, py::array::c_style> frame;
    py::array_t<int16_t, py::array::c_style> band;
    py::array_t<float, py::array::c_style> value;

    // The columns are converted first, in the order of the members, and the two sizes are checked
    // in the body. A constructed object therefore means T and C can be used as array axes.
    IndexColumns(const py::handle& px, const py::handle& fr, const py::handle& bd,
                 const py::handle& vl, int64_t T, int64_t C)
        : pixel(contiguous_array<int64_t>(px, "pixel")), frame(contiguous_array<int32_t>(fr, "frame")),
          band(contiguous_array<int16_t>(bd, "band")), value(contiguous_array<float>(vl, "value")) {
        non_negative(T, "T");
        non_negative(C, "C");
    }
};

py::array_t<float> residual_pixel_series(const py::handle& pixel, const py::handle& frame,
                                         const py::handle& band, const py::handle& value,
                                         int64_t pixel_id, int64_t T, int64_t C) {
    // Has to precede the allocation, since it is where T and C are checked for their sign.
    const IndexColumns ix(pixel, frame, band, value, T, C);
    py::array_t<float> out({static_cast<py::ssize_t>(T), static_cast<py::ssize_t>(C)});
    float* dst = out.mutable_data();
    // The release test goes by the T * C values written, not by the length of the index.
    without_gil(worth_release(static_cast<size_t>(out.size())), [&] {
        kc::pixel_series(view(ix.pixel), view(ix.frame), view(ix.band), view(ix.value), pixel_id,
                         T, C, dst);
    });
    return out;
}

py::array_t<float> residual_pixel_series_many(const py::handle& pixel, const py::handle& frame,
                                              const py::handle& band, const py::handle& value,
                                              const py::handle& pixel_ids, int64_t T, int64_t C) {
    const IndexColumns ix(pixel, frame, band, value, T, C);
    const auto ids = contiguous_array<int64_t>(pixel_ids, "pixel_ids");
    // Each id gets a (T, C) block of its own: four ids with T = 10 and C = 3 give (4, 10, 3), or
    // 120 values, and out[i] is the series of pixel_ids[i]. No ids give an empty first axis.
    py::array_t<float> out({ids.shape(0), static_cast<py::ssize_t>(T), static_cast<py::ssize_t>(C)});
    float* dst = out.mutable_data();
    without_gil(worth_release(static_cast<size_t>(out.size())), [&] {
        kc::pixel_series_many(view(ix.pixel), view(ix.frame), view(ix.band), view(ix.value),
                              view(ids), T, C, dst);
    });
    return out;
}

py::array_t<float> residual_points(const py::handle& positions, const py::handle& values,
                                   const py::handle& rows, const py::handle& cols, int64_t W,
                                   int64_t C) {
    // Two pairs of arrays come in: positions with values describe the frame's outliers, rows with
    // cols the points asked for. Their lengths are independent of each other.
    const auto pos = contiguous_array<int64_t>(positions, "positions");
    const auto val = contiguous_array<float>(values, "values");
    const auto r = contiguous_array<int64_t>(rows, "rows");
    const auto c = contiguous_array<int64_t>(cols, "cols");
    // Stricter than the series kernels, which accept C = 0: here at least one band is required.
    if (C < 1) throw std::invalid_argument("Argument 'C' must be >= 1, got " + std::to_string(C));
    // One line per requested point, so seven points in a frame of three bands give (7, 3). The
    // order of the lines is that of rows.
    py::array_t<float> out({r.shape(0), static_cast<py::ssize_t>(C)});
    float* dst = out.mutable_data();
    without_gil(worth_release(static_cast<size_t>(out.size())), [&] {
        kc::residual_points(view(pos), view(val), view(r), view(c), W, C, dst);
    });
    return out;
}

}  // namespace

namespace klvr::python {

// Adds the functions above to the module passed in. The Python names and the order of the
// arguments are the interface; the C++ parameter names are free to differ, since py::arg binds by
// position.
void register_payload_kernels(py::module_& m) {
    // The Python class derives from ValueError, so code that catches ValueError also catches a
    // failed xz stream.
    register_error<kc::XzError>(m, "XzError", PyExc_ValueError);

    m.def("weights_encode", &weights_encode, py::arg("components"), py::arg("bits"),
          "Raw weights payload of float32 components: per-tensor int8/int16 codes and a float16 "
          "last component (bits 8, 16), else all float16. Returns (raw, scales, max_abs).");
    m.def("weights_decode", &weights_decode, py::arg("raw"), py::arg("segments"),
          "Float32 weights of a payload laid out as (kind, size, multiplier) segments.");

    // The keyword is `static` in Python, a word C++ reserves, so the parameter is called is_static
    // there. The last argument of arg_v is merely the text shown for the default in the signature.
    m.def("mask_encode", &mask_encode, py::arg("valid"), py::arg("n_frames"), py::arg("height"),
          py::arg("width"), py::arg_v("block_h", 1, "1"), py::arg_v("block_w", 1, "1"),
          py::arg_v("static", false, "False"), py::arg_v("level", 3, "3"),
          "Mask payload from validity flags (True = valid) on the block grid.");
    // The index goes on to mask_frames as it is, or row by row to mask_frame, together with the
    // same section bytes: the offsets mean nothing without them.
    m.def("mask_index", &mask_index, py::arg("section"),
          "(type, frames, height, width, index): the header and the (offset, length) of each "
          "stored frame.");
    m.def("mask_frame", &mask_frame, py::arg("section"), py::arg("offset"), py::arg("length"),
          py::arg("height"), py::arg("width"),
          "The packed bits of one stored frame (read-only uint8), at most (H*W + 7) // 8 bytes.");
    m.def("mask_frames", &mask_frames, py::arg("section"), py::arg("index"), py::arg("height"),
          py::arg("width"),
          "Every indexed frame's packed bits, back to back (read-only uint8); each frame must "
          "hold exactly (H*W + 7) // 8 bytes.");
    m.def("mask_unpack", &mask_unpack, py::arg("packed"), py::arg("height"), py::arg("width"),
          "(H, W) bool NoData frame of packed bits, or None when no bit is set.");
    m.def("mask_sample_grid", &mask_sample_grid, py::arg("packed"), py::arg("height"),
          py::arg("width"), py::arg("rows"), py::arg("cols"),
          "(R, C) bool grid of the bits at every (row, col), clamped to the frame.");
    m.def("mask_sample_points", &mask_sample_points, py::arg("packed"), py::arg("height"),
          py::arg("width"), py::arg("rows"), py::arg("cols"),
          "Bool bits at paired (row, col), clamped to the frame, in the shape of rows.");
    // Takes the frames back to back in one buffer, the form in which mask_frames returns them.
    m.def("mask_series", &mask_series, py::arg("packed"), py::arg("height"), py::arg("width"),
          py::arg("n_frames"), py::arg("rows"), py::arg("cols"),
          "(N, n_frames) bool bits of paired pixels in each of n_frames packed frames.");

    // By default reads, targets and threshold are None, so a plain call encodes without the
    // read-back check and returns the shorter dict.
    m.def("residual_encode", &residual_encode, py::arg("indices"), py::arg("values"), py::arg("T"),
          py::arg("H"), py::arg("W"), py::arg("C"), py::arg_v("band_scales", py::none(), "None"),
          py::arg_v("zstd_level", 3, "3"), py::arg_v("xz_preset", 6, "6"),
          py::arg_v("reads", py::none(), "None"), py::arg_v("targets", py::none(), "None"),
          py::arg_v("threshold", py::none(), "None"), py::arg_v("margin", 0.0, "0.0"),
          "Residual section (empty main block, chunked outliers) and what was stored. With reads, "
          "targets (float32, one per outlier) and a float64 threshold per band, every code is "
          "checked against the value the reader rebuilds (read + code * scale in float32): the "
          "result also tells how many stay beyond max(threshold - margin * (|target| + threshold), "
          "threshold / 2) (beyond_bound), how many within it stay beyond threshold - margin * "
          "(|target| + threshold) (blend_beyond), the largest error left and its per-band sums "
          "(squared, absolute, largest).");
    m.def("residual_block_to_pixels", &residual_block_to_pixels, py::arg("indices"),
          py::arg("values"), py::arg("T"), py::arg("H"), py::arg("W"), py::arg("C"),
          py::arg("block_h"), py::arg("block_w"),
          "Block-row outliers mapped to sorted flat pixel indices, padding dropped.");
    m.def("residual_dense_decode", &residual_dense_decode, py::arg("block"), py::arg("codec"),
          py::arg("dtype"), py::arg("scale"), py::arg("n_elements"),
          "Flat float32 dense residual main array of exactly n_elements values.");
    m.def("residual_bitmap_apply", &residual_bitmap_apply, py::arg("tail"), py::arg("dense"),
          py::arg("values_codec"),
          "Writes a bitmap tail's outliers into the flat dense array; returns their number.");
    m.def("residual_chunked_parse", &residual_chunked_parse, py::arg("section"),
          "(T, H, W, C, offsets, records) of a chunked outlier section, no frame decoded.");
    // Takes records before offsets, the reverse of the order in which residual_chunked_parse
    // returns them, so the two cannot simply be unpacked into this call.
    m.def("residual_frame_decode", &residual_frame_decode, py::arg("records"), py::arg("offsets"),
          py::arg("t"), py::arg("H"), py::arg("W"), py::arg("C"), py::arg("values_codec"),
          py::arg("dtype"), py::arg_v("band_scales", py::none(), "None"),
          "(positions int64, values float32) of frame t's record.");
    // Positions and values have the element types that residual_frame_decode returns, so its
    // result can be passed on directly.
    m.def("residual_frame_dense", &residual_frame_dense, py::arg("positions"), py::arg("values"),
          py::arg("H"), py::arg("W"), py::arg("C"),
          "(H, W, C) float32 frame of zeros with the outliers written in.");
    // Expects one array per frame in each list, in frame order, for instance the collected results
    // of residual_frame_decode.
    m.def("residual_pixel_index", &residual_pixel_index, py::arg("positions"), py::arg("values"),
          py::arg("C"),
          "(pixel int64, frame int32, band int16, value float32) of all frames, by pixel.");
    // The first four arguments stand in the order of the tuple from residual_pixel_index, so it
    // can be unpacked into the call, followed by the pixel id, T and C.
    m.def("residual_pixel_series", &residual_pixel_series, py::arg("pixel"), py::arg("frame"),
          py::arg("band"), py::arg("value"), py::arg("pixel_id"), py::arg("T"), py::arg("C"),
          "(T, C) float32 residuals of one pixel from the pixel index.");
    m.def("residual_pixel_series_many", &residual_pixel_series_many, py::arg("pixel"),
          py::arg("frame"), py::arg("band"), py::arg("value"), py::arg("pixel_ids"), py::arg("T"),
          py::arg("C"),
          "float32 (N, T, C): residual_pixel_series of each of the N pixel ids.");
    m.def("residual_points", &residual_points, py::arg("positions"), py::arg("values"),
          py::arg("rows"), py::arg("cols"), py::arg("W"), py::arg("C"),
          "(N, C) float32 residuals of paired points in one frame.");
}

}  // namespace klvr::python
