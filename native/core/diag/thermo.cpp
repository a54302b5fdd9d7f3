#include "diag/thermo.hpp"

#include <algorithm>
#include <cmath>

#include "diag/inputs.hpp"
#include "diag/humidity.hpp"
#include "base/buffer.hpp"
#include "file/grid.hpp"
#include "met/thermo.hpp"
#include "base/parallel.hpp"

namespace wrf::diag::thermo {

namespace {

using humidity::clip_q;
using humidity::kZeroCelsius;

constexpr double kVirtualFactor = 0.61;
// Theta-e (Bolton 1980).
constexpr double kEpsilonThetaE = 0.62197;
constexpr double kKappaThetaE = 0.28571426;

std::size_t shortest(const SharedField& a, const SharedField& b) { return std::min(a->size(), b->size()); }
std::size_t shortest(const SharedField& a, const SharedField& b, const SharedField& c) {
    return std::min(shortest(a, b), c->size());
}

// Equivalent potential temperature (K) of n <= kLanes points; p in hPa,
// t in degC, q in kg/kg. Every point goes through the formula's steps in
// order; the points run side by side, step by step, so that the seven
// transcendental calls of different points overlap instead of queueing.
// The C library calls sit in loops of their own: the plain arithmetic
// between them (a dozen divisions per point) then runs two lanes per
// instruction, each lane doing exactly the scalar operations.
constexpr std::size_t kLanes = 8;

void theta_e_points(const double* p, const double* t, const double* q, double* out, std::size_t n) {
    using humidity::kMagnusA;
    using humidity::kMagnusB;
    using humidity::kMagnusE0;
    using humidity::magnus_exponent;
    using humidity::magnus_pressure;
    double pp[kLanes], qq[kLanes], tk[kLanes], x[kLanes], y[kLanes], z[kLanes], td[kLanes], tdk[kLanes],
        tl[kLanes], r[kLanes], theta[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        const std::size_t i = std::min(l, n - 1);  // spare lanes repeat the last point
        pp[l] = p[i];
        tk[l] = t[i];  // degC until the kelvin step below
        qq[l] = q[i];
    }
    // es = saturation_vapor_pressure(t), split around its exp.
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = magnus_exponent(tk[l]);
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = std::exp(x[l]);
    for (std::size_t l = 0; l < kLanes; ++l) {
        const double es = magnus_pressure(x[l]);
        const double qc = clip_q(qq[l]);
        const double e = pp[l] * qc / (qc + humidity::kEpsilon);
        double rh = 100.0 * e / es;
        if (rh < 0.0) rh = 0.0;
        if (rh > 100.0) rh = 100.0;
        // Never above saturation.
        const double e_sat = es * rh / 100.0;
        x[l] = e_sat / kMagnusE0;
    }
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = std::log(x[l]);
    for (std::size_t l = 0; l < kLanes; ++l) {
        td[l] = kMagnusB * x[l] / (kMagnusA - x[l]);
        const double tc = tk[l];
        tk[l] = tc + kZeroCelsius;
        tdk[l] = td[l] + kZeroCelsius;
        y[l] = tk[l] / tdk[l];
        z[l] = magnus_exponent(td[l]);
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
        y[l] = std::log(y[l]);
        z[l] = std::exp(z[l]);
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
        tl[l] = 56.0 + 1.0 / (1.0 / (tdk[l] - 56.0) + y[l] / 800.0);
        // e'' = saturation_vapor_pressure(td).
        const double e2 = magnus_pressure(z[l]);
        r[l] = kEpsilonThetaE * e2 / (pp[l] - e2);
        x[l] = 1000.0 / (pp[l] - e2);
        y[l] = tk[l] / tl[l];
        z[l] = 0.28 * r[l];
    }
    for (std::size_t l = 0; l < kLanes; ++l) theta[l] = tk[l] * std::pow(x[l], kKappaThetaE);
    for (std::size_t l = 0; l < kLanes; ++l) theta[l] = theta[l] * std::pow(y[l], z[l]);
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = (3036.0 / tl[l] - 1.78) * r[l] * (1.0 + 0.448 * r[l]);
    for (std::size_t l = 0; l < kLanes; ++l) theta[l] = theta[l] * std::exp(x[l]);
    for (std::size_t l = 0; l < n; ++l) out[l] = theta[l];
}

// A fresh result over full pressure, temperature and mixing ratio (read in
// that order), filled on the pool run by run: run(p_hpa, t_celsius, q, out,
// count) with at most kRun points. The rows take pressure in hPa and
// temperature in degC, each point once, so they convert point by point (the
// same values as the derived fields) instead of deriving those two fields.
constexpr std::size_t kRun = 256;

template <class Run>
Result<std::vector<double>> by_runs(WrfFile& file, std::size_t t, Run run) {
    prefetch(file, t, &WrfFile::full_pressure, &WrfFile::full_theta, &WrfFile::qvapor);
    auto in = fetch(file, t, &WrfFile::full_pressure, &WrfFile::temperature, &WrfFile::qvapor);
    if (!in) return std::unexpected(in.error());
    const auto& [pf, tkf, qf] = *in;
    const std::size_t n = shortest(pf, tkf, qf);
    const double* p = pf->data();
    const double* tk = tkf->data();
    const double* q = qf->data();
    std::vector<double> out = fresh_doubles_for_overwrite(n);  // each run writes its points
    parallel::for_blocks(n, [&](std::size_t b, std::size_t e) {
        double p_hpa[kRun], t_celsius[kRun];
        for (std::size_t i0 = b; i0 < e; i0 += kRun) {
            const std::size_t m = std::min(kRun, e - i0);
            for (std::size_t i = 0; i < m; ++i) {
                p_hpa[i] = grid::hpa_point(p[i0 + i]);
                t_celsius[i] = grid::celsius_point(tk[i0 + i]);
            }
            run(p_hpa, t_celsius, q + i0, out.data() + i0, m);
        }
    });
    return out;
}

}  // namespace

Result<std::vector<double>> compute_t2(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return file.t2_for_lakes(t, opts.lake_interp);
}

Result<std::vector<double>> compute_tv2m(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto t2 = file.t2_for_lakes(t, opts.lake_interp);
    if (!t2) return t2;
    auto q2 = file.q2_for_lakes(t, opts.lake_interp);
    if (!q2) return q2;
    return elementwise(
        std::min(t2->size(), q2->size()), [](double tk, double q) { return tk * (1.0 + kVirtualFactor * clip_q(q)); },
        t2->data(), q2->data());
}

Result<std::vector<double>> compute_temp(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return copy_field(file.temperature(t));
}

Result<std::vector<double>> compute_tc(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return grid::temperature_c_copy(file, t);
}

Result<std::vector<double>> compute_theta(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return grid::theta_copy(file, t);
}

Result<std::vector<double>> compute_theta_e(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return by_runs(file, t, [](const double* p, const double* tc, const double* q, double* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += kLanes) theta_e_points(p + i, tc + i, q + i, out + i, std::min(kLanes, n - i));
    });
}

