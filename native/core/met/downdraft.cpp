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
    double t[kBlock], td[kBlock], tl[kBlock], a[kBlock], g[kBlock], te[kBlock];
};
// A block then holds parts of at most two levels' layers.
static_assert(kBlock <= kLayerSamples);

// Pairs closer than this (hPa) give their lower value, as the walk does.
constexpr double kSameLevel = 1e-9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The walk's interpolation of lane l, its weight divided once for both lists.
inline void interpolate_lane(Samples& s, std::size_t l) {
    const double f = (s.x[l] - s.p0[l]) / s.dp[l];
    s.t[l] = s.t0[l] + f * s.dt[l];
    s.td[l] = s.td0[l] + f * s.dtd[l];
}

// The block's interpolation, the first n lanes' pairs set; pairs closer than
// kSameLevel give their lower values, when the column has such a pair.
void interpolate(Samples& s, std::size_t n, bool close_pair) {
    for (std::size_t l = 0; l < kBlock; ++l) interpolate_lane(s, l);
    if (!close_pair) return;
    for (std::size_t l = 0; l < n; ++l) {
        if (std::fabs(s.dp[l]) < kSameLevel) s.t[l] = s.t0[l], s.td[l] = s.td0[l];
    }
}

// Theta-e (degC) of the samples from x, t and td (interpolated here first
// when asked): the most-unstable search's form with w in g/kg as it stands,
// through dry_lift's and the theta-e formula's steps in order. pow and exp
// only for the n lanes in use.
template <bool Interpolate>
void theta_e(Samples& s, std::size_t n) {
    // Everything that needs no pow: T_lcl, 1000 / x, and exp's argument.
    for (std::size_t l = 0; l < kBlock; ++l) {
        if constexpr (Interpolate) interpolate_lane(s, l);
        const double tl = humidity::lcl_temperature_lane(s.t[l], s.td[l]);
        s.tl[l] = tl;
        s.a[l] = 1000.0 / s.x[l];
        s.g[l] = (2500.0 - 2.37 * tl) * humidity::mixing_ratio_lane(s.x[l], s.td[l]) / (kCp * (tl + kZeroCelsius));
    }
    for (std::size_t l = 0; l < n; ++l) s.a[l] = std::pow(s.a[l], kKappa);
    // T_lcl / theta, theta = T (1000 / x)^kappa.
    for (std::size_t l = 0; l < kBlock; ++l) s.a[l] = (s.tl[l] + kZeroCelsius) / ((s.t[l] + kZeroCelsius) * s.a[l]);
    for (std::size_t l = 0; l < n; ++l) s.a[l] = std::pow(s.a[l], kInvKappa);
    // 1000 / p_lcl.
    for (std::size_t l = 0; l < kBlock; ++l) s.a[l] = 1000.0 / (1000.0 * s.a[l]);
    for (std::size_t l = 0; l < n; ++l) {
        s.a[l] = std::pow(s.a[l], kKappa);
        s.g[l] = std::exp(s.g[l]);
    }
    for (std::size_t l = 0; l < kBlock; ++l) s.te[l] = (s.tl[l] + kZeroCelsius) * s.a[l] * s.g[l] - kZeroCelsius;
}

// Candidate source levels: finite and within kSourceDepth of the surface.
std::size_t next_candidate(Column p, std::size_t i) {
    const double lowest = p[0] - kSourceDepth;
    while (i < p.size() && !(std::isfinite(p[i]) && p[i] >= lowest)) ++i;
    return i;
}

