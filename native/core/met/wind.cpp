#include "met/wind.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace wrf::met::wind {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The resampled mean walks at most this many 1-hPa steps.
constexpr double kMaxSamples = 2500.0;
constexpr double kCalmDepth = 1e-10;  // m

Result<void> check_levels(Column u, Column v, Column heights) {
    if (u.size() != v.size() || u.size() != heights.size()) {
        return fail(ErrorKind::InvalidParam, "u, v and heights must have equal lengths, got " +
                                                 std::to_string(u.size()) + ", " + std::to_string(v.size()) +
                                                 " and " + std::to_string(heights.size()));
    }
    if (u.size() < 2) return fail(ErrorKind::InvalidParam, "need at least 2 levels");
    return {};
}

double or_nan(std::optional<double> value) { return value ? *value : kNaN; }

WindVector wind_at(Column u, Column v, Column heights, double target) {
    return {or_nan(interp_at_height(u, heights, target)), or_nan(interp_at_height(v, heights, target))};
}

bool finite_all(Column values) {
    for (double x : values) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

// ln p at a height, linear between the bracketing levels and clamped to the
// end pressures; heights strictly increase.
double pressure_at_height(Column heights, Column pressure, double target) {
    const std::size_t n = heights.size();
    if (target <= heights[0]) return pressure[0];
    if (target >= heights[n - 1]) return pressure[n - 1];
    std::size_t k = 1;
    while (heights[k] < target) ++k;
    const double lo = std::log(pressure[k - 1]), hi = std::log(pressure[k]);
    return std::exp(lo + (hi - lo) * (target - heights[k - 1]) / (heights[k] - heights[k - 1]));
}

}  // namespace

std::optional<double> interp_at_height(Column values, Column heights, double target) {
    const std::size_t n = values.size() < heights.size() ? values.size() : heights.size();
    if (n == 0 || std::isnan(target)) return std::nullopt;
    if (target <= heights[0]) return values[0];
    if (target >= heights[n - 1]) return values[n - 1];
    for (std::size_t k = 1; k < n; ++k) {
        if (heights[k] >= target) {
            const double f = (target - heights[k - 1]) / (heights[k] - heights[k - 1]);
            return values[k - 1] + (values[k] - values[k - 1]) * f;
        }
    }
    return std::nullopt;  // NaN heights bracket nowhere
}

Result<WindVector> mean_wind(Column u, Column v, Column heights, double bottom, double top) {
    if (auto ok = check_levels(u, v, heights); !ok) return std::unexpected(ok.error());
    const WindVector at_bottom = wind_at(u, v, heights, bottom);
    double su = 0.0, sv = 0.0, depth = 0.0;
    double ph = bottom, pu = at_bottom.u, pv = at_bottom.v;
    const auto segment = [&](double h, double uu, double vv) {
        su += 0.5 * (pu + uu) * (h - ph);
        sv += 0.5 * (pv + vv) * (h - ph);
        depth += h - ph;
        ph = h;
        pu = uu;
        pv = vv;
    };
    for (std::size_t k = 0; k < heights.size(); ++k) {
        if (heights[k] > bottom && heights[k] < top) segment(heights[k], u[k], v[k]);
    }
    const WindVector at_top = wind_at(u, v, heights, top);
    segment(top, at_top.u, at_top.v);
    if (std::fabs(depth) < kCalmDepth) return at_bottom;
    return WindVector{su / depth, sv / depth};
}

WindVector mean_wind_npw(Column u, Column v, Column heights, double bottom, double top) {
    const std::size_t n = std::min({u.size(), v.size(), heights.size()});
    if (n == 0) return {0.0, 0.0};
    u = u.first(n);
    v = v.first(n);
    heights = heights.first(n);
    double su = interp_at_height(u, heights, bottom).value_or(u[0]);
    double sv = interp_at_height(v, heights, bottom).value_or(v[0]);
    su += interp_at_height(u, heights, top).value_or(u[n - 1]);
    sv += interp_at_height(v, heights, top).value_or(v[n - 1]);
    double count = 2.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (heights[k] > bottom && heights[k] < top) {
            su += u[k];
            sv += v[k];
            count += 1.0;
        }
        if (heights[k] >= top) break;
    }
    return {su / count, sv / count};
}

