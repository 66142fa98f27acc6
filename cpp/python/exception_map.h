#pragma once
// The one C++ to Python exception map, shared by every extension module.
// pybind11 already maps std::invalid_argument to ValueError, std::out_of_range to IndexError,
// std::runtime_error to RuntimeError and std::bad_alloc to MemoryError; modules register their
// own error classes here so the mapping stays in one place.

#include <pybind11/pybind11.h>

namespace klvr::python {

/// Registers `Cpp` as a new Python exception `name` in module `m`, derived from `base`.
template <typename Cpp>
pybind11::object register_error(pybind11::module_& m, const char* name, PyObject* base) {
    static pybind11::exception<Cpp> exc(m, name, base);
    pybind11::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Cpp& e) {
            PyErr_SetString(exc.ptr(), e.what());
        }
    });
    return exc;
}

}  // namespace klvr::python
