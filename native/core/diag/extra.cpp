#include "diag/extra.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "diag/cache.hpp"
#include "diag/humidity.hpp"
#include "diag/inputs.hpp"
#include "met/downdraft.hpp"
#include "met/humidity.hpp"
#include "met/thermo.hpp"

namespace wrf::diag::extra {

namespace {

using cape::ThermoColumn;
using humidity::clip_q;
using humidity::kZeroCelsius;
using met::Column;
using met::humidity::linear_at_pressure;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kVirtualFactor = 0.61;
// Lapse-rate defaults: 700-500 hPa in pressure mode, 0-3000 m otherwise.
constexpr double kLapseBottomP = 700.0, kLapseTopP = 500.0;
constexpr double kLapseBottomM = 0.0, kLapseTopM = 3000.0;
// Below this height (m AGL) a lapse-rate bound takes the 2-m temperature.
constexpr double kTwoMetreBelow = 10.0;
// Layers this thin (km) give no lapse rate.
constexpr double kThinLayerKm = 0.01;
// Depth of the "lowest 100 hPa" layers, and max_temp's heating (K).
constexpr double kLowLayer = 100.0;
constexpr double kMaxTempHeating = 2.0;
constexpr double kDgzWarm = -12.0, kDgzCold = -17.0;
constexpr double kMetresPerSecondPerMph = 0.44704;
// Points whose moist adiabats are computed side by side (the lanes of met::wet_bulb_temperatures).
constexpr std::size_t kWetBulbBatch = 8;

Column col(const std::vector<double>& v) { return Column(v.data(), v.size()); }

// Virtual temperature (degC) of the lapse rates.
inline double virtual_c(double tc, double q) {
    return (tc + kZeroCelsius) * (1.0 + kVirtualFactor * clip_q(q)) - kZeroCelsius;
}

}  // namespace

// ---- profile-scalar rows ----

Result<std::vector<double>> compute_thermo_profile_scalar(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                                          ProfileRule rule, bool with_heights) {
    auto in = cape::read_thermo_inputs(file, t, opts.lake_interp, with_heights);
    if (!in) return std::unexpected(in.error());
    const std::size_t plane = in->levels.plane;
    std::vector<double> out = fresh_doubles(plane);
    // Columns are built a tile at a time (level by level across neighbours).
    constexpr std::size_t kTile = 8;
    parallel::PerWorker<std::array<ThermoColumn, kTile>> columns;
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        std::array<ThermoColumn, kTile>& tile = columns.local();
        for (std::size_t c = b; c < e; c += kTile) {
            const std::size_t m = std::min(kTile, e - c);
            cape::build_surface_augmented_thermo_columns(*in, c, m, tile.data());
            for (std::size_t j = 0; j < m; ++j) out[c + j] = rule(tile[j]);
        }
    });
    return out;
}

double k_index_rule(const ThermoColumn& s) {
    const double t850 = linear_at_pressure(col(s.p), col(s.t), 850.0);
    const double td850 = linear_at_pressure(col(s.p), col(s.td), 850.0);
    const double t700 = linear_at_pressure(col(s.p), col(s.t), 700.0);
    const double td700 = linear_at_pressure(col(s.p), col(s.td), 700.0);
    const double t500 = linear_at_pressure(col(s.p), col(s.t), 500.0);
    return t850 - t500 + td850 - (t700 - td700);
}

double total_totals_rule(const ThermoColumn& s) {
    const double t850 = linear_at_pressure(col(s.p), col(s.t), 850.0);
    const double td850 = linear_at_pressure(col(s.p), col(s.td), 850.0);
    const double t500 = linear_at_pressure(col(s.p), col(s.t), 500.0);
    return (t850 - t500) + (td850 - t500);
}

double lcl_temp_rule(const ThermoColumn& s) { return met::lcl_temperature(s.t[0], s.td[0]); }

double max_temp_rule(const ThermoColumn& s) {
    const double p0 = s.p[0];
    const double top = p0 - kLowLayer;
    if (!(top > 0.0)) return kNaN;
    const double t_top = linear_at_pressure(col(s.p), col(s.t), top);
    if (!std::isfinite(t_top)) return kNaN;
    return (t_top + kZeroCelsius + kMaxTempHeating) * std::pow(p0 / top, met::kKappa) - kZeroCelsius;
}

double mean_mixr_rule(const ThermoColumn& s) {
    return met::humidity::mean_mixratio(col(s.p), col(s.td), s.p[0], s.p[0] - kLowLayer).value_or(kNaN);
}

