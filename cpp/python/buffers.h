#pragma once
// Argument checks shared by the bindings: read-only byte views of any contiguous buffer.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace klvr::python {

/// A contiguous read-only byte view of a Python buffer (bytes, bytearray, memoryview, array).
class ByteView {
public:
    ByteView(const pybind11::handle& obj, const char* arg_name) {
        if (PyObject_GetBuffer(obj.ptr(), &m_view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            throw pybind11::type_error(std::string("Argument '") + arg_name +
                                       "' must be a contiguous byte buffer, got " +
                                       Py_TYPE(obj.ptr())->tp_name);
        }
    }
    ~ByteView() { PyBuffer_Release(&m_view); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    const void* data() const { return m_view.buf; }
    size_t size() const { return static_cast<size_t>(m_view.len); }

private:
    Py_buffer m_view{};
};

}  // namespace klvr::python
