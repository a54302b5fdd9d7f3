#pragma once
// Stability and moisture indices of one profile; "none" when a value cannot be formed.
#include <optional>
#include <utility>

#include "profile.hpp"

namespace sounding::params::indices {

using Index = std::optional<double>;

// °C/km between two heights above ground (m) or two pressures (hPa), from virtual temperature.
Index lapse_rate(const Profile& prof, bool by_pressure, double lower, double upper);
// Theta-e drop (K) through the lowest 3 km.
Index thetae_diff(const Profile& prof);
// Inches; surface to 400 hPa by default.
Index precip_water(const Profile& prof, std::optional<double> pbot = std::nullopt,
                   std::optional<double> ptop = std::nullopt);
// g/kg; the lowest 100 hPa by default.
Index mean_mixratio(const Profile& prof, std::optional<double> pbot = std::nullopt,
                    std::optional<double> ptop = std::nullopt);
// %, pressure-weighted; the lowest 100 hPa by default.
Index mean_relh(const Profile& prof, std::optional<double> pbot = std::nullopt,
                std::optional<double> ptop = std::nullopt);
Index conv_t(const Profile& prof);
Index k_index(const Profile& prof);
// Pressure where the temperature (or wet-bulb temperature) equals t.
Index temp_lvl(const Profile& prof, bool use_wetbulb, double t);
// Pressures of -12 °C and -17 °C, the surface pressure standing in for one not found.
std::pair<double, double> dgz(const Profile& prof);

}  // namespace sounding::params::indices
