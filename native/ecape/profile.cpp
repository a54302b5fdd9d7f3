// The environment side of the parcel model: moisture of the inputs,
// validation, where the parcel starts, and the interpolations and layer
// means over the profile.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "ecape/detail.hpp"

namespace ecape::detail {

double saturation_vapor_pressure_liquid(double t) {
    return 611.2 * std::pow(t / 273.15, -5.027085590465872) *
           std::exp(6792.4333694474535 * (t - 273.15) / (273.15 * t));
}

double saturation_vapor_pressure_ice(double t) {
    return 611.2 * std::pow(t / 273.15, -0.5113759479956663) *
           std::exp(5558.967280606717 * (t - 273.15) / (273.15 * t));
}

double ice_fraction(double t) {
    if (t >= 273.15) return 0.0;
    if (t <= 253.15) return 1.0;
    return (t - 273.15) / -19.99999999999997;
}

double ice_fraction_derivative(double t) { return t > 253.15 && t < 273.15 ? -0.05000000000000007 : 0.0; }

double saturation_vapor_pressure(double t) {
    return 611.2 * std::pow(273.16 / t, 5.112034278982349) *
           std::exp((9155.220383657928 - (2500840.0 - 2359.3219881343607 * (t - 273.16)) / t) / 461.52311572606084);
}

double specific_humidity_from_dewpoint(double p, double td) {
    const double e = saturation_vapor_pressure(td) / 100.0;
    const double w = kEpsMoisture * e / (p / 100.0 - e);
    return w / (1.0 + w);
}

std::vector<double> specific_humidities(std::span<const double> pressure, std::span<const double> dewpoint) {
    const std::size_t n = std::min(pressure.size(), dewpoint.size());
    std::vector<double> q(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = specific_humidity_from_dewpoint(pressure[i], dewpoint[i]);
    return q;
}

std::optional<ParcelModelError> validate_profile(const Environment& env) {
    const std::size_t n = env.height.size();
    if (n == 0) return ParcelModelError::EmptyProfile;
    for (const auto* list : {&env.pressure, &env.temperature, &env.q, &env.u, &env.v}) {
        if (list->size() != n) return ParcelModelError::ProfileLengthMismatch;
    }
    const auto others_finite = [&](std::size_t i) {
        return std::isfinite(env.pressure[i]) && std::isfinite(env.temperature[i]) && std::isfinite(env.q[i]) &&
               std::isfinite(env.u[i]) && std::isfinite(env.v[i]);
    };
    if (!std::isfinite(env.height[0]) || !others_finite(0)) return ParcelModelError::NonFiniteValue;
    for (std::size_t i = 1; i < n; ++i) {
        if (!std::isfinite(env.height[i]) || !others_finite(i)) return ParcelModelError::NonFiniteValue;
        if (!(env.height[i] > env.height[i - 1])) return ParcelModelError::HeightNotIncreasing;
        if (!(env.pressure[i] < env.pressure[i - 1])) return ParcelModelError::PressureNotDecreasing;
    }
    return std::nullopt;
}

namespace {

// k = i - 1 for the first level i (from 1) where reached(i) holds; n - 2
// when none does.
template <class Reached>
std::size_t level_below_first(std::size_t n, Reached reached) {
    for (std::size_t i = 1; i < n; ++i) {
        if (reached(i)) return i - 1;
    }
    return n - 2;
}

}  // namespace

std::expected<ParcelOrigin, ParcelModelError> resolve_parcel_origin(const Environment& env,
                                                                    const ParcelModelOptions& options) {
    const std::size_t n = env.size();
    if (options.origin_pressure) {
        const double p = *options.origin_pressure;
        if (p >= env.pressure[0]) return ParcelOrigin{};
        return ParcelOrigin{level_below_first(n, [&](std::size_t i) { return env.pressure[i] <= p; }), {}};
    }
    if (options.origin_height) {
        const double z = *options.origin_height;
        if (z <= env.height[0]) return ParcelOrigin{};
        return ParcelOrigin{level_below_first(n, [&](std::size_t i) { return env.height[i] >= z; }), {}};
    }
    switch (options.cape_type) {
        case CapeType::SurfaceBased:
            return ParcelOrigin{};
        case CapeType::MostUnstable:
            return ParcelOrigin{reference_parcel_start(env), {}};
        case CapeType::MixedLayer:
            return ParcelOrigin{0, metpy_style_mixed_parcel_start(env, options.mixed_layer_depth)};
        case CapeType::UserDefined:
            break;
    }
    return std::unexpected(ParcelModelError::MissingUserOrigin);
}

std::size_t reference_parcel_start(const Environment& env) {
    const std::size_t n = env.size();
    const double target = env.pressure[0] / 100.0 - 300.0;
    std::size_t top = 0;
    double nearest = std::abs(env.pressure[0] / 100.0 - target);
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::abs(env.pressure[i] / 100.0 - target);
        if (d < nearest) {
            nearest = d;
            top = i;
        }
    }
    std::size_t best = 0;
    double best_theta_e = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j <= top; ++j) {
        const double p = env.pressure[j] / 100.0;
        const double tk = (env.temperature[j] - kZeroCelsius) + 273.15;
        const double tdk = (env.dewpoint[j] - kZeroCelsius) + 273.15;
        const double e = saturation_vapor_pressure(tdk) / 100.0;
        const double r = std::max(1000.0 * kEpsMoisture * e / (p - e), 0.0) / 1000.0;
        const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
        const double theta_e = tk * std::pow(1000.0 / std::max(p - e, 1e-6), kKappa) * std::pow(tk / tl, 0.28 * r) *
                               std::exp((3036.0 / tl - 1.78) * r * (1.0 + 0.448 * r));
        if (theta_e > best_theta_e) {
            best_theta_e = theta_e;
            best = j;
        }
    }
    return best;
}