// Samples k0 .. k0 + m of level i's layer into lanes from `lane` on, with the
// walk's bracketing pairs; j is the walk's pair, kept from sample to sample.
void fill_plain(Column p, Column t, Column td, std::size_t i, std::size_t k0, std::size_t m, std::size_t lane,
                std::size_t& j, Samples& s) {
    const std::size_t n = p.size();
    const double layer_top = p[i] - kLayerDepth;
    const auto pressure = [&](std::size_t q) {
        const double down = p[i] - static_cast<double>(k0 + q);
        return down > layer_top ? down : layer_top;
    };
    // The level's own pressure finds its pair first: the one below it.
    if (k0 == 0) j = i > 0 ? i - 1 : 0;
    std::size_t q = 0;
    while (q < m) {
        double x = pressure(q);
        while (j + 1 < n && p[j + 1] > x) ++j;
        if (j + 1 >= n) {
            // Above the top level: no pair for this sample or any after it.
            for (; q < m; ++q) {
                const std::size_t l = lane + q;
                s.x[l] = s.p0[l] = pressure(q);
                s.dp[l] = 1.0, s.dt[l] = s.dtd[l] = 0.0;
                s.t0[l] = s.td0[l] = kNaN;
            }
            return;
        }
        const double p0 = p[j], p1 = p[j + 1], dp = p1 - p0;
        const double t0 = t[j], dt = t[j + 1] - t0, td0 = td[j], dtd = td[j + 1] - td0;
        // Every sample down to the pair's upper level takes it.
        do {
            const std::size_t l = lane + q;
            s.x[l] = x, s.p0[l] = p0, s.dp[l] = dp;
            s.t0[l] = t0, s.dt[l] = dt, s.td0[l] = td0, s.dtd[l] = dtd;
            if (++q == m) break;
            x = pressure(q);
        } while (!(p1 > x));
    }
}

// The same samples' values from the walk itself, for any other column.
void fill_any(Column p, humidity::PressureWalk& env, std::size_t i, std::size_t k0, std::size_t m, std::size_t lane,
              Samples& s) {
    const double layer_top = p[i] - kLayerDepth;
    for (std::size_t q = 0, l = lane; q < m; ++q, ++l) {
        const double down = p[i] - static_cast<double>(k0 + q);
        s.x[l] = down > layer_top ? down : layer_top;
        env.both(s.x[l], s.t[l], s.td[l]);
    }
}

}  // namespace

std::optional<DowndraftSource> downdraft_source(Column p, Column t, Column td) {
    const std::size_t n = p.size();
    if (n < 2 || t.size() != n || td.size() != n) return std::nullopt;
    humidity::PressureWalk env(p, t, td);
    const bool plain = env.plain();
    bool close_pair = false;
    for (std::size_t i = 0; plain && i + 1 < n; ++i) close_pair = close_pair || std::fabs(p[i + 1] - p[i]) < kSameLevel;
    bool found = false;
    double best = 0.0, start = 0.0, sum = 0.0;
    std::size_t count = 0, j = 0;
    Samples s{};
    // Level i's samples from k on are next.
    std::size_t i = next_candidate(p, 0), k = 0;
    while (i < n) {
        struct Part {
            std::size_t level, samples;
            bool last;
        } parts[2];
        std::size_t used = 0, n_parts = 0;
        while (used < kBlock && i < n) {
            const std::size_t m = std::min(kLayerSamples - k, kBlock - used);
            if (plain) {
                fill_plain(p, t, td, i, k, m, used, j, s);
            } else {
                fill_any(p, env, i, k, m, used, s);
            }
            used += m;
            k += m;
            parts[n_parts++] = {i, m, k == kLayerSamples};
            if (k == kLayerSamples) i = next_candidate(p, i + 1), k = 0;
        }
        if (plain && !close_pair) {
            theta_e<true>(s, used);
        } else {
            if (plain) interpolate(s, used, close_pair);
            theta_e<false>(s, used);
        }
        // Summed in sample order, level by level.
        for (std::size_t q = 0, l = 0; q < n_parts; ++q) {
            for (const std::size_t end = l + parts[q].samples; l < end; ++l) {
                if (!std::isfinite(s.te[l])) continue;
                sum += s.te[l];
                ++count;
            }
            if (!parts[q].last) continue;
            if (count > 0) {
                const double mean = sum / static_cast<double>(count);
                if (!found || mean < best) {
                    found = true;
                    best = mean;
                    start = p[parts[q].level] - kStartOffset;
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
