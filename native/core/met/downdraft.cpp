#include "met/downdraft.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "met/humidity.hpp"

namespace wrf::met {

namespace {

// Candidate source levels lie within this far above the surface (hPa).
constexpr double kSourceDepth = 400.0;
// Each candidate's theta-e is averaged over this layer above it, every hPa.
constexpr std::size_t kLayerSamples = 101;
constexpr double kLayerDepth = 100.0;
// The parcel starts at the middle of the chosen layer.
constexpr double kStartOffset = 50.0;
constexpr double kCp = 1005.7;
constexpr double kGravity = 9.81;

// Theta-e (degC) of the samples x[0..n), n <= kLanes, added to sum and
// count where finite: the most-unstable search's form with w in g/kg as it
// stands. Each sample goes through dry_lift's and the theta-e formula's
// steps in order; the samples run side by side, step by step, so that the
// three pow and one exp of different samples overlap instead of queueing.
constexpr std::size_t kLanes = 8;

void add_theta_e(const double* x, const double* t, const double* td, std::size_t n, double& sum,
                 std::size_t& count) {
    double tl[kLanes], theta[kLanes], pl[kLanes], w[kLanes], te[kLanes];
    for (std::size_t l = 0; l < n; ++l) {
        tl[l] = lcl_temperature(t[l], td[l]);
        theta[l] = (t[l] + kZeroCelsius) * std::pow(1000.0 / x[l], kKappa);
    }
    for (std::size_t l = 0; l < n; ++l) pl[l] = 1000.0 * std::pow((tl[l] + kZeroCelsius) / theta[l], kInvKappa);
    mixing_ratios_gkg(x, td, w, n);
    for (std::size_t l = 0; l < n; ++l) {
        const double tk = tl[l] + kZeroCelsius;
        te[l] = tk * std::pow(1000.0 / pl[l], kKappa) * std::exp((2500.0 - 2.37 * tl[l]) * w[l] / (kCp * tk)) -
                kZeroCelsius;
    }
    for (std::size_t l = 0; l < n; ++l) {
        if (!std::isfinite(te[l])) continue;
        sum += te[l];
        ++count;
    }
}

}  // namespace

double downdraft_cape(Column p, Column t, Column td, Column z) {
    const std::size_t n = p.size();
    if (n < 2 || t.size() != n || td.size() != n || z.size() != n) return 0.0;
    const double lowest = p[0] - kSourceDepth;
    humidity::PressureWalk env(p, t, td);
    bool found = false;
    double best = 0.0, start = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(p[i]) && p[i] >= lowest)) continue;
        const double layer_top = p[i] - kLayerDepth;
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t k0 = 0; k0 < kLayerSamples; k0 += kLanes) {
            const std::size_t n_lanes = std::min(kLanes, kLayerSamples - k0);
            double x[kLanes], tx[kLanes], tdx[kLanes];
            for (std::size_t l = 0; l < n_lanes; ++l) {
                const double down = p[i] - static_cast<double>(k0 + l);
                x[l] = down > layer_top ? down : layer_top;
                env.both(x[l], tx[l], tdx[l]);
            }
            // Summed in sample order, as one sample at a time would.
            add_theta_e(x, tx, tdx, n_lanes, sum, count);
        }
        if (count == 0) continue;
        const double mean = sum / static_cast<double>(count);
        if (!found || mean < best) {
            found = true;
            best = mean;
            start = p[i] - kStartOffset;
        }
    }
    if (!found) return 0.0;

    std::size_t top = 0;
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        if (p[k] >= start) {
            top = k;
            any = true;
        }
    }
    if (!any || top == 0) return 0.0;

    double t_env = humidity::linear_at_pressure(p, t, start);
    double height = humidity::linear_at_pressure(p, z, start);
    double parcel = wet_bulb_temperature(start, t_env, humidity::linear_at_pressure(p, td, start));
    double from = start, total = 0.0;
    for (std::size_t k = top; k-- > 0;) {
        const double next = satlift(p[k], moist_adiabat_label(from, parcel));
        if (std::isfinite(t_env) && std::isfinite(t[k]) && std::isfinite(height) && std::isfinite(z[k])) {
            total += kGravity * 0.5 *
                     ((parcel - t_env) / (t_env + kZeroCelsius) + (next - t[k]) / (t[k] + kZeroCelsius)) *
                     (z[k] - height);
        }
        parcel = next;
        t_env = t[k];
        height = z[k];
        from = p[k];
    }
    return total > 0.0 ? total : 0.0;
}

}  // namespace wrf::met
