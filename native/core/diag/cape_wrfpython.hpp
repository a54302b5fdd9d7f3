#pragma once
// The strict RIP CAPE rows of the cape module (names ending in _wrfpython):
// the maximum-parcel 2-D product and the level-by-level 3-D product, from
// single-precision inputs read raw, through met::rip_cape. Both stacks are
// cached per time; the component rows copy their part.
#include <cstddef>
#include <string_view>
#include <vector>

#include "diag/common.hpp"

namespace wrf::diag::cape {

// One time's inputs, each a single-precision value (held as the double it
// widens to, which the columns read): pressure (hPa), temperature (K),
// mixing ratio (kg/kg, as read: the columns round it), height (m MSL),
// nz*ny*nx each in the file's order; terrain (m) and surface pressure (hPa),
// ny*nx.
struct WrfPythonCapeInputs {
    RecycledDoubles pressure, temperature, qvapor, height, terrain, psfc;
};

// Refuses the parcel options these rows have no use for.
Result<void> validate_wrfpython_cape_opts(const ComputeOpts& opts);
Result<void> validate_strict_input_size(std::string_view name, std::size_t actual, std::size_t expected);
Result<WrfPythonCapeInputs> build_wrfpython_cape_inputs(WrfFile& file, std::size_t t);

// [MCAPE, MCIN, LCL, LFC], ny*nx each, rounded to single precision.
Result<SharedField> wrfpython_cape2d_stack(WrfFile& file, std::size_t t, const ComputeOpts& opts);
// [CAPE, CIN], nz*ny*nx each, rounded to single precision.
Result<SharedField> wrfpython_cape3d_stack(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> wrfpython_cape2d_component(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                                       std::size_t k);

Result<std::vector<double>> compute_cape2d_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mcape_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mcin_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_lcl_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_lfc_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cape3d_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cape3d_only_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cin3d_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);

}  // namespace wrf::diag::cape
