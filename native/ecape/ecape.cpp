// Storm motion, NCAPE and the analytic ECAPE, and the whole computation.
#include "ecape/ecape.hpp"

#include <algorithm>
#include <cmath>

#include "ecape/detail.hpp"

namespace ecape {

namespace detail {

namespace {

// Bunkers deviation from the 0-6 km mean wind (m/s).
constexpr double kStormDeviation = 7.5;
constexpr double kInflowBottom = 0.0, kInflowTop = 1000.0;

std::size_t nearest_level(std::span<const double> height, double z) {
    std::size_t best = 0;
    double d_best = std::abs(height[0] - z);
    for (std::size_t j = 1; j < height.size(); ++j) {
        const double d = std::abs(height[j] - z);
        if (d < d_best) {
            d_best = d;
            best = j;
        }
    }
    return best;
}

double normalized_cape(const Environment& env, double lfc, double el) {
    const std::size_t n = env.size();
    const auto& z = env.height;
    std::vector<double> b(n);
    double integral = 0.0, h_prev = 0.0, h_mean = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double t = env.temperature[k], p = env.pressure[k];
        const double h = 1005.0 * t + 9.81 * z[k] + 2501000.0 * env.q[k];
        const double esl = saturation_vapor_pressure_liquid(t);
        const double w = kEpsParcel * esl / std::max(p - esl, 1e-9);
        const double h_sat = 1005.0 * t + 9.81 * z[k] + 2501000.0 * (w / (1.0 + w));
        if (k == 0) {
            h_mean = h;
        } else {
            integral += (h_prev + h) * (z[k] - z[k - 1]) / 2.0;
            h_mean = integral / (z[k] - z[0]);
        }
        h_prev = h;
        b[k] = -9.81 / (1005.0 * t) * (h_mean - h_sat);
    }
    const std::size_t il = nearest_level(z, lfc), ie = nearest_level(z, el);
    if (!(il + 1 < ie)) return 0.0;
    double ncape = 0.0;
    for (std::size_t j = il; j < ie; ++j) ncape += (b[j] + b[j + 1]) * (z[j + 1] - z[j]) / 2.0;
    return std::max(ncape, 0.0);
}

}  // namespace

NcapeEcape calc_ecape_ncape_from_reference(const Environment& env, const ParcelModelOptions& options, double cape,
                                           std::optional<double> lfc, std::optional<double> el) {
    const std::size_t n = env.size();
    NcapeEcape out;
    std::vector<double> above(n);
    for (std::size_t i = 0; i < n; ++i) above[i] = env.height[i] - env.height[0];
    if (options.storm_motion_u && options.storm_motion_v) {
        out.storm_motion_u = *options.storm_motion_u;
        out.storm_motion_v = *options.storm_motion_v;
    } else {
        const auto mean = [&](std::span<const double> values, double bottom, double depth) {
            return metpy_weighted_continuous_average_height(env.pressure, above, values, bottom, depth);
        };
        const double u_mean = mean(env.u, 0.0, 6000.0), v_mean = mean(env.v, 0.0, 6000.0);
        const double su = mean(env.u, 5500.0, 500.0) - mean(env.u, 0.0, 500.0);
        const double sv = mean(env.v, 5500.0, 500.0) - mean(env.v, 0.0, 500.0);
        const double shear = std::sqrt(su * su + sv * sv);
        out.storm_motion_u = u_mean;
        out.storm_motion_v = v_mean;
        if (!(shear < 1e-12)) {
            const double k = kStormDeviation / shear;
            switch (options.storm_motion_type) {
                case StormMotionType::LeftMoving:
                    out.storm_motion_u = u_mean - k * sv;
                    out.storm_motion_v = v_mean + k * su;
                    break;
                case StormMotionType::MeanWind:
                    break;
                case StormMotionType::RightMoving:
                case StormMotionType::UserDefined:
                    out.storm_motion_u = u_mean + k * sv;
                    out.storm_motion_v = v_mean - k * su;
                    break;
            }
        }
    }
    const double bottom = options.inflow_bottom.value_or(kInflowBottom);
    const double top = options.inflow_top.value_or(kInflowTop);
    double speed_sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(above[i] >= bottom && above[i] <= top)) continue;
        const double du = env.u[i] - out.storm_motion_u, dv = env.v[i] - out.storm_motion_v;
        speed_sum += std::sqrt(du * du + dv * dv);
        ++count;
    }
    out.inflow_speed = count > 0 ? speed_sum / double(count) : 0.0;

    if (lfc && el && *lfc < *el) out.ncape = normalized_cape(env, *lfc, *el);
    const double psi = el ? 136.43741124065926 / (1.6133333333333335 * std::max(*el, 1.0)) : 0.0;
    if (psi > 0.0 && out.inflow_speed > 0.0) {
        const double v2 = std::max(out.inflow_speed * out.inflow_speed, 1e-9);
        const double a = 2.0 * psi / v2;
        const double ecape =
            v2 / 2.0 + (-1.0 - psi - a * out.ncape +
                        std::sqrt((1.0 + psi + a * out.ncape) * (1.0 + psi + a * out.ncape) +
                                  4.0 * a * (cape - psi * out.ncape))) /
                           (4.0 * psi / v2);
        out.ecape = ecape >= 0.0 ? ecape : 0.0;
    }
    return out;
}

}  // namespace detail

