#pragma once
// The lock descriptors of the temporary files, added to klvrkit._codec by its module definition.

#include <pybind11/pybind11.h>

namespace klvr::python {

void bind_lock_descriptor(pybind11::module_& m);

}  // namespace klvr::python
