// klvrkit._codec: lock descriptors. Argument checks, GIL release, exception mapping only.
#include "lock_bindings.h"

#include <memory>
#include <string>

#include "gil_release.h"
#include "klvr/util/lock_descriptor.h"

namespace py = pybind11;

namespace klvr::python {
namespace {

using klvr::util::LockDescriptor;

// The path becomes a std::string before the GIL is released, so the open itself touches no Python
// object. A null result means failure, and `error` then carries the errno to report.
std::unique_ptr<LockDescriptor> open_descriptor(const py::bytes& path, int flags, int mode) {
    const std::string name = path;
    int error = 0;
    // an open on a network file system may wait for its server
    auto d = without_gil(true, [&] { return LockDescriptor::open(name, flags, mode, error); });
    if (!d) {
        // OSError of the open's errno naming the path, as os.open raises it
        py::object shown = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        // Decoding the name can itself fail, for example for lack of memory; Python's error is
        // then already set and goes on instead of the OSError.
        if (!shown) throw py::error_already_set();
        // PyErr_SetFromErrnoWithFilenameObject reads the global errno, which taking the GIL back
        // or decoding the name may have overwritten, so the saved code is put back right before
        // it.
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
        throw py::error_already_set();
    }
    return d;
}

// A negative fd marks a closed descriptor, the same test as `closed`. pybind11 turns
// invalid_argument into ValueError, which Python's file objects raise too after close.
int fileno(const LockDescriptor& d) {
    if (d.fd() < 0) throw std::invalid_argument("I/O operation on a closed lock descriptor");
    return d.fd();
}

}  // namespace

void bind_lock_descriptor(py::module_& m) {
    py::class_<LockDescriptor>(
        m, "LockDescriptor",
        "A descriptor of the file at `path` (bytes, as os.fsencode gives it) opened with `flags` "
        "(close-on-exec added) only to hold an advisory lock on it; OSError as os.open raises "
        "it. It owns the descriptor from the moment it exists: `close` (a compiled call) and "
        "its end close it, and a fork closes it in the child.")
        .def(py::init(&open_descriptor), py::arg("path"), py::arg("flags"),
             py::arg_v("mode", 0666, "0o666"))
        .def("fileno", &fileno)
        .def("close", &LockDescriptor::close, "Close it, letting its lock go; again, nothing.")
        .def("remove_and_close", &LockDescriptor::remove_and_close,
             "Remove the file at `path` while it is still the file open here, then close it.")
        .def_property_readonly("closed", [](const LockDescriptor& d) { return d.fd() < 0; });
}

}  // namespace klvr::python
