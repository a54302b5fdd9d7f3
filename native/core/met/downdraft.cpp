#include "met/downdraft.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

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

using humidity::kBlock;

// Layer samples a block at a time, pass by pass: the arithmetic of a pass
// runs over the whole block in vector instructions, and the pow and exp
// calls of a pass do not wait on each other.
struct Samples {
    // Pressure; the bracketing pair's lower pressure and step, and the values
    // and steps of t and td there.
    double x[kBlock], p0[kBlock], dp[kBlock], t0[kBlock], dt[kBlock], td0[kBlock], dtd[kBlock];
    double t[kBlock], td[kBlock], tl[kBlock], a[kBlock], w[kBlock], g[kBlock], te[kBlock];
};

// Pairs closer than this (hPa) give their lower value, as the walk does.
constexpr double kSameLevel = 1e-9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The walk's interpolation (its weight divided once for both lists), the first n lanes' pairs set.
void interpolate(Samples& s, std::size_t n, bool same_level) {
    for (std::size_t l = 0; l < kBlock; ++l) {
        const double f = (s.x[l] - s.p0[l]) / s.dp[l];
        s.t[l] = s.t0[l] + f * s.dt[l];
        s.td[l] = s.td0[l] + f * s.dtd[l];
    }
    if (!same_level) return;
    for (std::size_t l = 0; l < n; ++l) {
        if (std::fabs(s.dp[l]) < kSameLevel) s.t[l] = s.t0[l], s.td[l] = s.td0[l];
    }
}

// Theta-e (degC) of the samples from x, t and td: the most-unstable search's
// form with w in g/kg as it stands, through dry_lift's and the theta-e
// formula's steps in order. pow and exp only for the n lanes in use.
void theta_e(Samples& s, std::size_t n) {
    humidity::lcl_temperatures(s.t, s.td, s.tl);
    for (std::size_t l = 0; l < kBlock; ++l) s.a[l] = 1000.0 / s.x[l];
    for (std::size_t l = 0; l < n; ++l) s.a[l] = std::pow(s.a[l], kKappa);
    // T_lcl / theta, theta = T (1000 / x)^kappa.
    for (std::size_t l = 0; l < kBlock; ++l) s.a[l] = (s.tl[l] + kZeroCelsius) / ((s.t[l] + kZeroCelsius) * s.a[l]);
    for (std::size_t l = 0; l < n; ++l) s.a[l] = std::pow(s.a[l], kInvKappa);
    // 1000 / p_lcl.
    for (std::size_t l = 0; l < kBlock; ++l) s.a[l] = 1000.0 / (1000.0 * s.a[l]);
    humidity::mixing_ratios(s.x, s.td, s.w);
    for (std::size_t l = 0; l < kBlock; ++l) s.g[l] = (2500.0 - 2.37 * s.tl[l]) * s.w[l] / (kCp * (s.tl[l] + kZeroCelsius));
    for (std::size_t l = 0; l < n; ++l) {
        s.a[l] = std::pow(s.a[l], kKappa);
        s.g[l] = std::exp(s.g[l]);
    }
    for (std::size_t l = 0; l < kBlock; ++l) s.te[l] = (s.tl[l] + kZeroCelsius) * s.a[l] * s.g[l] - kZeroCelsius;
}

// The candidate source levels (finite, within kSourceDepth of the surface)
// and their layer samples, in order.
class SampleCursor {
public:
    explicit SampleCursor(Column p) : p_(p), lowest_(p[0] - kSourceDepth), i_(next(0)) {}
    bool done() const { return i_ >= p_.size(); }
    std::size_t level() const { return i_; }
    std::size_t sample() const { return k_; }
    double pressure() const {
        const double down = p_[i_] - static_cast<double>(k_);
        const double layer_top = p_[i_] - kLayerDepth;
        return down > layer_top ? down : layer_top;
    }
    // To the next sample; true when that ends a level's layer.
    bool advance() {
        if (++k_ < kLayerSamples) return false;
        k_ = 0;
        i_ = next(i_ + 1);
        return true;
    }

private:
    std::size_t next(std::size_t i) const {
        while (i < p_.size() && !(std::isfinite(p_[i]) && p_[i] >= lowest_)) ++i;
        return i;
    }
    Column p_;
    double lowest_;
    std::size_t i_, k_ = 0;
};

}  // namespace

std::optional<DowndraftSource> downdraft_source(Column p, Column t, Column td) {
    const std::size_t n = p.size();
    if (n < 2 || t.size() != n || td.size() != n) return std::nullopt;
    humidity::PressureWalk env(p, t, td);
    const bool plain = env.plain();
    bool found = false;
    double best = 0.0, start = 0.0;
    Samples s{};
    SampleCursor fill(p), take(p);
    double sum = 0.0;
    std::size_t count = 0, j = 0;
    while (!fill.done()) {
        std::size_t used = 0;
        bool same_level = false;
        for (; used < kBlock && !fill.done(); fill.advance(), ++used) {
            const double x = fill.pressure();
            s.x[used] = x;
            if (!plain) {
                env.both(x, s.t[used], s.td[used]);
                continue;
            }
            // The walk, started where the level's first sample (its own
            // pressure) finds its pair: the one below it.
            if (fill.sample() == 0) j = fill.level() > 0 ? fill.level() - 1 : 0;
            while (j + 1 < n && p[j + 1] > x) ++j;
            if (j + 1 >= n) {
                s.p0[used] = x, s.dp[used] = 1.0, s.dt[used] = s.dtd[used] = 0.0;
                s.t0[used] = s.td0[used] = kNaN;
                continue;
            }
            s.p0[used] = p[j], s.dp[used] = p[j + 1] - p[j];
            s.t0[used] = t[j], s.dt[used] = t[j + 1] - t[j];
            s.td0[used] = td[j], s.dtd[used] = td[j + 1] - td[j];
            same_level = same_level || std::fabs(s.dp[used]) < kSameLevel;
        }
        if (plain) interpolate(s, used, same_level);
        theta_e(s, used);
        // Summed in sample order, level by level.
        for (std::size_t l = 0; l < used; ++l) {
            if (std::isfinite(s.te[l])) {
                sum += s.te[l];
                ++count;
            }
            const std::size_t level = take.level();
            if (!take.advance()) continue;
            if (count > 0) {
                const double mean = sum / static_cast<double>(count);
                if (!found || mean < best) {
                    found = true;
                    best = mean;
                    start = p[level] - kStartOffset;
                }
            }
            sum = 0.0;
            count = 0;
        }
    }
    if (!found) return std::nullopt;
    return DowndraftSource{best, start};
}

double downdraft_cape(Column p, Column t, Column td, Column z) {
    const std::size_t n = p.size();
    if (z.size() != n) return 0.0;
    const auto source = downdraft_source(p, t, td);
    if (!source) return 0.0;
    const double start = source->pressure;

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
