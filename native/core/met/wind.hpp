#pragma once
// Wind-profile routines over one column: interpolation at a height, layer
// means, bulk shear, Bunkers storm motion and storm-relative helicity.
// Columns are parallel lists ordered bottom to top: u, v in m/s, heights in
// m above ground, pressures in hPa.
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "base/error.hpp"

namespace wrf::met::wind {

using Column = std::span<const double>;

struct WindVector {
    double u = 0.0;
    double v = 0.0;
};

// Positive part, negative part and their sum (m2/s2).
struct Helicity {
    double positive = 0.0;
    double negative = 0.0;
    double total = 0.0;
};

// Right-mover u, v, left-mover u, v, 0-6 km mean u, v.
using BunkersMotion = std::array<double, 6>;
enum BunkersPart : std::size_t { kRightU, kRightV, kLeftU, kLeftV, kMeanU, kMeanV };

// The layers of the Bunkers method (m AGL) and its deviation (m/s).
inline constexpr double kBunkersMeanTop = 6000.0;
inline constexpr double kBunkersLowTop = 500.0;
inline constexpr double kBunkersHighBottom = 5500.0;
inline constexpr double kBunkersDeviation = 7.5;

// Linear in height; clamped to the end values outside the column. No value
// for an empty column or a NaN target.
std::optional<double> interp_at_height(Column values, Column heights, double target);

// Height-weighted (trapezoid) mean from bottom to top. Needs at least two
// levels and lists of one length.
Result<WindVector> mean_wind(Column u, Column v, Column heights, double bottom, double top);

// Arithmetic mean of the winds at bottom and top and of the levels between.
WindVector mean_wind_npw(Column u, Column v, Column heights, double bottom, double top);

// Arithmetic mean of the wind sampled every 1 hPa from bottom to top, linear
// in ln p; the plain arithmetic mean where the column cannot be resampled.
WindVector mean_wind_npw_pressure_resampled(Column u, Column v, Column heights, Column pressure, double bottom,
                                            double top);

// Movers from the three layer means. Shear between the low and the high
// mean at or below the threshold (strictly below when !at_threshold) gives
// both movers the mean wind.
BunkersMotion bunkers_from_means(WindVector mean, WindVector low, WindVector high, double threshold,
                                 bool at_threshold);

// Pressure-weighted means: movers equal the mean when |shear| <= 0.1 m/s.
inline constexpr double kPressureWeightedCalm = 0.1;
// The other methods: only a vanishing shear.
inline constexpr double kNonPressureWeightedCalm = 1e-10;

BunkersMotion bunkers_storm_motion_npw_pressure_resampled(Column u, Column v, Column heights, Column pressure);

// Wind at top minus wind at bottom (clamped interpolation). Needs at least
// two levels and lists of one length.
Result<WindVector> bulk_shear(Column u, Column v, Column heights, double bottom, double top);

// Helicity relative to (storm_u, storm_v) from the first level up to top.
// Needs at least two levels and lists of one length.
Result<Helicity> storm_relative_helicity(Column u, Column v, Column heights, double top, double storm_u,
                                         double storm_v);

}  // namespace wrf::met::wind