double low_rh_rule(const ThermoColumn& s) {
    return met::humidity::mean_rh_pressure(col(s.p), col(s.t), col(s.td), s.p[0], s.p[0] - kLowLayer)
        .value_or(kNaN);
}

double mid_rh_rule(const ThermoColumn& s) {
    return met::humidity::mean_rh_pressure(col(s.p), col(s.t), col(s.td), 700.0, 500.0).value_or(kNaN);
}

double dgz_rh_rule(const ThermoColumn& s) {
    const double warm = met::humidity::pressure_at_temperature(col(s.p), col(s.t), kDgzWarm);
    const double cold = met::humidity::pressure_at_temperature(col(s.p), col(s.t), kDgzCold);
    if (std::isnan(warm) || std::isnan(cold)) return kNaN;
    const double bottom = warm > cold ? warm : cold, top = warm > cold ? cold : warm;
    return met::humidity::mean_rh_pressure(col(s.p), col(s.t), col(s.td), bottom, top).value_or(kNaN);
}

double convective_temp_rule(const ThermoColumn& s) {
    const double p0 = s.p[0];
    const auto mean_w = met::humidity::mean_mixratio(col(s.p), col(s.td), p0, p0 - kLowLayer);
    // Without a mean no level can qualify.
    if (!mean_w) return kNaN;
    const double span = p0 - kLowLayer > 0.0 ? p0 - kLowLayer : 0.0;
    const auto ccl = met::humidity::first_at_or_below_mixratio(col(s.p), col(s.t), p0,
                                                                static_cast<std::size_t>(std::ceil(span)), *mean_w);
    if (!ccl) return kNaN;
    return (ccl->t + kZeroCelsius) * std::pow(1000.0 / ccl->p, met::kKappa) * std::pow(p0 / 1000.0, met::kKappa) -
           kZeroCelsius;
}

double dcape_rule(const ThermoColumn& s) { return met::downdraft_cape(col(s.p), col(s.t), col(s.td), col(s.z)); }

Result<SharedField> dcape_field(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const std::string key = key_join("dcape", std::to_string(t), key_lake(opts.lake_interp));
    return cached_product(file, key, file.ny() * file.nx(),
                          [&] { return compute_thermo_profile_scalar(file, t, opts, dcape_rule, true); });
}

Result<std::vector<double>> compute_dcape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return copy_field(dcape_field(f, t, o));
}
Result<std::vector<double>> compute_k_index(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, k_index_rule);
}
Result<std::vector<double>> compute_total_totals(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, total_totals_rule);
}
Result<std::vector<double>> compute_lcl_temp(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, lcl_temp_rule);
}
Result<std::vector<double>> compute_max_temp(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, max_temp_rule);
}
Result<std::vector<double>> compute_mean_mixr(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, mean_mixr_rule);
}
Result<std::vector<double>> compute_low_rh(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, low_rh_rule);
}
Result<std::vector<double>> compute_mid_rh(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, mid_rh_rule);
}
Result<std::vector<double>> compute_dgz_rh(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, dgz_rh_rule);
}
Result<std::vector<double>> compute_convective_temp(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_thermo_profile_scalar(f, t, o, convective_temp_rule);
}

// ---- lapse rates ----

namespace {

struct LapseInputs {
    SharedField tc, z, q, p;
    std::vector<double> t2, q2;  // degC and kg/kg; empty unless read
};

// T and z at pressure x from the first pair with p[k-1] >= x > p[k], linear
// in pressure; false when no pair brackets x.
bool at_pressure(const LapseInputs& in, bool virt, std::size_t nz, std::size_t plane, std::size_t c, double x,
                 double& t_out, double& z_out) {
    const double *p = in.p->data(), *tc = in.tc->data(), *z = in.z->data();
    const double* q = virt ? in.q->data() : nullptr;
    for (std::size_t k = 1; k < nz; ++k) {
        const std::size_t lo = (k - 1) * plane + c, hi = k * plane + c;
        if (!(p[lo] >= x && x > p[hi])) continue;
        const double t_lo = virt ? virtual_c(tc[lo], q[lo]) : tc[lo];
        const double t_hi = virt ? virtual_c(tc[hi], q[hi]) : tc[hi];
        const double f = (x - p[lo]) / (p[hi] - p[lo]);
        t_out = t_lo + f * (t_hi - t_lo);
        z_out = z[lo] + f * (z[hi] - z[lo]);
        return true;
    }
    return false;
}

// Temperature at height h (m AGL) in column c: the 2-m value near the
// ground when read, the lowest level at or below it, the top level above
// the column, else linear in height.
double at_height(const LapseInputs& in, bool virt, std::size_t nz, std::size_t plane, std::size_t c, double h) {
    const double *tc = in.tc->data(), *z = in.z->data();
    const double* q = virt ? in.q->data() : nullptr;
    const auto level = [&](std::size_t k) {
        const std::size_t i = k * plane + c;
        return virt ? virtual_c(tc[i], q[i]) : tc[i];
    };
    if (h < kTwoMetreBelow && !in.t2.empty()) {
        return virt ? virtual_c(in.t2[c], in.q2[c]) : in.t2[c];
    }
    if (h <= z[c]) return level(0);
    for (std::size_t k = 1; k < nz; ++k) {
        const double zk = z[k * plane + c];
        if (h <= zk) {
            const double zl = z[(k - 1) * plane + c];
            const double tl = level(k - 1);
            return tl + (h - zl) / (zk - zl) * (level(k) - tl);
        }
    }
    return level(nz - 1);
}

}  // namespace

