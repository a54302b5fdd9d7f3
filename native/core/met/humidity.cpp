#include "met/humidity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/wide_lanes.hpp"

namespace wrf::met::humidity {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Levels closer than this (hPa, or degC for a crossing) count as one.
constexpr double kSameLevel = 1e-9;
// Samples whose mixing ratios are computed side by side.
constexpr std::size_t kBatch = 8;
// Magnus vapour pressure of the layer-mean RH.
constexpr double kMagnusE0 = 6.112, kMagnusA = 17.67, kMagnusB = 243.5;

inline bool finite_pair(Column p, Column v, std::size_t i) {
    return std::isfinite(p[i]) && std::isfinite(p[i + 1]) && std::isfinite(v[i]) && std::isfinite(v[i + 1]);
}

inline bool brackets(double a, double b, double x) { return (a <= x && x <= b) || (b <= x && x <= a); }

// The interpolation itself, shared by the scan and the walk so both give the same bits.
inline double between(Column p, Column v, std::size_t i, double x) {
    if (std::fabs(p[i + 1] - p[i]) < kSameLevel) return v[i];
    return v[i] + (x - p[i]) / (p[i + 1] - p[i]) * (v[i + 1] - v[i]);
}

inline double magnus(double t) { return kMagnusE0 * std::exp(kMagnusA * t / (t + kMagnusB)); }

}  // namespace

double linear_at_pressure(Column p, Column v, double x) {
    const std::size_t n = p.size();
    if (n < 2 || v.size() != n) return kNaN;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (finite_pair(p, v, i) && brackets(p[i], p[i + 1], x)) return between(p, v, i, x);
    }
    return kNaN;
}

PressureWalk::PressureWalk(Column p, Column a, Column b) : p_(p), a_(a), b_(b) {
    const std::size_t n = p.size();
    if (n < 2 || a.size() != n || !(b.empty() || b.size() == n)) return;
    // Whole passes that count failures in doubles, without early exits, so
    // that they run in vector instructions. Strictly falling between finite
    // ends, every pressure is finite.
    constexpr double kMax = std::numeric_limits<double>::max();
    const double *pp = p.data(), *pa = a.data(), *pb = b.data();
    double failed = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) failed += pp[i] > pp[i + 1] ? 0.0 : 1.0;
    for (std::size_t i = 0; i < n; ++i) failed += std::fabs(pa[i]) <= kMax ? 0.0 : 1.0;
    for (std::size_t i = 0; i < b.size(); ++i) failed += std::fabs(pb[i]) <= kMax ? 0.0 : 1.0;
    plain_ = failed == 0.0 && std::fabs(pp[0]) <= kMax && std::fabs(pp[n - 1]) <= kMax;
}

// Inline: the block walk below calls it per target, and through the symbol
// table the call costs more than the search.
inline bool PressureWalk::locate(double x, std::size_t& i) {
    const std::size_t n = p_.size();
    // A target at or above the cursor's level may belong to an earlier pair.
    if (i_ > 0 && !(x < p_[i_])) i_ = 0;
    while (i_ + 1 < n && p_[i_ + 1] > x) ++i_;
    if (i_ + 1 >= n || !(p_[i_] >= x)) return false;
    i = i_;
    return true;
}

double PressureWalk::first(double x) {
    if (!plain_) return linear_at_pressure(p_, a_, x);
    std::size_t i = 0;
    return locate(x, i) ? between(p_, a_, i, x) : kNaN;
}

void PressureWalk::first(const double* x, double* a, std::size_t n) {
    if (!plain_) {
        for (std::size_t l = 0; l < n; ++l) a[l] = linear_at_pressure(p_, a_, x[l]);
        return;
    }
    // The cursor finds the pair of a run of targets that share it; between()
    // then runs on the run's lanes side by side (its expression per lane, so
    // the same bits).
    std::size_t l = 0;
    while (l < n) {
        std::size_t i = 0;
        if (!locate(x[l], i)) {
            a[l++] = kNaN;
            continue;
        }
        const double p0 = p_[i], p1 = p_[i + 1], v0 = a_[i], v1 = a_[i + 1];
        // Later targets in [p1, p0) stay on this pair (p0 itself belongs to the
        // pair below, but for the lowest one).
        std::size_t r = l + 1;
        if (i == 0) {
            while (r < n && x[r] >= p1 && x[r] <= p0) ++r;
        } else {
            while (r < n && x[r] >= p1 && x[r] < p0) ++r;
        }
        if (std::fabs(p1 - p0) < kSameLevel) {
            std::fill(a + l, a + r, v0);
        } else {
            const double dp = p1 - p0, dv = v1 - v0;
            for (std::size_t q = l; q < r; ++q) a[q] = v0 + (x[q] - p0) / dp * dv;
        }
        l = r;
    }
}

