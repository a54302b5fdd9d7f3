#pragma once
// The steps of calc_ecape_parcel, one function each, for the library's own
// use and its unit tests.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ecape/ecape.hpp"

namespace ecape::detail {

// Constants of the parcel model.
inline constexpr double kGravity = 9.81;
inline constexpr double kCpDry = 1005.0, kCpVapor = 1870.0, kCpLiquid = 4190.0, kCpIce = 2106.0;
inline constexpr double kRDry = 287.04, kRVapor = 461.5;
inline constexpr double kEpsParcel = 0.6219718309859156;
inline constexpr double kStep = 20.0;            // m
inline constexpr std::size_t kMaxPoints = 20000;  // the ascent stops beyond this many
// The largest rate (1/m) one step can integrate: full mixing with the
// environment within the step.
inline constexpr double kMaxEntrainmentRate = 1.0 / kStep;
// Constants of the moisture conversions of the inputs and the parcel start.
inline constexpr double kEpsMoisture = 0.6219569100577033;
inline constexpr double kKappa = 0.2857142857142857;
inline constexpr double kKappaOrigin = 0.2856119402985075;
inline constexpr double kZeroCelsius = 273.15;

double saturation_vapor_pressure_liquid(double t);  // e_sl, Pa
double saturation_vapor_pressure_ice(double t);     // e_si, Pa
double ice_fraction(double t);                      // omega
double ice_fraction_derivative(double t);           // omega'
double saturation_vapor_pressure(double t);         // e_s of the input conversions, Pa
// Specific humidity of an input level (p in Pa, dewpoint in K).
double specific_humidity_from_dewpoint(double p, double td);

// The profile as the steps see it: the caller's lists and the specific
// humidity derived from the dewpoints.
struct Environment {
    std::span<const double> height, pressure, temperature, dewpoint, q, u, v;
    std::size_t size() const { return height.size(); }
};

// q of the first min(|pressure|, |dewpoint|) levels.
std::vector<double> specific_humidities(std::span<const double> pressure, std::span<const double> dewpoint);

std::optional<ParcelModelError> validate_profile(const Environment& env);

// Start values of a parcel that does not start as a level of the profile.
struct ParcelStart {
    double theta;   // K
    double q;       // kg/kg
    double height;  // m
};

struct ParcelOrigin {
    std::size_t index = 0;
    std::optional<ParcelStart> start;
};

// Needs at least two levels.
std::expected<ParcelOrigin, ParcelModelError> resolve_parcel_origin(const Environment& env,
                                                                    const ParcelModelOptions& options);
// The level of largest equivalent potential temperature within 300 hPa of
// the lowest level.
std::size_t reference_parcel_start(const Environment& env);
// The mean potential temperature and humidity of the lowest depth (Pa).
ParcelStart metpy_style_mixed_parcel_start(const Environment& env, std::optional<double> depth);

double saturated_adiabatic_lapse_rate(double t, double qt, double p, double te, double qe, double rate,
                                      double precipitation_rate, double qt_tendency);

ParcelProfile parcel_profile_from(const Environment& env, double rate, std::size_t origin,
                                  const std::optional<ParcelStart>& start, bool pseudoadiabatic);

struct CapeCinLfcEl {
    double lfc = 0.0;
    std::optional<double> el;
    double cape = 0.0;
    double cin = 0.0;
    std::vector<double> heights, temperatures, buoyancies;
};

// The parcel's buoyancies are those its profile carries.
CapeCinLfcEl summarize_parcel_profile(const Environment& env, const ParcelProfile& parcel);

struct NcapeEcape {
    double ecape = 0.0;
    double ncape = 0.0;
    double storm_motion_u = 0.0;
    double storm_motion_v = 0.0;
    double inflow_speed = 0.0;  // storm-relative, m/s
};

NcapeEcape calc_ecape_ncape_from_reference(const Environment& env, const ParcelModelOptions& options, double cape,
                                           std::optional<double> lfc, std::optional<double> el);

// Layer pressures between bottom pressure pb and top pressure pt, largest
// first.
std::vector<double> metpy_height_layer_pressures(std::span<const double> pressure, double pb, double pt);
// Pressure-weighted mean of values over [bottom, bottom + depth], heights
// above the lowest level.
double metpy_weighted_continuous_average_height(std::span<const double> pressure, std::span<const double> height,
                                                std::span<const double> values, double bottom, double depth);

double interp_profile_at_height(std::span<const double> height, std::span<const double> values, double z);
double interp_pressure_to_height(std::span<const double> height, std::span<const double> pressure, double z);

}  // namespace ecape::detail