Result<std::vector<double>> compute_lapse_rate(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto bottom_m = finite_option(opts.bottom_m, "bottom_m");
    if (!bottom_m) return std::unexpected(bottom_m.error());
    auto top_m = finite_option(opts.top_m, "top_m");
    if (!top_m) return std::unexpected(top_m.error());
    auto bottom_p = finite_option(opts.bottom_p, "bottom_p");
    if (!bottom_p) return std::unexpected(bottom_p.error());
    auto top_p = finite_option(opts.top_p, "top_p");
    if (!top_p) return std::unexpected(top_p.error());
    const bool virt = opts.use_virtual.value_or(false);

    LapseInputs in;
    auto base = fetch(file, t, &WrfFile::temperature_c, &WrfFile::height_agl);
    if (!base) return std::unexpected(base.error());
    std::tie(in.tc, in.z) = std::move(*base);
    if (virt) {
        auto q = file.qvapor(t);
        if (!q) return std::unexpected(q.error());
        in.q = std::move(*q);
    }
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    std::vector<double> out(plane, 0.0);

    if (*bottom_p || *top_p) {
        auto p = file.pressure_hpa(t);
        if (!p) return std::unexpected(p.error());
        in.p = std::move(*p);
        const double p_bottom = bottom_p->value_or(kLapseBottomP), p_top = top_p->value_or(kLapseTopP);
        for (std::size_t c = 0; c < plane; ++c) {
            double t_bottom = 0.0, z_bottom = 0.0, t_top = 0.0, z_top = 0.0;
            // A bound below ground or above the model top has no temperature:
            // the lowest level would stand in for it and measure another layer.
            if (!at_pressure(in, virt, nz, plane, c, p_bottom, t_bottom, z_bottom) ||
                !at_pressure(in, virt, nz, plane, c, p_top, t_top, z_top)) {
                out[c] = kNaN;
                continue;
            }
            const double dz = std::fabs(z_top - z_bottom) / 1000.0;
            if (dz > kThinLayerKm) out[c] = -(t_top - t_bottom) / dz;
        }
        return out;
    }

    const double bottom = bottom_m->value_or(kLapseBottomM), top = top_m->value_or(kLapseTopM);
    if (!*bottom_m || **bottom_m < kTwoMetreBelow) {
        auto t2 = file.t2_for_lakes(t, opts.lake_interp);
        if (!t2) return std::unexpected(t2.error());
        in.t2 = std::move(*t2);
        for (double& v : in.t2) v -= kZeroCelsius;
        if (virt) {
            auto q2 = file.q2_for_lakes(t, opts.lake_interp);
            if (!q2) return std::unexpected(q2.error());
            in.q2 = std::move(*q2);
        }
    }
    const double depth = (top - bottom) / 1000.0;
    if (!(depth > kThinLayerKm)) return out;
    for (std::size_t c = 0; c < plane; ++c) {
        out[c] = -(at_height(in, virt, nz, plane, c, top) - at_height(in, virt, nz, plane, c, bottom)) / depth;
    }
    return out;
}

Result<std::vector<double>> compute_lapse_rate_700_500(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    ComputeOpts layer = opts;
    layer.bottom_p = kLapseBottomP;
    layer.top_p = kLapseTopP;
    return compute_lapse_rate(file, t, layer);
}

Result<std::vector<double>> compute_lapse_rate_0_3km(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    ComputeOpts layer = opts;
    layer.bottom_m = kLapseBottomM;
    layer.top_m = kLapseTopM;
    return compute_lapse_rate(file, t, layer);
}

// ---- heights of 0 degC ----

