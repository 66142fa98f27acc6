#pragma once
// The model description functions (klvr/engine/model_layout.h) and the kernel switch of
// tests, added to klvrkit._native by its module definition.

#include <pybind11/pybind11.h>

namespace klvr::python {

void bind_layout(pybind11::module_& m);

}  // namespace klvr::python
