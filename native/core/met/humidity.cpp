#include "met/humidity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

bool all_finite(Column v) {
    for (double x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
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
    plain_ = n >= 2 && a.size() == n && (b.empty() || b.size() == n) && all_finite(p) && all_finite(a) &&
             all_finite(b);
    for (std::size_t i = 0; plain_ && i + 1 < n; ++i) plain_ = p[i] > p[i + 1];
}

bool PressureWalk::locate(double x, std::size_t& i) {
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
    for (std::size_t l = 0; l < n; ++l) a[l] = first(x[l]);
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

void mixing_ratios(const double* __restrict p, const double* __restrict t, double* __restrict out) {
    for (std::size_t l = 0; l < kBlock; ++l) out[l] = mixing_ratio_lane(p[l], t[l]);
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
        for (std::size_t l = 0; l < n; ++l) x[l] = sample_pressure(p_bottom, p_top, k0 + l);
        walk.first(x, tdx, n);
        mixing_ratios(x, tdx, w);
        for (std::size_t l = 0; l < n; ++l) {
            if (!std::isfinite(w[l])) continue;
            sum += w[l];
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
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