Result<std::vector<double>> compute_freezing_level(WrfFile& file, std::size_t t, const ComputeOpts&) {
    auto in = fetch(file, t, &WrfFile::temperature_c, &WrfFile::height_agl);
    if (!in) return std::unexpected(in.error());
    const double *tc = std::get<0>(*in)->data(), *z = std::get<1>(*in)->data();
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    std::vector<double> out(plane, 0.0);
    for (std::size_t c = 0; c < plane; ++c) {
        for (std::size_t k = 0; k + 1 < nz; ++k) {
            const std::size_t lo = k * plane + c, hi = lo + plane;
            if (tc[lo] >= 0.0 && tc[hi] < 0.0) {
                out[c] = z[lo] + (0.0 - tc[lo]) / (tc[hi] - tc[lo]) * (z[hi] - z[lo]);
                break;
            }
        }
    }
    return out;
}

Result<std::vector<double>> compute_wet_bulb_0(WrfFile& file, std::size_t t, const ComputeOpts&) {
    auto in = fetch(file, t, &WrfFile::pressure_hpa, &WrfFile::temperature_c, &WrfFile::qvapor,
                    &WrfFile::height_agl);
    if (!in) return std::unexpected(in.error());
    const auto& [pf, tf, qf, zf] = *in;
    const double *p = pf->data(), *tc = tf->data(), *q = qf->data(), *z = zf->data();
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    std::vector<double> out(plane, 0.0);
    struct Worker {
        std::vector<double> p, t, td, wet;
    };
    parallel::PerWorker<Worker> workers;
    // Each column's wet bulbs are independent of the others: the pool shares them.
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        Worker& w = workers.local();
        w.p.resize(nz);
        w.t.resize(nz);
        w.td.resize(nz);
        w.wet.resize(nz);
        for (std::size_t c = b; c < e; ++c) {
            for (std::size_t k = 0; k < nz; ++k) {
                const std::size_t i = k * plane + c;
                w.p[k] = p[i];
                w.t[k] = tc[i];
                w.td[k] = humidity::dewpoint(p[i], q[i]);
            }
            // Wet bulbs a batch of levels at a time, up to the first crossing:
            // most columns cross in their lower half.
            bool crossed = false;
            for (std::size_t k0 = 0; k0 < nz && !crossed; k0 += kWetBulbBatch) {
                const std::size_t len = std::min(kWetBulbBatch, nz - k0);
                met::wet_bulb_temperatures(w.p.data() + k0, w.t.data() + k0, w.td.data() + k0, w.wet.data() + k0,
                                           len);
                for (std::size_t k = k0 == 0 ? 1 : k0; k < k0 + len; ++k) {
                    const double below = w.wet[k - 1], above = w.wet[k];
                    if (below >= 0.0 && above < 0.0) {
                        const double z_lo = z[(k - 1) * plane + c], z_hi = z[k * plane + c];
                        out[c] = z_lo + (0.0 - below) / (above - below) * (z_hi - z_lo);
                        crossed = true;
                        break;
                    }
                }
            }
        }
    });
    return out;
}

// ---- point fields ----

Result<std::vector<double>> compute_theta_w(WrfFile& file, std::size_t t, const ComputeOpts&) {
    auto in = fetch(file, t, &WrfFile::pressure_hpa, &WrfFile::temperature_c, &WrfFile::qvapor);
    if (!in) return std::unexpected(in.error());
    const auto& [pf, tf, qf] = *in;
    const double *p = pf->data(), *tc = tf->data(), *q = qf->data();
    std::vector<double> out = fresh_doubles_for_overwrite(pf->size());
    parallel::for_blocks(out.size(), [&](std::size_t b, std::size_t e) {
        // Dewpoints of a batch, then its moist adiabats side by side.
        double td[kWetBulbBatch];
        for (std::size_t i0 = b; i0 < e; i0 += kWetBulbBatch) {
            const std::size_t n = std::min(kWetBulbBatch, e - i0);
            for (std::size_t l = 0; l < n; ++l) td[l] = humidity::dewpoint(p[i0 + l], q[i0 + l]);
            met::wet_bulb_potential_temperatures(p + i0, tc + i0, td, out.data() + i0, n);
        }
    });
    return out;
}

