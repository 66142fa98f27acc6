#pragma once
// The viewer's display conversion kernels, added to klvrkit._codec by its module definition.

#include <pybind11/pybind11.h>

namespace klvr::python {

void bind_display(pybind11::module_& m);

}  // namespace klvr::python
