#pragma once
// Argument checks shared by every binding file (engine and codec): NumPy arrays of an exact
// element type, C-contiguous, of the expected shape; JSON text. Each check names the argument, what it
// expected and what arrived, before any memory is touched.
//
// Arguments the bindings check themselves are taken as the wrappers below, so that pybind11
// neither converts them nor refuses them with its own message, while signatures (help())
// still show the type a caller passes.
//
// Keyword defaults come with their signature text, py::arg_v(name, value, text): for
// py::arg(name) = value pybind11 takes the text from repr(value), and repr runs the handlers of
// signals that arrived. A KeyboardInterrupt raised there would end a module's initialisation
// with the types defined so far registered for good, and no later import in the process could
// succeed; with the text given, an initialisation runs no Python code at all.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace klvr::python {

/// A Python object handed to the binding unconverted (borrowed for the call).
struct Float32Array {
    pybind11::handle obj;
};
struct Uint32Array {
    pybind11::handle obj;
};
struct JsonText {
    pybind11::handle obj;
};
struct BytesLike {
    pybind11::handle obj;
};
struct IntList {
    pybind11::handle obj;
};

inline std::string type_name(const pybind11::handle& h) { return Py_TYPE(h.ptr())->tp_name; }

/// "(2, 3)", "(5,)".
inline std::string shape_text(const pybind11::array& a) {
    std::string s = "(";
    for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d) s += ", ";
        s += std::to_string(a.shape(d));
    }
    return s + (a.ndim() == 1 ? ",)" : ")");
}

/// "float32", "int64", "bool", ...
template <typename T>
std::string dtype_text() {
    return std::string(pybind11::str(pybind11::dtype::of<T>()));
}

/// `obj` as a NumPy array of exactly element type T; TypeError naming the argument otherwise.
template <typename T>
pybind11::array typed_array(const pybind11::handle& obj, const char* name) {
    if (!pybind11::isinstance<pybind11::array>(obj)) {
        throw pybind11::type_error(std::string("Argument '") + name + "' must be a NumPy " +
                                   dtype_text<T>() + " array, got " + type_name(obj));
    }
    auto arr = pybind11::reinterpret_borrow<pybind11::array>(obj);
    if (!arr.dtype().equal(pybind11::dtype::of<T>())) {
        throw pybind11::type_error(std::string("Argument '") + name + "' must have dtype " +
                                   dtype_text<T>() + ", got " + std::string(pybind11::str(arr.dtype())));
    }
    return arr;
}

/// ValueError naming the argument unless `a` has `ndim` dimensions.
inline void require_ndim(const pybind11::array& a, const char* name, pybind11::ssize_t ndim) {
    if (a.ndim() != ndim) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must have " +
                                    std::to_string(ndim) + " dimension(s), got shape " + shape_text(a));
    }
}

/// A C-contiguous NumPy array of exactly element type T; TypeError for another object or
/// dtype, ValueError for a strided array.
template <typename T>
pybind11::array_t<T> exact_array(const pybind11::handle& obj, const char* name) {
    auto arr = typed_array<T>(obj, name);
    if (!(arr.flags() & pybind11::array::c_style)) {
        throw std::invalid_argument(std::string("Argument '") + name + "' must be C-contiguous");
    }
    return pybind11::reinterpret_borrow<pybind11::array_t<T>>(arr);
}

/// As `exact_array` with `ndim` dimensions (any when negative), but a strided array is copied
/// to a contiguous one instead of refused: for inputs that are read once.
template <typename T>
pybind11::array_t<T, pybind11::array::c_style> contiguous_array(const pybind11::handle& obj,
                                                               const char* name, int ndim = 1) {
    auto arr = typed_array<T>(obj, name);
    if (ndim >= 0) require_ndim(arr, name, ndim);
    auto out = pybind11::array_t<T, pybind11::array::c_style>::ensure(arr);
    if (!out) throw pybind11::error_already_set();
    return out;
}

inline pybind11::array_t<float> float32_array(const Float32Array& a, const char* name) {
    return exact_array<float>(a.obj, name);
}

inline pybind11::array_t<uint32_t> uint32_array(const Uint32Array& a, const char* name) {
    return exact_array<uint32_t>(a.obj, name);
}

/// exact_array of one dimension.
template <typename T>
pybind11::array_t<T> flat_array(const pybind11::handle& obj, const char* name) {
    auto arr = exact_array<T>(obj, name);
    if (arr.ndim() != 1) {
        throw std::invalid_argument(std::string(name) + " must be one-dimensional, got " + shape_text(arr));
    }
    return arr;
}

/// Rows of (x, y, t): an (N, 3) float32 array; returns N.
inline size_t coord_rows(const pybind11::array& coords) {
    if (coords.ndim() != 2 || coords.shape(1) != 3) {
        throw std::invalid_argument("coords must have shape (N, 3), got " + shape_text(coords));
    }
    return static_cast<size_t>(coords.shape(0));
}

/// The text of a str argument; TypeError naming it otherwise.
inline std::string text_argument(const JsonText& t, const char* name) {
    if (!PyUnicode_Check(t.obj.ptr())) {
        throw pybind11::type_error(std::string("Argument '") + name + "' has incorrect type (expected str, got " +
                                   type_name(t.obj) + ")");
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(t.obj.ptr(), &len);
    if (!s) throw pybind11::error_already_set();
    return std::string(s, static_cast<size_t>(len));
}

}  // namespace klvr::python

namespace pybind11::detail {

// Casters that hand the object over as it came; the name is what signatures show.
#define KLVR_UNCONVERTED_ARGUMENT(Type, Shown)                                                 \
    template <>                                                                                \
    struct type_caster<Type> {                                                                 \
        PYBIND11_TYPE_CASTER(Type, const_name(Shown));                                         \
        bool load(handle src, bool) {                                                          \
            value.obj = src;                                                                   \
            return true;                                                                       \
        }                                                                                      \
        static handle cast(const Type&, return_value_policy, handle) { return none().release(); } \
    };

KLVR_UNCONVERTED_ARGUMENT(klvr::python::Float32Array, "numpy.ndarray[numpy.float32]")
KLVR_UNCONVERTED_ARGUMENT(klvr::python::Uint32Array, "numpy.ndarray[numpy.uint32]")
KLVR_UNCONVERTED_ARGUMENT(klvr::python::JsonText, "str")
KLVR_UNCONVERTED_ARGUMENT(klvr::python::BytesLike, "bytes")
KLVR_UNCONVERTED_ARGUMENT(klvr::python::IntList, "list[int]")

#undef KLVR_UNCONVERTED_ARGUMENT

}  // namespace pybind11::detail
