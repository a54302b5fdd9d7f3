// The WrfFile class.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "errors.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace wrf::py {

namespace {

constexpr const char* kGetvarSig = "def getvar(self, name, timeidx=None" WRF_OPTION_LIST(WRF_OPTION_SIG) ")";
constexpr const char* kGetvarAllSig = "def getvar_all_times(self, name" WRF_OPTION_LIST(WRF_OPTION_SIG) ")";

WrfFile& file_of(nb::handle self) { return *nb::cast<PyWrfFile&>(self).file; }

}  // namespace

// The bytes of a path as the operating system takes them.
std::string path_bytes(nb::handle path, const char* func, const char* arg) {
    nb::object fs = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fs.is_valid() || !PyUnicode_Check(fs.ptr())) {
        PyErr_Clear();
        raise_type_error(std::string(func) + "(): argument '" + arg + "' must be a str, not " +
                         nb::type_name(path.type()).c_str());
    }
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    std::string bytes(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    // The C library would stop at the NUL and open another file.
    if (bytes.find('\0') != std::string::npos) raise_value_error("embedded null byte");
    return bytes;
}

void register_file(nb::module_& m) {
    nb::class_<PyWrfFile>(m, "WrfFile",
                          "A WRF output file handle.\n\n"
                          "Opens a NetCDF WRF output file and provides access to grid metadata\n"
                          "and derived diagnostic variables.")
        .def(
            "__init__",
            [](PyWrfFile* self, nb::handle path) {
                const std::string p = path_bytes(path, "WrfFile", "path");
                Result<std::unique_ptr<WrfFile>> opened;
                {
                    nb::gil_scoped_release release;
                    opened = WrfFile::open(p);
                }
                if (!opened) raise(opened.error(), Entry::Open);
                new (self) PyWrfFile{std::move(*opened)};
            },
            "path"_a, nb::sig("def __init__(self, path)"))
        .def_prop_ro("nx", [](PyWrfFile& f) { return f.file->nx(); },
                     "Number of grid points in the x (west-east) direction.")
        .def_prop_ro("ny", [](PyWrfFile& f) { return f.file->ny(); },
                     "Number of grid points in the y (south-north) direction.")
        .def_prop_ro("nz", [](PyWrfFile& f) { return f.file->nz(); }, "Number of vertical levels.")
        .def_prop_ro("nt", [](PyWrfFile& f) { return f.file->nt(); }, "Number of time steps.")
        .def_prop_ro("dx", [](PyWrfFile& f) { return f.file->dx(); }, "Grid spacing in x (meters).")
        .def_prop_ro("dy", [](PyWrfFile& f) { return f.file->dy(); }, "Grid spacing in y (meters).")
        .def_prop_ro(
            "path",
            [](PyWrfFile& f) {
                // Back to the str the caller gave, undecodable bytes included.
                const std::string& p = f.file->path();
                PyObject* s = PyUnicode_DecodeFSDefaultAndSize(p.data(), static_cast<Py_ssize_t>(p.size()));
                if (s == nullptr) throw nb::python_error();
                return nb::steal<nb::str>(s);
            },
            "File path.")
        .def(
            "_global_attr_f64",
            [](PyWrfFile& f, nb::handle name_obj) {
                const std::string name = arg_str(name_obj, "_global_attr_f64", "name");
                auto v = f.file->global_attr_f64(name);
                if (!v) raise(v.error(), Entry::GlobalAttr, name);
                return *v;
            },
            "name"_a, nb::sig("def _global_attr_f64(self, name)"),
            "Internal projection helper: read a numeric global attribute without\n"
            "requiring the optional Python netCDF4 package.")
        .def(
            "_has_var",
            [](PyWrfFile& f, nb::handle name_obj) {
                return f.file->has_var(arg_str(name_obj, "_has_var", "name"));
            },
            "name"_a, nb::sig("def _has_var(self, name)"),
            "Internal projection helper: check for stagger-specific coordinate\n"
            "variables before selecting XLAT/XLONG origins.")
        .def(
            "times",
            [](PyWrfFile& f) {
                Result<std::vector<std::string>> t;
                {
                    nb::gil_scoped_release release;
                    t = f.file->times();
                }
                if (!t) raise(t.error(), Entry::Times);
                nb::list out;
                for (const std::string& s : *t) out.append(text_of(s));
                return out;
            },
            nb::sig("def times(self)"), "Time strings from the file.")
        .def(
            "getvar",
            [](nb::handle self, nb::handle name, nb::handle timeidx WRF_OPTION_LIST(WRF_OPTION_PARAM)) {
                RawOptions raw;
                WRF_OPTION_LIST(WRF_OPTION_COPY)
                return run_getvar(file_of(self), name, timeidx_of(timeidx), false, raw, "getvar");
            },
            "name"_a, "timeidx"_a = nb::none() WRF_OPTION_LIST(WRF_OPTION_ARG), nb::sig(kGetvarSig),
            "Compute a diagnostic variable.")
        .def(
            "getvar_all_times",
            [](nb::handle self, nb::handle name WRF_OPTION_LIST(WRF_OPTION_PARAM)) {
                RawOptions raw;
                WRF_OPTION_LIST(WRF_OPTION_COPY)
                return run_getvar(file_of(self), name, std::nullopt, true, raw, "getvar_all_times");
            },
            "name"_a WRF_OPTION_LIST(WRF_OPTION_ARG), nb::sig(kGetvarAllSig))
        .def("__repr__", [](PyWrfFile& f) {
            const WrfFile& w = *f.file;
            return text_of("WrfFile('" + w.path() + "', nx=" + std::to_string(w.nx()) +
                           ", ny=" + std::to_string(w.ny()) + ", nz=" + std::to_string(w.nz()) +
                           ", nt=" + std::to_string(w.nt()) + ")");
        });
}

}  // namespace wrf::py
