// klvrkit._codec: lock descriptors. Argument checks, GIL release, exception mapping only.
#include "lock_bindings.h"

#include <memory>
#include <string>
#include <system_error>

#include "gil_release.h"
#include "klvr/util/lock_descriptor.h"

namespace py = pybind11;

namespace klvr::python {
namespace {

using klvr::util::LockDescriptor;

// OSError of the open's errno naming `path`, as os.open raises it (FileNotFoundError, ...).
[[noreturn]] void raise_os_error(const std::system_error& e, const py::bytes& path) {
    py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()),
                                         PyBytes_GET_SIZE(path.ptr())));
    if (!name) throw py::error_already_set();
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

std::unique_ptr<LockDescriptor> open_descriptor(const py::bytes& path, int flags, int mode) {
    const std::string name = path;
    try {
        // an open on a network file system may wait for its server
        return without_gil(true,
                           [&] { return std::make_unique<LockDescriptor>(name, flags, mode); });
    } catch (const std::system_error& e) {
        raise_os_error(e, path);
    }
}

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