ParcelStart metpy_style_mixed_parcel_start(const Environment& env, std::optional<double> depth) {
    const double d = depth ? *depth / 100.0 : 100.0;
    const double p0 = env.pressure[0] / 100.0;
    double theta_sum = 0.0, q_sum = 0.0, count = 0.0;
    for (std::size_t j = 0; j < env.size(); ++j) {
        const double p = env.pressure[j] / 100.0;
        if (!(p >= p0 - d)) continue;
        const double tc = env.temperature[j] - kZeroCelsius;
        const double tdc = env.dewpoint[j] - kZeroCelsius;
        const double e = saturation_vapor_pressure(tdc + 273.15) / 100.0;
        const double w = kEpsMoisture * e / (p - e);
        theta_sum += (tc + 273.15) * std::pow(1000.0 / p, kKappa);
        q_sum += w / (1.0 + w);
        count += 1.0;
    }
    if (count == 0.0) count = 1.0;
    const double theta = theta_sum / count, q = q_sum / count;
    const double wbar = q / (1.0 - q);
    const double e_ml = p0 * wbar / (wbar + kEpsMoisture);
    double td_ml = -273.15;
    if (e_ml > 0.0) {
        const double lambda = std::log(e_ml / 6.112);
        td_ml = 243.5 * lambda / (17.67 - lambda);
    }
    const double t_ml = theta * std::pow(p0 / 1000.0, kKappa) - 273.15;
    const double e = saturation_vapor_pressure(td_ml + 273.15) / 100.0;
    const double w = kEpsMoisture * e / (p0 - e);
    return ParcelStart{(t_ml + 273.15) * std::pow(100000.0 / (100.0 * p0), kKappaOrigin), w / (w + 1.0),
                       env.height[0]};
}

double interp_profile_at_height(std::span<const double> height, std::span<const double> values, double z) {
    const std::size_t n = height.size();
    if (z <= height[0]) return values[0];
    if (z >= height[n - 1]) return values[n - 1];
    std::size_t i = 1;
    while (height[i] < z) ++i;
    const double span = height[i] - height[i - 1];
    if (span < 1e-12) return values[i - 1];
    return values[i - 1] + (values[i] - values[i - 1]) * (z - height[i - 1]) / span;
}

double interp_pressure_to_height(std::span<const double> height, std::span<const double> pressure, double z) {
    const std::size_t n = height.size();
    std::size_t i = 1;
    while (i < n - 1 && height[i] < z) ++i;
    const double span = height[i] - height[i - 1];
    if (span < 1e-12) return pressure[i - 1];
    return pressure[i - 1] + (pressure[i] - pressure[i - 1]) * (z - height[i - 1]) / span;
}

std::vector<double> metpy_height_layer_pressures(std::span<const double> pressure, double pb, double pt) {
    const double tol_b = std::abs(pb) * 1e-5 + 1e-8, tol_t = std::abs(pt) * 1e-5 + 1e-8;
    std::vector<double> out;
    out.reserve(pressure.size() + 2);
    for (double p : pressure) {
        if ((p < pb || std::abs(p - pb) <= tol_b) && (p > pt || std::abs(p - pt) <= tol_t)) out.push_back(p);
    }
    const auto near = [&](double x, double tol) {
        return std::any_of(out.begin(), out.end(), [&](double p) { return std::abs(p - x) <= tol; });
    };
    if (!near(pb, tol_b)) out.push_back(pb);
    if (!near(pt, tol_t)) out.push_back(pt);
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
}

namespace {

// The value at pressure p, linear in ln(p) between the levels around it.
double value_at_pressure(std::span<const double> pressure, std::span<const double> values, double p) {
    const std::size_t n = pressure.size();
    if (p >= pressure[0]) return values[0];
    if (p <= pressure[n - 1]) return values[n - 1];
    std::size_t i = 1;
    while (pressure[i] > p) ++i;
    const double lo = std::log(pressure[i - 1]);
    return values[i - 1] + (values[i] - values[i - 1]) * (std::log(p) - lo) / (std::log(pressure[i]) - lo);
}

// The pressure at height z above the lowest level, held at the profile's
// ends.
double layer_bound_pressure(std::span<const double> pressure, std::span<const double> height, double z) {
    if (z <= height[0]) return pressure[0];
    if (z >= height[height.size() - 1]) return pressure[pressure.size() - 1];
    return interp_pressure_to_height(height, pressure, z);
}

}  // namespace

double metpy_weighted_continuous_average_height(std::span<const double> pressure, std::span<const double> height,
                                                std::span<const double> values, double bottom, double depth) {
    const double pb = layer_bound_pressure(pressure, height, bottom);
    const double pt = layer_bound_pressure(pressure, height, bottom + depth);
    const std::vector<double> layer = metpy_height_layer_pressures(pressure, pb, pt);
    if (layer.size() < 2) return values[0];
    double weighted = 0.0, total = 0.0;
    double prev = value_at_pressure(pressure, values, layer[0]);
    const double first = prev;
    for (std::size_t j = 0; j + 1 < layer.size(); ++j) {
        const double next = value_at_pressure(pressure, values, layer[j + 1]);
        const double dp = layer[j + 1] - layer[j];
        weighted += dp * (prev + next) / 2.0;
        total += dp;
        prev = next;
    }
    if (std::abs(total) <= 1e-12) return first;
    return weighted / total;
}

}  // namespace ecape::detail
