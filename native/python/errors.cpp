#include "errors.hpp"

namespace nb = nanobind;

namespace wrf::py {

nb::str text_of(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (s == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

namespace {
[[noreturn]] void raise_as(PyObject* type, const std::string& message) {
    // Messages quote names and paths from the file: decoded leniently, so the
    // promised exception class is what the caller sees.
    nb::str text = text_of(message);
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}
}  // namespace

void raise(const WrfError& error, Entry entry, const std::string& name) {
    switch (entry) {
        case Entry::Open: raise_as(PyExc_OSError, error.display());
        case Entry::GlobalAttr: raise_as(PyExc_KeyError, "global attribute " + name + ": " + error.display());
        case Entry::Times:
        case Entry::Getvar: raise_as(PyExc_RuntimeError, error.display());
    }
    raise_as(PyExc_RuntimeError, error.display());
}

void raise_type_error(const std::string& message) { raise_as(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise_as(PyExc_ValueError, message); }
void raise_runtime_error(const std::string& message) { raise_as(PyExc_RuntimeError, message); }

}  // namespace wrf::py
