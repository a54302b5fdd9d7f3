#pragma once
// Stability, moisture and fire-weather indices: lapse rates, freezing and
// wet-bulb-zero heights, K index and total totals, layer-mean moisture and
// RH, parcel temperatures, wet-bulb potential temperature, Fosberg, Haines,
// Hot-Dry-Windy and downdraft CAPE. Downdraft CAPE is cached per time and
// lake setting; the composites reuse it and the lapse rates.
#include <cstddef>
#include <vector>

#include "diag/cape.hpp"
#include "diag/common.hpp"

namespace wrf::diag::extra {

// One value per surface-augmented column (surface first), computed for
// every column on the worker pool: the walker behind the profile-scalar rows.
// Heights above ground are read only for rules that ask for them (else the
// columns' heights are NaN above the surface).
using ProfileRule = double (*)(const cape::ThermoColumn& column);
Result<std::vector<double>> compute_thermo_profile_scalar(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                                          ProfileRule rule, bool with_heights = false);

// The per-column rules of the profile-scalar rows.
double k_index_rule(const cape::ThermoColumn& column);
double total_totals_rule(const cape::ThermoColumn& column);
double lcl_temp_rule(const cape::ThermoColumn& column);
double max_temp_rule(const cape::ThermoColumn& column);
double mean_mixr_rule(const cape::ThermoColumn& column);
double low_rh_rule(const cape::ThermoColumn& column);
double mid_rh_rule(const cape::ThermoColumn& column);
double dgz_rh_rule(const cape::ThermoColumn& column);
double convective_temp_rule(const cape::ThermoColumn& column);
double dcape_rule(const cape::ThermoColumn& column);

// Downdraft CAPE (J/kg) of every column, cached under the time and lake setting.
Result<SharedField> dcape_field(WrfFile& file, std::size_t t, const ComputeOpts& opts);

Result<std::vector<double>> compute_lapse_rate(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_lapse_rate_700_500(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_lapse_rate_0_3km(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_freezing_level(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_wet_bulb_0(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_k_index(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_total_totals(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mean_mixr(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_low_rh(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mid_rh(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_dgz_rh(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_lcl_temp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_convective_temp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_max_temp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_theta_w(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_fosberg(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_haines(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_hdw(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_dcape(WrfFile& file, std::size_t t, const ComputeOpts& opts);

}  // namespace wrf::diag::extra
