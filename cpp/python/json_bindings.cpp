// klvrkit._codec: JSON text of arrays. Argument checks, GIL release, exception mapping only.
#include "json_bindings.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "arrays.h"
#include "buffers.h"
#include "gil_release.h"
#include "klvr/codec/json_text.h"

namespace py = pybind11;

namespace klvr::python {
namespace {

// A bytes object of `bound` characters filled by `write` (GIL released), shrunk to its length.
template <typename Write>
py::bytes written_bytes(size_t bound, Write&& write) {
    // The writer receives only a pointer and no limit, so bound must be a true upper bound on what
    // it writes.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound));
    if (!raw) throw py::error_already_set();
    size_t n = 0;
    try {
        n = without_gil(true, [&] { return write(PyBytes_AS_STRING(raw)); });
    } catch (...) {
        // Nothing else owns raw yet, so a throwing writer would leak it without this; the GIL is
        // already held again at this point.
        Py_DECREF(raw);
        throw;
    }
    // Takes the address of raw because resizing may move the object; raw then holds the new
    // pointer, and that is the one to return.
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

// Copies nothing: the view is valid only as long as the bytes behind the ByteView are.
std::string_view view_of(const ByteView& v) {
    return {static_cast<const char*>(v.data()), v.size()};
}

py::bytes json_float32_rows(const py::handle& values, const py::handle& heads,
                            const py::handle& head_offsets, const py::handle& row_end,
                            const py::handle& sep) {
    auto v = contiguous_array<float>(values, "values", 2);
    auto off = contiguous_array<int64_t>(head_offsets, "head_offsets", 1);
    const auto n_rows = static_cast<size_t>(v.shape(0));
    // Each row's head lies between two neighbouring offsets, so 3 rows need 4 entries and row 2
    // uses entries 2 and 3. A table with no rows still needs one entry.
    if (static_cast<size_t>(off.shape(0)) != n_rows + 1) {
        throw std::invalid_argument("Argument 'head_offsets' must have " +
                                    std::to_string(n_rows + 1) + " entries (one more than the " +
                                    "rows of 'values'), got " + std::to_string(off.shape(0)));
    }
    ByteView h(heads, "heads"), end(row_end, "row_end"), s(sep, "sep");
    // Holds borrowed pointers and views. The arrays and ByteViews behind them are locals of this
    // function, so they last until the text is written.
    const codec::JsonRows rows{v.data(), n_rows, static_cast<size_t>(v.shape(1)), view_of(h),
                               off.data(), view_of(end), view_of(s)};
    // Sizing and writing use the same rows value, so the bound belongs to exactly the text that is
    // written.
    const size_t bound = codec::json_rows_bound(rows);
    return written_bytes(bound, [&](char* out) { return codec::write_json_rows(rows, out); });
}

py::bytes json_bools(const py::handle& flags) {
    auto f = contiguous_array<bool>(flags, "flags", 1);
    const auto n = static_cast<size_t>(f.shape(0));
    // The kernel reads the flags as bytes, which works because a bool element takes one byte.
    const auto* data = reinterpret_cast<const uint8_t*>(f.data());
    return written_bytes(codec::json_bools_bound(n),
                         [&](char* out) { return codec::write_json_bools(data, n, out); });
}

}  // namespace

// Both functions return bytes, not str, so a caller that needs text has to decode the result.
void bind_json_text(py::module_& m) {
    m.def("json_float32_rows", &json_float32_rows, py::arg("values"), py::arg("heads"),
          py::arg("head_offsets"), py::arg("row_end"), py::arg("sep"),
          "UTF-8 JSON of the rows of a float32 (n, c) table: row r is heads[head_offsets[r]:"
          "head_offsets[r + 1]], then its values as an array, then row_end; rows joined by sep. "
          "Values are written in their shortest float32 round-trip form; NaN and infinities as "
          "null.");
    m.def("json_bools", &json_bools, py::arg("flags"),
          "UTF-8 JSON array of a one-dimensional bool array: b\"[true,false]\".");
}

}  // namespace klvr::python