std::expected<EcapeParcelResult, ParcelModelError> calc_ecape_parcel(
    std::span<const double> height, std::span<const double> pressure, std::span<const double> temperature,
    std::span<const double> dewpoint, std::span<const double> u, std::span<const double> v,
    const ParcelModelOptions& options) {
    using namespace detail;
    const std::vector<double> q = specific_humidities(pressure, dewpoint);
    const Environment env{height, pressure, temperature, dewpoint, q, u, v};
    if (auto bad = validate_profile(env)) return std::unexpected(*bad);
    if (env.size() < 2) return std::unexpected(ParcelModelError::TooFewLevels);
    auto origin = resolve_parcel_origin(env, options);
    if (!origin) return std::unexpected(origin.error());
    const bool pseudo = options.pseudoadiabatic.value_or(true);

    const ParcelProfile undiluted = parcel_profile_from(env, 0.0, origin->index, origin->start, pseudo);
    const CapeCinLfcEl first = summarize_parcel_profile(env, undiluted);
    const NcapeEcape reference = calc_ecape_ncape_from_reference(env, options, first.cape, first.lfc, first.el);

    EcapeParcelResult zero;
    zero.ncape = reference.ncape;
    zero.cin = first.cin;
    zero.storm_motion_u = reference.storm_motion_u;
    zero.storm_motion_v = reference.storm_motion_v;

    double rate = 0.0;
    if (options.entrainment_rate) {
        if (first.cape > 0.0) {
            rate = *options.entrainment_rate;
        } else if (*options.entrainment_rate != 0.0) {
            return zero;
        }
    } else {
        if (!(first.cape > 0.0)) return zero;
        const double z_origin = origin->start ? origin->start->height : height[origin->index];
        if (first.el && *first.el > z_origin) {
            const double c = std::max(first.cape, 1e-9);
            const double h = std::max(*first.el - z_origin, 1e-9);
            const double ratio = reference.inflow_speed / std::sqrt(2.0 * c);
            const double e_tilde = reference.ecape / c - ratio * ratio;
            rate = 2.0 * (1.0 - e_tilde) / (e_tilde + reference.ncape / c) / h;
        }
    }
    if (!(rate >= 0.0)) rate = 0.0;
    // Beyond one full mixing per step the explicit 20 m step overshoots the
    // environment and the parcel's temperature diverges (thousands of
    // kelvin within a few steps); the derived rate gets there for parcels
    // whose undiluted EL lies a few tens of metres above their start.
    rate = std::min(rate, kMaxEntrainmentRate);

    ParcelProfile parcel = parcel_profile_from(env, rate, origin->index, origin->start, pseudo);
    const CapeCinLfcEl summary = summarize_parcel_profile(env, parcel);
    const NcapeEcape final = calc_ecape_ncape_from_reference(env, options, summary.cape, summary.lfc, summary.el);

    EcapeParcelResult out;
    out.lfc_height = summary.lfc;
    out.el_height = summary.el;
    out.parcel_profile = std::move(parcel);
    out.ecape = final.ecape;
    out.ncape = final.ncape;
    out.cape = summary.cape;
    out.cin = summary.cin;
    out.storm_motion_u = final.storm_motion_u;
    out.storm_motion_v = final.storm_motion_v;
    return out;
}

}  // namespace ecape
