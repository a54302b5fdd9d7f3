#include "met/downdraft.hpp"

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

// Theta-e (degC) of the most-unstable search form, with w in g/kg as it stands.
inline double theta_e(double p, double t, double td) {
    const DryLift lcl = dry_lift(p, t, td);
    const double w = mixing_ratio_gkg(p, td);
    const double tk = lcl.temperature + kZeroCelsius;
    return tk * std::pow(1000.0 / lcl.pressure, kKappa) *
               std::exp((2500.0 - 2.37 * lcl.temperature) * w / (kCp * tk)) -
           kZeroCelsius;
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
        const double floor = p[i] - kLayerDepth;
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t k = 0; k < kLayerSamples; ++k) {
            const double down = p[i] - static_cast<double>(k);
            const double x = down > floor ? down : floor;
            double tx = 0.0, tdx = 0.0;
            env.both(x, tx, tdx);
            const double te = theta_e(x, tx, tdx);
            if (!std::isfinite(te)) continue;
            sum += te;
            ++count;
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