Result<std::vector<double>> compute_tv(WrfFile& file, std::size_t t, const ComputeOpts&) {
    prefetch(file, t, &WrfFile::full_pressure, &WrfFile::full_theta, &WrfFile::qvapor);
    auto in = fetch(file, t, &WrfFile::temperature, &WrfFile::qvapor);
    if (!in) return std::unexpected(in.error());
    const auto& [tk, q] = *in;
    return elementwise(
        shortest(tk, q), [](double tk, double q) { return tk * (1.0 + kVirtualFactor * clip_q(q)); },
        tk->data(), q->data());
}

Result<std::vector<double>> compute_twb(WrfFile& file, std::size_t t, const ComputeOpts&) {
    // Dewpoints of a run, then the run's wet bulbs in one batch.
    return by_runs(file, t, [](const double* p, const double* tc, const double* q, double* out, std::size_t n) {
        double td[kRun];
        for (std::size_t i = 0; i < n; ++i) td[i] = humidity::dewpoint(p[i], q[i]);
        met::wet_bulb_temperatures(p, tc, td, out, n);
        for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + kZeroCelsius;
    });
}

Result<std::vector<double>> compute_td(WrfFile& file, std::size_t t, const ComputeOpts&) {
    // Pressure converted to hPa point by point, as in by_runs.
    prefetch(file, t, &WrfFile::full_pressure, &WrfFile::qvapor);
    auto in = fetch(file, t, &WrfFile::full_pressure, &WrfFile::qvapor);
    if (!in) return std::unexpected(in.error());
    const auto& [p, q] = *in;
    return elementwise(
        shortest(p, q), [](double p, double q) { return humidity::dewpoint(grid::hpa_point(p), q); },
        p->data(), q->data());
}

Result<std::vector<double>> compute_rh(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return by_runs(file, t, [](const double* p, const double* tc, const double* q, double* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = humidity::relative_humidity(p[i], tc[i], q[i]);
    });
}

}  // namespace wrf::diag::thermo
