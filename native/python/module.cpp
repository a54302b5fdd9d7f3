// The native module wrf._wrf: argument conversion, the GIL, result arrays.
// All computation lives in the engine; each area registers its own names.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

NB_MODULE(_wrf, m) {
    m.doc() = "Native module of the wrf package, exposed as wrf._wrf.";
    wrf::py::register_file(m);
    wrf::py::register_getvar(m);
    wrf::py::register_sounding(m);
}
