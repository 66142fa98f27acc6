#pragma once
// The encoder's error-pass kernels (klvr/codec/error_scan.h), added to klvrkit._codec by its
// module definition.

#include <pybind11/pybind11.h>

namespace klvr::python {

void bind_error_scan(pybind11::module_& m);

}  // namespace klvr::python