WindVector mean_wind_npw_pressure_resampled(Column u, Column v, Column heights, Column pressure, double bottom,
                                            double top) {
    const std::size_t n = u.size();
    if (n < 2 || v.size() != n || heights.size() != n || pressure.size() != n) return {0.0, 0.0};
    if (!std::isfinite(bottom) || !std::isfinite(top) || bottom > top) return {0.0, 0.0};
    const auto plain = [&] { return mean_wind_npw(u, v, heights, bottom, top); };
    if (!finite_all(u) || !finite_all(v) || !finite_all(heights)) return plain();
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(pressure[k]) || !(pressure[k] > 0.0)) return plain();
        if (k > 0 && !(heights[k] > heights[k - 1] && pressure[k] < pressure[k - 1])) return plain();
    }
    const double p_bot = pressure_at_height(heights, pressure, bottom);
    const double p_top = pressure_at_height(heights, pressure, top);
    if (!std::isfinite(p_bot) || !std::isfinite(p_top) || p_bot <= p_top) return plain();
    const double samples = std::ceil(p_bot - p_top + 1.0);
    if (!(samples >= 1.0 && samples <= kMaxSamples && p_bot > samples - 1.0)) return plain();
    const std::size_t count = static_cast<std::size_t>(samples);
    double su = 0.0, sv = 0.0;
    std::size_t from = 1;
    // Many samples share a pair of levels: their logarithms are taken once.
    std::size_t pair = 0;
    double lo = 0.0, hi = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const double sample = p_bot - static_cast<double>(k);
        std::size_t j = from;
        while (j < n - 1 && pressure[j] > sample) ++j;
        if (j != pair) {
            pair = j;
            lo = std::log(pressure[j - 1]);
            hi = std::log(pressure[j]);
        }
        const double f = (std::log(sample) - lo) / (hi - lo);
        su += u[j - 1] + (u[j] - u[j - 1]) * f;
        sv += v[j - 1] + (v[j] - v[j - 1]) * f;
        from = j;
    }
    return {su / samples, sv / samples};
}

BunkersMotion bunkers_from_means(WindVector mean, WindVector low, WindVector high, double threshold,
                                 bool at_threshold) {
    const double du = high.u - low.u, dv = high.v - low.v;
    const double shear = std::sqrt(du * du + dv * dv);
    if (at_threshold ? shear <= threshold : shear < threshold) {
        return {mean.u, mean.v, mean.u, mean.v, mean.u, mean.v};
    }
    const double xu = kBunkersDeviation * dv / shear, xv = kBunkersDeviation * -du / shear;
    return {mean.u + xu, mean.v + xv, mean.u - xu, mean.v - xv, mean.u, mean.v};
}

BunkersMotion bunkers_storm_motion_npw_pressure_resampled(Column u, Column v, Column heights, Column pressure) {
    const WindVector mean = mean_wind_npw_pressure_resampled(u, v, heights, pressure, 0.0, kBunkersMeanTop);
    const WindVector low = mean_wind_npw_pressure_resampled(u, v, heights, pressure, 0.0, kBunkersLowTop);
    const WindVector high =
        mean_wind_npw_pressure_resampled(u, v, heights, pressure, kBunkersHighBottom, kBunkersMeanTop);
    return bunkers_from_means(mean, low, high, kNonPressureWeightedCalm, false);
}

Result<WindVector> bulk_shear(Column u, Column v, Column heights, double bottom, double top) {
    if (auto ok = check_levels(u, v, heights); !ok) return std::unexpected(ok.error());
    const WindVector lo = wind_at(u, v, heights, bottom), hi = wind_at(u, v, heights, top);
    return WindVector{hi.u - lo.u, hi.v - lo.v};
}

Result<Helicity> storm_relative_helicity(Column u, Column v, Column heights, double top, double storm_u,
                                         double storm_v) {
    if (auto ok = check_levels(u, v, heights); !ok) return std::unexpected(ok.error());
    const double h0 = heights[0];
    Helicity out;
    std::size_t kept = 0;
    double last_h = 0.0, pu = 0.0, pv = 0.0;
    const auto level = [&](double h, double uu, double vv) {
        if (kept > 0) {
            const double term = (uu - storm_u) * (pv - storm_v) - (pu - storm_u) * (vv - storm_v);
            if (term > 0.0) {
                out.positive += term;
            } else {
                out.negative += term;
            }
        }
        ++kept;
        last_h = h;
        pu = uu;
        pv = vv;
    };
    for (std::size_t k = 0; k < heights.size(); ++k) {
        if (heights[k] >= h0 && heights[k] <= top) level(heights[k], u[k], v[k]);
    }
    if (kept > 0 && last_h < top) {
        const auto ut = interp_at_height(u, heights, top), vt = interp_at_height(v, heights, top);
        if (ut && vt) level(top, *ut, *vt);
    }
    if (kept < 2) return Helicity{};
    out.total = out.positive + out.negative;
    return out;
}

}  // namespace wrf::met::wind
