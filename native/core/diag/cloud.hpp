#pragma once
// Cloud diagnostics from the condensate QCLOUD + QICE, cloud where it
// exceeds 1e-6 kg/kg.
#include "diag/common.hpp"

namespace wrf::diag::cloud {

// Temperature (degC) of the highest cloudy level; the skin temperature
// (else the 2-m temperature, else 40 degC) where the column is clear.
Result<std::vector<double>> compute_ctt(WrfFile& file, std::size_t t, const ComputeOpts& opts);
// Low (800-1100 hPa), middle (450-800) and high (0-450) cover, 0 or 100 %.
Result<std::vector<double>> compute_cloudfrac(WrfFile& file, std::size_t t, const ComputeOpts& opts);

}  // namespace wrf::diag::cloud