void PressureWalk::both(double x, double& a, double& b) {
    if (!plain_) {
        a = linear_at_pressure(p_, a_, x);
        b = linear_at_pressure(p_, b_, x);
        return;
    }
    std::size_t i = 0;
    if (!locate(x, i)) {
        a = b = kNaN;
        return;
    }
    if (std::fabs(p_[i + 1] - p_[i]) < kSameLevel) {
        a = a_[i];
        b = b_[i];
        return;
    }
    // between()'s weight, divided once for both lists.
    const double f = (x - p_[i]) / (p_[i + 1] - p_[i]);
    a = a_[i] + f * (a_[i + 1] - a_[i]);
    b = b_[i] + f * (b_[i + 1] - b_[i]);
}

WRF_WIDE_LANES
void mixing_ratios(const double* __restrict p, const double* __restrict t, double* __restrict out, std::size_t n) {
    // Whole groups of 8 lanes, each a fixed-length loop in vector instructions.
    constexpr std::size_t kGroup = 8;
    for (std::size_t g = 0; g < n; g += kGroup) {
        for (std::size_t l = g; l < g + kGroup; ++l) out[l] = mixing_ratio_lane(p[l], t[l]);
    }
}

std::optional<std::size_t> layer_samples(double p_bottom, double p_top) {
    if (!std::isfinite(p_bottom) || !std::isfinite(p_top) || !(p_bottom > p_top)) return std::nullopt;
    return static_cast<std::size_t>(std::ceil(p_bottom - p_top)) + 1;
}

namespace {

inline double sample_pressure(double p_bottom, double p_top, std::size_t k) {
    const double x = p_bottom - static_cast<double>(k);
    return x > p_top ? x : p_top;
}

// sample_pressure for k = k0 .. k0 + n - 1 (n <= kBlock): the counts as
// doubles are exact, so the loop runs in vector instructions with the same
// values.
inline void sample_pressures(double p_bottom, double p_top, std::size_t k0, std::size_t n, double* x) {
    static constexpr auto kLane = [] {
        std::array<double, kBlock> lane{};
        for (std::size_t l = 0; l < kBlock; ++l) lane[l] = static_cast<double>(l);
        return lane;
    }();
    const double base = static_cast<double>(k0);
    for (std::size_t l = 0; l < n; ++l) {
        const double v = p_bottom - (base + kLane[l]);
        x[l] = v > p_top ? v : p_top;
    }
}

}  // namespace

