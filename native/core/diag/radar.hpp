#pragma once
// Simulated radar reflectivity: Rayleigh scattering by exponential size
// distributions of rain, snow and graupel, with fixed intercept parameters
// or, with use_varint, intercepts that vary with temperature and amount;
// use_liqskin treats melting snow and graupel as water-coated.
#include "diag/common.hpp"

namespace wrf::diag::radar {

// dBZ on every model level, never below -30.
Result<std::vector<double>> compute_dbz(WrfFile& file, std::size_t t, const ComputeOpts& opts);
// The column maximum of dbz.
Result<std::vector<double>> compute_maxdbz(WrfFile& file, std::size_t t, const ComputeOpts& opts);

}  // namespace wrf::diag::radar
