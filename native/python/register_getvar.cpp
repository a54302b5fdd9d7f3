// The getvar entry points, the catalog listing and the worker-pool size.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "base/text.hpp"
#include "bindings.hpp"
#include "engine/compute.hpp"
#include "engine/variables.hpp"
#include "errors.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace wrf::py {

namespace {

constexpr const char* kGetvarSig =
    "def getvar(wrffile, name, timeidx=None" WRF_OPTION_LIST(WRF_OPTION_SIG) ")";
constexpr const char* kGetvarAllSig = "def getvar_all_times(wrffile, name" WRF_OPTION_LIST(WRF_OPTION_SIG) ")";

// Hands the values to NumPy without a copy: the capsule owns the vector.
nb::object to_array(VarOutput&& out) {
    std::size_t product = 1;
    for (std::size_t s : out.shape) product *= s;
    std::vector<std::size_t> shape = out.shape;
    if (shape.size() >= 2 && shape.size() <= 4) {
        if (product != out.data.size()) {
            raise_runtime_error("cannot reshape " + std::to_string(out.data.size()) + " values into shape " +
                                format_shape(shape));
        }
    } else {
        shape = {out.data.size()};
    }
    auto* owned = new std::vector<double>(std::move(out.data));
    nb::capsule owner(owned, recycle_owned);
    nb::ndarray<nb::numpy, double> array(owned->data(), shape.size(), shape.data(), owner);
    return nb::cast(std::move(array), nb::rv_policy::reference);
}

}  // namespace

void recycle_owned(void* values) noexcept { wrf::recycle_owned(static_cast<std::vector<double>*>(values)); }

WrfFile& file_of(nb::handle wrffile, const char* func) {
    if (!nb::isinstance<PyWrfFile>(wrffile)) {
        raise_type_error(std::string(func) + "(): argument 'wrffile' must be a WrfFile, not " +
                         nb::type_name(wrffile.type()).c_str());
    }
    return *nb::cast<PyWrfFile&>(wrffile).file;
}

std::optional<std::size_t> timeidx_of(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        raise_type_error(std::string("getvar(): argument 'timeidx' must be a non-negative int or None, not ") +
                         nb::type_name(value.type()).c_str());
    }
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (t == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || t < 0) {
        raise_value_error("getvar(): argument 'timeidx' must be a non-negative int or None, got " +
                          std::string(nb::str(value).c_str()));
    }
    // Past the end is the engine's range check; huge values saturate into it.
    if (overflow > 0) return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(t);
}

// Runs the engine without the GIL, so other Python threads progress while a
// diagnostic computes; the result is turned into an array with it.
nb::object run_getvar(WrfFile& file, nb::handle name_obj, std::optional<std::size_t> timeidx, bool all_times,
                      const RawOptions& raw, const char* func) {
    const std::string name = arg_str(name_obj, func, "name");
    const ComputeOpts opts = build_options(raw, file.ny(), file.nx(), func);
    Result<VarOutput> out;
    {
        nb::gil_scoped_release release;
        out = all_times ? getvar_all_times(file, name, opts) : getvar(file, name, timeidx, opts);
    }
    if (!out) raise(out.error(), Entry::Getvar);
    return to_array(std::move(*out));
}

void register_getvar(nb::module_& m) {
    m.def(
        "getvar",
        [](nb::handle wrffile, nb::handle name, nb::handle timeidx WRF_OPTION_LIST(WRF_OPTION_PARAM)) {
            RawOptions raw;
            WRF_OPTION_LIST(WRF_OPTION_COPY)
            return run_getvar(file_of(wrffile, "getvar"), name, timeidx_of(timeidx), false, raw, "getvar");
        },
        "wrffile"_a, "name"_a, "timeidx"_a = nb::none() WRF_OPTION_LIST(WRF_OPTION_ARG), nb::sig(kGetvarSig),
        "Compute a diagnostic variable from a WRF file.");

    m.def(
        "getvar_all_times",
        [](nb::handle wrffile, nb::handle name WRF_OPTION_LIST(WRF_OPTION_PARAM)) {
            RawOptions raw;
            WRF_OPTION_LIST(WRF_OPTION_COPY)
            return run_getvar(file_of(wrffile, "getvar_all_times"), name, std::nullopt, true, raw,
                              "getvar_all_times");
        },
        "wrffile"_a, "name"_a WRF_OPTION_LIST(WRF_OPTION_ARG), nb::sig(kGetvarAllSig),
        "Compute and stack all timesteps for a diagnostic variable.");

    m.def(
        "list_variables",
        []() {
            nb::list out;
            for (const VarDef& row : VARS) {
                out.append(nb::make_tuple(std::string(row.name), std::string(row.description),
                                          std::string(row.units)));
            }
            return out;
        },
        nb::sig("def list_variables()"), "List all supported variable names.");
    m.def(
        "_catalog_row",
        [](const std::string& name) -> std::optional<std::pair<std::string, bool>> {
            // Lets lazy results learn their shape without computing a time.
            const VarDef* def = get_var_def(name);
            if (def == nullptr) return std::nullopt;
            return std::pair{std::string(def->name), def->is_3d};
        },
        "name"_a, "The catalog row a name or alias means and whether it is 3-D (None: not a catalog row).");

    m.def(
        "_set_num_threads", [](std::size_t n) { parallel::set_num_threads(n); }, "n"_a,
        "Cap the worker pool at n threads (0 restores the default).");
    m.def("_num_threads", []() { return parallel::num_threads(); }, "Number of worker threads in use.");
    m.def(
        "_release_memory", []() { return pool::release(); },
        "Free the large arrays kept for reuse; the bytes freed.");
}

}  // namespace wrf::py
