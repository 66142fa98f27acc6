#pragma once
// Bindings of the payload section kernels (weights, NoData mask, residuals) of klvrkit._codec.

#include <pybind11/pybind11.h>

namespace klvr::python {

/// Adds the weights, mask and residual kernels and XzError to the module.
void register_payload_kernels(pybind11::module_& m);

}  // namespace klvr::python
