#pragma once
// The engine's trainer classes, added to klvrkit._native by its module definition.

#include <pybind11/pybind11.h>

namespace klvr::python {

void bind_trainer(pybind11::module_& m);

}  // namespace klvr::python
