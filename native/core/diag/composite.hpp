#pragma once
// Severe-weather composite indices: STP (fixed and effective), SCP, the
// energy-helicity family, tornadic tilting and stretching, modified VTP,
// critical angle, SHIP, BRI, DCP, WNDG, ESP, MMP and the effective bulk wind
// difference. Each is assembled from whole-grid ingredients of the CAPE,
// wind-profile, stability and entraining-CAPE modules and combined column by
// column; every result is one ny*nx plane.
#include <cstddef>
#include <span>
#include <vector>

#include "diag/common.hpp"
#include "met/wind.hpp"

namespace wrf::diag::composite {

// ---- per-column formulas ----

// max(CAPE/1500, 0) * L(LCL) * max(SRH/150, 0) * S(shear).
double stp_fixed_from_components(double cape, double lcl, double srh, double shear);
// The fixed-layer product with EBWD as shear, times the inhibition term
// clamp((CIN + 200)/150, 0, 1); the effective-layer gate is the caller's.
double stp_eff_from_components(double cape, double cin, double lcl, double esrh, double ebwd);
// SCP's inhibition term: 1 above -40 J/kg, else -40/min(CIN, -0.01).
double scp_cin_term(double cin);

// The seven planes TEHI and TTS are built from.
struct TornadicComponents {
    std::vector<double> mlcape, mlcin, lcl, ml3cape, sbcin, srh1, shear6;
};
// The value where it is >= 0 and LCL <= 1700, ML CIN >= -100, SB CIN >= -200;
// else 0.
double tornadic_gate(double value, double lcl, double mlcin, double sbcin);
double tehi_from_components(double mlcape, double ml3cape, double srh1, double shear6);
double tts_from_components(double mlcape, double ml3cape, double srh1, double shear6);

double vtp_mod_from_components(double mlcape, double mlcin, double lcl, double ml3cape, double esrh, double ebwd,
                               double lapse_rate);
double ship_from_components(double mucape, double mixing_ratio, double lapse_rate, double t500, double shear,
                            double freezing_level);
double dcp_from_components(double dcape, double mucape, double shear, double mean_speed);
double wndg_from_components(double mlcape, double mlcin, double lapse_rate, double mean_speed);
double esp_from_components(double ml3cape, double mlcape, double lapse_rate);
double mmp_from_components(double mucape, double max_shear, double lapse_rate, double mean_speed);
double bri_from_components(double cape, met::wind::WindVector mean_0_6km, met::wind::WindVector mean_0_500m);
// Degrees between storm motion minus the 10-m wind and the 500-m wind minus
// the 10-m wind; 0 when either vector vanishes or the angle is not a number.
double critical_angle_from(met::wind::WindVector storm, met::wind::WindVector wind_10m,
                           met::wind::WindVector wind_500m);

// ---- column routines (lists bottom up, heights m AGL) ----

// Linear between the first pair h_k <= target < h_k+1; the first level's
// value at or below h_0, else the last level's.
double interp_scalar_at_height(std::span<const double> heights, std::span<const double> values, double target);
met::wind::WindVector interp_wind_at_height(std::span<const double> heights, std::span<const double> u,
                                            std::span<const double> v, double target);
// Mean wind from 0 to top, each trapezoid weighted by its pressure depth;
// the wind at 0 when the layer has none.
met::wind::WindVector pressure_weighted_layer_mean(std::span<const double> heights, std::span<const double> u,
                                                   std::span<const double> v, std::span<const double> pressure,
                                                   double top);
// Largest finite wind difference between a level in 0-1000 m and one in
// 6000-10000 m; NaN without such a pair.
double max_bulk_shear_0_1_to_6_10(std::span<const double> heights, std::span<const double> u,
                                  std::span<const double> v);

// ---- grid functions ----

Result<TornadicComponents> compute_tornadic_low_level_components(WrfFile& file, std::size_t t,
                                                                 const ComputeOpts& opts);
Result<std::vector<double>> compute_max_bulk_shear_0_1_to_6_10(WrfFile& file, std::size_t t);
// Speed plane sqrt(u^2 + v^2) of a two-plane wind.
std::vector<double> vector_speed(const std::vector<double>& wind);

// ---- rows ----

Result<std::vector<double>> compute_stp_generic(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_stp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_stp_effective(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_scp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ehi(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ecape_scp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ecape_ehi(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_tehi(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_tts(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_vtp_mod(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_critical_angle(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ship(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_bri(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_dcp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_wndg(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_esp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mmp(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_effective_bulk_wind_difference(WrfFile& file, std::size_t t,
                                                                   const ComputeOpts& opts);

}  // namespace wrf::diag::composite