namespace {

// The 2-m inputs of Fosberg and HDW, uncorrected for lakes.
struct SurfaceWeather {
    double tc, e, es, rh, speed;  // degC, hPa, hPa, %, m/s
};

inline SurfaceWeather surface_weather(double t2, double q2, double psfc, double u10, double v10) {
    SurfaceWeather s;
    s.tc = t2 - kZeroCelsius;
    const double q = q2 > 0.0 ? q2 : 0.0;
    s.e = (psfc / 100.0) * q / (q + humidity::kEpsilon);
    s.es = humidity::saturation_vapor_pressure(s.tc);
    double rh = 100.0 * s.e / s.es;
    if (rh < 0.0) rh = 0.0;
    if (rh > 100.0) rh = 100.0;
    s.rh = rh;
    s.speed = std::sqrt(u10 * u10 + v10 * v10);
    return s;
}

template <class Index>
Result<std::vector<double>> surface_index(WrfFile& file, std::size_t t, Index index) {
    auto in = fetch(file, t, &WrfFile::t2, &WrfFile::q2, &WrfFile::psfc, &WrfFile::u10, &WrfFile::v10);
    if (!in) return std::unexpected(in.error());
    const auto& [t2, q2, ps, u, v] = *in;
    return elementwise(
        t2->size(),
        [&](double a, double b, double c, double d, double e) { return index(surface_weather(a, b, c, d, e)); },
        t2->data(), q2->data(), ps->data(), u->data(), v->data());
}

double fosberg_index(const SurfaceWeather& s) {
    const double rh = s.rh;
    const double tf = 9.0 * s.tc / 5.0 + 32.0;
    const double mph = s.speed / kMetresPerSecondPerMph;
    double m;
    if (rh <= 10.0) {
        m = 0.03229 + 0.281073 * rh - 0.000578 * rh * tf;
    } else if (rh <= 50.0) {
        m = 2.22749 + 0.160107 * rh - 0.01478 * tf;
    } else {
        m = 21.0606 + 0.005565 * rh * rh - 0.00035 * rh * tf - 0.483199 * rh;
    }
    double x = m / 30.0;
    if (x < 0.0) x = 0.0;
    const double eta = 1.0 - 2.0 * x + 1.5 * x * x - 0.5 * x * x * x;
    double fwi = eta * std::sqrt(1.0 + mph * mph) * 10.0 / 3.0;
    if (fwi < 0.0) fwi = 0.0;
    if (fwi > 100.0) fwi = 100.0;
    return fwi;
}

double hdw_index(const SurfaceWeather& s) {
    double vpd = s.es - s.e;
    if (!(vpd > 0.0)) vpd = 0.0;
    if (vpd == 0.0) {
        vpd = met::vapor_pressure_poly(s.tc) * (1.0 - s.rh / 100.0);
        if (!(vpd > 0.0)) vpd = 0.0;
    }
    return s.speed * vpd;
}

}  // namespace

Result<std::vector<double>> compute_fosberg(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return surface_index(file, t, fosberg_index);
}

Result<std::vector<double>> compute_hdw(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return surface_index(file, t, hdw_index);
}

// ---- Haines (low elevation) ----

Result<std::vector<double>> compute_haines(WrfFile& file, std::size_t t, const ComputeOpts&) {
    auto in = fetch(file, t, &WrfFile::pressure_hpa, &WrfFile::temperature_c, &WrfFile::qvapor);
    if (!in) return std::unexpected(in.error());
    const double *p = std::get<0>(*in)->data(), *tc = std::get<1>(*in)->data(), *q = std::get<2>(*in)->data();
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    std::vector<double> out(plane, 0.0);
    for (std::size_t c = 0; c < plane; ++c) {
        double t950 = 0.0, t850 = 0.0, td850 = 0.0;
        bool has950 = false, has850 = false;
        for (std::size_t k = 0; k + 1 < nz; ++k) {
            const std::size_t lo = k * plane + c, hi = lo + plane;
            const auto lerp = [&](const double* v, double x) {
                return v[lo] + (x - p[lo]) / (p[hi] - p[lo]) * (v[hi] - v[lo]);
            };
            if (p[lo] >= 950.0 && 950.0 > p[hi]) {
                t950 = lerp(tc, 950.0);
                has950 = true;
            }
            if (p[lo] >= 850.0 && 850.0 > p[hi]) {
                t850 = lerp(tc, 850.0);
                const double q850 = lerp(q, 850.0);
                td850 = humidity::dewpoint(850.0, q850 > 0.0 ? q850 : 0.0);
                has850 = true;
            }
        }
        // Where the ground lies above 950 (or 850) hPa the low-elevation
        // form has no value; 0 degC in its place gives a plausible-looking
        // wrong index on high terrain.
        if (!has950 || !has850) {
            out[c] = kNaN;
            continue;
        }
        const double lapse = t950 - t850, spread = t850 - td850;
        const double a = lapse <= 3.0 ? 1.0 : (lapse <= 7.0 ? 2.0 : 3.0);
        const double b = spread <= 5.0 ? 1.0 : (spread <= 9.0 ? 2.0 : 3.0);
        out[c] = a + b;
    }
    return out;
}

}  // namespace wrf::diag::extra
