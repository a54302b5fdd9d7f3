#pragma once
// Wind-profile operations of one profile: knots in and out, pressures in hPa,
// heights in metres above ground. A failure carries a short text (possibly
// empty); the parameter set turns it into NaN.
#include <array>
#include <expected>
#include <string>
#include <utility>

#include "profile.hpp"

namespace sounding::winds {

template <class T>
using WindResult = std::expected<T, std::string>;

using Vec2 = std::pair<double, double>;

WindResult<Vec2> wind_shear(const Profile& prof, double pbot, double ptop);
// Pressure-weighted mean wind of the layer, minus the storm motion.
WindResult<Vec2> mean_wind(const Profile& prof, double pbot, double ptop, double dp, double stu, double stv);
// Unweighted mean over the same samples, minus the storm motion.
WindResult<Vec2> mean_wind_npw(const Profile& prof, double pbot, double ptop, double dp, double stu, double stv);
WindResult<Vec2> sr_wind(const Profile& prof, double pbot, double ptop, double stu, double stv, double dp);
// (total, positive part, negative part) in m²/s². Sampling mode needs dp < 0.
WindResult<std::array<double, 3>> helicity(const Profile& prof, bool exact, double lower, double upper, double stu,
                                           double stv, double dp);
// Degrees between the 0-500 m shear and the surface storm-relative inflow.
WindResult<double> critical_angle(const Profile& prof, double stu, double stv);
// (upshear u, v, downshear u, v).
WindResult<std::array<double, 4>> corfidi_mcs_motion(const Profile& prof);
// (right-mover u, v, left-mover u, v).
WindResult<std::array<double, 4>> non_parcel_bunkers_motion(const Profile& prof);

}  // namespace sounding::winds
