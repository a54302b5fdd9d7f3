#pragma once
// Column drivers that run the parcel routines over every grid column.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "met/thermo.hpp"

namespace wrf::met {

// One column's input to cape_cin_core: levels bottom up (p in hPa, t and td
// in degC, z in m above ground) and the surface values.
struct CapeColumn {
    std::vector<double> p, t, td, z;
    double psfc = 0.0, tsfc = 0.0, tdsfc = 0.0;
};

// fill(column, out) writes one column's input into `out`, whose lists are
// the worker's own and keep their capacity from column to column.
using CapeColumnFill = std::function<void(std::size_t column, CapeColumn& out)>;

// cape_cin_core of every column, on the worker pool; one result per column.
std::vector<CapeCin> compute_cape_cin(std::size_t columns, const CapeColumnFill& fill, double ml_depth,
                                      double mu_depth, std::optional<double> top_m, std::string_view parcel_type);

}  // namespace wrf::met
