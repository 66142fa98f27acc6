#pragma once
// JSON text of float32 and boolean arrays, added to klvrkit._codec by its module definition.

#include <pybind11/pybind11.h>

namespace klvr::python {

void bind_json_text(pybind11::module_& m);

}  // namespace klvr::python
