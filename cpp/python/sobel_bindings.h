#pragma once
// The Sobel gradient kernel, added to klvrkit._codec by its module definition.

#include <pybind11/pybind11.h>

namespace klvr::python {

void bind_sobel(pybind11::module_& m);

}  // namespace klvr::python