std::optional<double> mean_rh_pressure(Column p, Column t, Column td, double p_bottom, double p_top) {
    const auto samples = layer_samples(p_bottom, p_top);
    if (!samples) return std::nullopt;
    if (t.size() != p.size() || td.size() != p.size()) return std::nullopt;
    PressureWalk walk(p, t, td);
    double weighted = 0.0, weights = 0.0;
    bool any = false;
    // A batch of samples at a time, so that their exp calls overlap; summed in sample order.
    for (std::size_t k0 = 0; k0 < *samples; k0 += kBatch) {
        const std::size_t n = std::min(kBatch, *samples - k0);
        double x[kBatch], tx[kBatch], tdx[kBatch], rh[kBatch];
        for (std::size_t l = 0; l < n; ++l) {
            x[l] = sample_pressure(p_bottom, p_top, k0 + l);
            walk.both(x[l], tx[l], tdx[l]);
        }
        for (std::size_t l = 0; l < n; ++l) {
            rh[l] = 100.0 * magnus(tdx[l]) / magnus(tx[l]);
            if (rh[l] > 100.0) rh[l] = 100.0;
        }
        for (std::size_t l = 0; l < n; ++l) {
            if (!std::isfinite(rh[l])) continue;
            weighted += x[l] * rh[l];
            weights += x[l];
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return weighted / weights;
}

std::optional<double> mean_mixratio(Column p, Column td, double p_bottom, double p_top) {
    const auto samples = layer_samples(p_bottom, p_top);
    if (!samples) return std::nullopt;
    if (td.size() != p.size()) return std::nullopt;
    PressureWalk walk(p, td);
    double sum = 0.0;
    std::size_t count = 0;
    // Mixing ratios a block of samples at a time (same bits), summed in sample order.
    double x[kBlock] = {}, tdx[kBlock] = {}, w[kBlock];
    for (std::size_t k0 = 0; k0 < *samples; k0 += kBlock) {
        const std::size_t n = std::min(kBlock, *samples - k0);
        sample_pressures(p_bottom, p_top, k0, n, x);
        walk.first(x, tdx, n);
        mixing_ratios(x, tdx, w, n);
        for (std::size_t l = 0; l < n; ++l) {
            if (!std::isfinite(w[l])) continue;
            sum += w[l];
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

namespace {

// The fit's polynomial has no turning point and stays positive on this
// range, so the vapour pressure rises with temperature.
constexpr double kColdest = -200.0, kWarmest = 150.0;
inline bool rising_fit(double t) { return t >= kColdest && t <= kWarmest; }

// mixing_ratio_floor from the fit's vapour pressures at the ends of the
// temperature range.
double floor_from_vapor(double p_lo, double p_hi, double es_lo, double es_hi) {
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    constexpr double kLowestP = 50.0, kHighestP = 2000.0;
    // Far above the few-ulp rounding of either side.
    constexpr double kRoom = 1e-9;
    // Enhancement factor 1 + 4.5e-6 p + 0.0014 x^2: at least its pressure term;
    // at most 1.06 with these pressures and temperatures (|x| <= 5.75).
    constexpr double kMostEnhanced = 1.1;
    if (!(p_lo >= kLowestP && p_lo <= p_hi && p_hi <= kHighestP)) return kNone;
    // Well below saturation of the whole layer, so p - e stays positive and
    // the ratio rises with e.
    if (!(2.0 * kMostEnhanced * es_hi < p_lo)) return kNone;
    const double e_lo = (1.0 + 4.5e-06 * p_lo) * es_lo;
    return 621.97 * e_lo / (p_hi - e_lo) * (1.0 - kRoom);
}

}  // namespace

double mixing_ratio_floor(double p_lo, double p_hi, double t_lo, double t_hi) {
    if (!(rising_fit(t_lo) && rising_fit(t_hi) && t_lo <= t_hi)) return -std::numeric_limits<double>::infinity();
    return floor_from_vapor(p_lo, p_hi, vapor_pressure_poly(t_lo), vapor_pressure_poly(t_hi));
}

std::optional<PressureSample> first_at_or_below_mixratio(Column p, Column t, double p_bottom, std::size_t samples,
                                                         double w) {
    if (t.size() != p.size()) return std::nullopt;
    PressureWalk env(p, t);
    double x[kBlock] = {}, tx[kBlock] = {}, ws[kBlock];
    auto sample = [&](std::size_t k) { return p_bottom - static_cast<double>(k); };
    // The first sample from `from` on below `bound` (samples never rise).
    auto first_below = [&](std::size_t from, double bound) {
        const double guess = std::floor(p_bottom - bound) + 1.0;
        std::size_t k = guess <= static_cast<double>(from) ? from
                        : guess >= static_cast<double>(samples) ? samples
                                                                : static_cast<std::size_t>(guess);
        while (k > from && sample(k - 1) < bound) --k;
        while (k < samples && !(sample(k) < bound)) ++k;
        return k;
    };
    // Samples [k0, k1), in order, a few at a time: the first hit is
    // usually near the start of the first layer the bound lets through.
    constexpr std::size_t kStep = 16;
    auto scan = [&](std::size_t k0, std::size_t k1) -> std::optional<PressureSample> {
        for (std::size_t a = k0; a < k1; a += kStep) {
            const std::size_t n = std::min(kStep, k1 - a);
            sample_pressures(p_bottom, -std::numeric_limits<double>::infinity(), a, n, x);
            env.first(x, tx, n);
            mixing_ratios(x, tx, ws, n);
            for (std::size_t l = 0; l < n; ++l) {
                if (std::isfinite(ws[l]) && ws[l] <= w) return PressureSample{x[l], tx[l]};
            }
        }
        return std::nullopt;
    };
    if (!env.plain() || !std::isfinite(w) || !std::isfinite(p_bottom)) return scan(0, samples);
    // Falling pressures, all finite: samples above p[0] or below the top have
    // no value. The rest go layer by layer; a layer's samples lie in
    // [p[i+1], p[i]], and the runs of layers the bound cannot rule out are
    // scanned together (blocks stay full).
    const std::size_t n = p.size();
    std::size_t k = first_below(0, std::nextafter(p[0], std::numeric_limits<double>::infinity()));
    std::size_t run = k;  // first sample of the pending run
    // Each level's vapour pressure once (NaN where the fit is not known to
    // rise); a layer's range lies between its levels' values.
    auto vapor = [&](std::size_t i) { return rising_fit(t[i]) ? vapor_pressure_poly(t[i]) : kNaN; };
    double es_below = vapor(0);
    for (std::size_t i = 0; i + 1 < n && k < samples; ++i) {
        const std::size_t end = first_below(k, p[i + 1]);
        const double es_above = vapor(i + 1);
        const bool known = !std::isnan(es_below) && !std::isnan(es_above);
        const double es_lo = std::min(es_below, es_above), es_hi = std::max(es_below, es_above);
        es_below = es_above;
        if (end == k) continue;
        if (known && floor_from_vapor(p[i + 1], p[i], es_lo, es_hi) > w) {
            if (run < k) {
                if (auto hit = scan(run, k)) return hit;
            }
            run = end;
        } else if (end - run >= kStep) {
            // Whole steps now; the remainder waits for the next layers.
            const std::size_t stop = run + (end - run) / kStep * kStep;
            if (auto hit = scan(run, stop)) return hit;
            run = stop;
        }
        k = end;
    }
    if (run < k) return scan(run, k);
    return std::nullopt;
}

double pressure_at_temperature(Column p, Column t, double value) {
    const std::size_t n = p.size() < t.size() ? p.size() : t.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!brackets(t[i], t[i + 1], value)) continue;
        if (std::fabs(t[i + 1] - t[i]) < kSameLevel) return p[i];
        return p[i] + (value - t[i]) / (t[i + 1] - t[i]) * (p[i + 1] - p[i]);
    }
    return kNaN;
}

}  // namespace wrf::met::humidity
