#include "diag/composite.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "diag/cache.hpp"
#include "diag/cape.hpp"
#include "diag/ecape.hpp"
#include "diag/extra.hpp"
#include "diag/inputs.hpp"
#include "diag/srh.hpp"
#include "met/composite.hpp"

namespace wrf::diag::composite {

namespace {

using met::composite::positive_part;
using met::wind::WindVector;
using Span = std::span<const double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kMetresPerSecondPerKnot = 0.514444;
constexpr double kEhiScale = 160000.0;
// Layers of the ingredients (m AGL, hPa).
constexpr double kSrhDepth = 1000.0;
constexpr double kShearTop = 6000.0;
constexpr double kMlLimitedTop = 3000.0;
constexpr double kCriticalAngleHeight = 500.0;
constexpr double kBriLowTop = 500.0;
constexpr double kBriDeepTop = 6000.0;
constexpr double kT500 = 500.0;

bool non_pressure_weighted(const ComputeOpts& opts) {
    return opts.storm_motion_method == StormMotionMethod::NonPressureWeighted;
}

// ---- derived options ----

ComputeOpts ml_parcel_options(const ComputeOpts& opts) {
    ComputeOpts ml = opts;
    ml.parcel_type = "ml";
    ml.top_m.reset();
    ml.bottom_m.reset();
    ml.bottom_p.reset();
    ml.top_p.reset();
    return ml;
}

ComputeOpts ml_0_3km_options(const ComputeOpts& opts) {
    ComputeOpts ml = ml_parcel_options(opts);
    ml.top_m = kMlLimitedTop;
    return ml;
}

ComputeOpts layer_options(const ComputeOpts& opts, double bottom, double top) {
    ComputeOpts layer = opts;
    layer.bottom_m = bottom;
    layer.top_m = top;
    return layer;
}

// ---- cached ingredients ----
// Helicity, shear, effective SRH, EBWD and lapse rates serve several
// composites of one time; they are kept in the field cache like the CAPE
// stacks, under keys naming everything they depend on.

// The storm-motion part of a key; none for a per-column motion, which is
// computed every time.
std::optional<std::string> motion_key(const ComputeOpts& opts) {
    const char* method = non_pressure_weighted(opts) ? "npw" : "pw";
    if (!opts.storm_motion) return key_join(method, "bunkers");
    if (const auto* one = std::get_if<StormMotionUniform>(&*opts.storm_motion)) {
        return key_join(method, "uniform", key_bits(one->u), key_bits(one->v));
    }
    return std::nullopt;
}

template <class Compute>
Result<SharedField> plane_product(WrfFile& file, const std::optional<std::string>& key, Compute&& compute) {
    return cached_product(file, key, file.ny() * file.nx(), std::forward<Compute>(compute));
}

Result<SharedField> srh_ingredient(WrfFile& file, std::size_t t, const ComputeOpts& opts, double depth) {
    std::optional<std::string> key = motion_key(opts);
    if (key) key = key_join("composite_srh", key_bits(depth), *key, std::to_string(t));
    return plane_product(file, key, [&] {
        return srh::compute_srh_field(file, t, opts.storm_motion, non_pressure_weighted(opts), depth);
    });
}

Result<SharedField> shear_ingredient(WrfFile& file, std::size_t t) {
    const std::string key = key_join("composite_shear", key_bits(0.0), key_bits(kShearTop), std::to_string(t));
    return plane_product(file, key, [&] { return srh::compute_shear_field(file, t, 0.0, kShearTop); });
}

Result<SharedField> esrh_ingredient(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    std::optional<std::string> key = motion_key(opts);
    if (key) key = key_join("composite_esrh", *key, key_lake(opts.lake_interp), std::to_string(t));
    return plane_product(file, key, [&] { return srh::compute_effective_srh(file, t, opts); });
}

// A lapse-rate row's plane. Pressure bounds in the options take over from
// heights there, so such a request is not keyed by the heights alone.
enum class Lapse { P700to500, Heights };
Result<SharedField> lapse_ingredient(WrfFile& file, std::size_t t, const ComputeOpts& opts, Lapse which,
                                     double bottom = 0.0, double top = 0.0) {
    const std::string virt = opts.use_virtual.value_or(false) ? "virtual" : "plain";
    std::optional<std::string> key;
    if (which == Lapse::P700to500) {
        key = key_join("composite_lapse_700_500", virt, std::to_string(t));
    } else if (!opts.bottom_p && !opts.top_p) {
        key = key_join("composite_lapse", key_bits(bottom), key_bits(top), virt, key_lake(opts.lake_interp),
                       std::to_string(t));
    }
    return plane_product(file, key, [&] {
        return which == Lapse::P700to500 ? extra::compute_lapse_rate_700_500(file, t, opts)
                                         : extra::compute_lapse_rate(file, t, layer_options(opts, bottom, top));
    });
}

// ---- augmented wind columns ----

// Level 0 the 10-m wind at height 0 (with psfc/100), then the model levels.
// Grid-relative unless read with the rotation.
struct WindGrid {
    SharedField u, v, z, u10, v10, p, psfc, cosa, sina, lat;
    std::size_t nz = 0, plane = 0;
};

struct WindLists {
    std::vector<double> u, v, h, p;
    Span hs() const { return h; }
    Span us() const { return u; }
    Span vs() const { return v; }
};

Result<WindGrid> build_augmented_wind_profile(WrfFile& file, std::size_t t, bool with_pressure, bool rotated) {
    WindGrid g;
    auto in = fetch(file, t, &WrfFile::u_destag, &WrfFile::v_destag, &WrfFile::height_agl, &WrfFile::u10,
                    &WrfFile::v10);
    if (!in) return std::unexpected(in.error());
    std::tie(g.u, g.v, g.z, g.u10, g.v10) = std::move(*in);
    if (with_pressure) {
        auto p = fetch(file, t, &WrfFile::pressure_hpa, &WrfFile::psfc);
        if (!p) return std::unexpected(p.error());
        std::tie(g.p, g.psfc) = std::move(*p);
    }
    if (rotated) {
        auto r = fetch(file, t, &WrfFile::sinalpha, &WrfFile::cosalpha, &WrfFile::xlat);
        if (!r) return std::unexpected(r.error());
        std::tie(g.sina, g.cosa, g.lat) = std::move(*r);
    }
    g.nz = file.nz();
    g.plane = file.ny() * file.nx();
    return g;
}

// f(c, lists) for every column on the worker pool; a block of neighbours is
// read level by level, so each level is one contiguous run of the grid.
template <class F>
void each_wind_column(const WindGrid& g, F&& f) {
    constexpr std::size_t kBlock = met::composite::kColumnBlock;
    const std::size_t n = g.nz + 1, plane = g.plane;
    parallel::PerWorker<std::vector<WindLists>> scratch;
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        std::vector<WindLists>& block = scratch.local();
        block.resize(kBlock);
        for (std::size_t c0 = b; c0 < e; c0 += kBlock) {
            const std::size_t m = std::min(kBlock, e - c0);
            for (std::size_t i = 0; i < m; ++i) {
                WindLists& col = block[i];
                col.u.resize(n);
                col.v.resize(n);
                col.h.resize(n);
                col.p.resize(g.p ? n : 0);
                col.u[0] = (*g.u10)[c0 + i];
                col.v[0] = (*g.v10)[c0 + i];
                col.h[0] = 0.0;
                if (g.p) col.p[0] = (*g.psfc)[c0 + i] / 100.0;
            }
            for (std::size_t k = 0; k < g.nz; ++k) {
                const std::size_t at = k * plane + c0;
                for (std::size_t i = 0; i < m; ++i) {
                    block[i].u[k + 1] = (*g.u)[at + i];
                    block[i].v[k + 1] = (*g.v)[at + i];
                    block[i].h[k + 1] = (*g.z)[at + i];
                }
                if (g.p) {
                    for (std::size_t i = 0; i < m; ++i) block[i].p[k + 1] = (*g.p)[at + i];
                }
            }
            for (std::size_t i = 0; i < m; ++i) {
                const std::size_t c = c0 + i;
                WindLists& col = block[i];
                if (g.cosa) {
                    // Earth-relative, sinalpha negated south of the equator.
                    const double co = (*g.cosa)[c], s = (*g.lat)[c] < 0.0 ? -(*g.sina)[c] : (*g.sina)[c];
                    for (std::size_t k = 0; k < n; ++k) {
                        const double a = col.u[k], bb = col.v[k];
                        col.u[k] = a * co - bb * s;
                        col.v[k] = bb * co + a * s;
                    }
                }
                f(c, col);
            }
        }
    });
}

// One value per column from f(c, lists).
template <class F>
std::vector<double> per_wind_column(const WindGrid& g, F&& f) {
    std::vector<double> out = fresh_doubles(g.plane);
    each_wind_column(g, [&](std::size_t c, const WindLists& col) { out[c] = f(c, col); });
    return out;
}

double magnitude(double du, double dv) { return std::sqrt(du * du + dv * dv); }

// ---- EBWD ----

Result<SharedField> ebwd_ingredient(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const std::string key = key_join("composite_ebwd", key_lake(opts.lake_interp), std::to_string(t));
    return plane_product(file, key, [&]() -> Result<std::vector<double>> {
        auto layers = cape::effective_inflow_layer_grid(file, t, opts);
        if (!layers) return std::unexpected(layers.error());
        auto g = build_augmented_wind_profile(file, t, false, false);
        if (!g) return std::unexpected(g.error());
        return per_wind_column(*g, [&](std::size_t c, const WindLists& col) {
            const auto layer = layers->layer(c);
            if (!layer || !layer->el_height || !(*layer->el_height > layer->base_height)) return 0.0;
            const double hb = layer->base_height, hm = hb + 0.5 * (*layer->el_height - hb);
            const WindVector top = interp_wind_at_height(col.hs(), col.us(), col.vs(), hm);
            const WindVector bottom = interp_wind_at_height(col.hs(), col.us(), col.vs(), hb);
            return magnitude(top.u - bottom.u, top.v - bottom.v);
        });
    });
}

// ---- helpers of the rows ----

#define WRF_TRY(name, expr)                               \
    auto name = (expr);                                   \
    if (!name) return std::unexpected(name.error())

const double* data(const std::vector<double>& v) { return v.data(); }
const double* data(const SharedField& v) { return v->data(); }

template <class Op, class... In>
std::vector<double> combine(std::size_t n, Op op, const In&... in) {
    return elementwise(n, op, data(in)...);
}

std::size_t plane_of(WrfFile& file) { return file.ny() * file.nx(); }

Result<std::vector<double>> ehi_of(WrfFile& file, std::size_t t, const ComputeOpts& srh_opts,
                                   const std::vector<double>& cape) {
    WRF_TRY(depth, finite_option(srh_opts.depth_m, "depth_m"));
    WRF_TRY(srh, srh_ingredient(file, t, srh_opts, depth->value_or(kSrhDepth)));
    return met::composite::compute_ehi(cape, **srh);
}

// The entraining CAPE plane, parcel_type defaulting to `parcel`; its own
// option checks come first.
Result<std::vector<double>> ecape_with_parcel(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                              const char* parcel) {
    ComputeOpts with = opts;
    if (!with.parcel_type) with.parcel_type = parcel;
    return ecape::compute_ecape(file, t, with);
}

}  // namespace

// ---- per-column formulas ----

double stp_fixed_from_components(double cape, double lcl, double srh, double shear) {
    return positive_part(cape / 1500.0) * met::composite::stp_lcl_term(lcl) * positive_part(srh / 150.0) *
           met::composite::stp_shear_term(shear);
}

double stp_eff_from_components(double cape, double cin, double lcl, double esrh, double ebwd) {
    const double inhibition = std::clamp((cin + 200.0) / 150.0, 0.0, 1.0);
    return stp_fixed_from_components(cape, lcl, esrh, ebwd) * inhibition;
}

double scp_cin_term(double cin) {
    if (cin > -40.0) return 1.0;
    // A NaN CIN takes the -0.01.
    return -40.0 / (cin < -0.01 ? cin : -0.01);
}

double tornadic_gate(double value, double lcl, double mlcin, double sbcin) {
    return value >= 0.0 && lcl <= 1700.0 && mlcin >= -100.0 && sbcin >= -200.0 ? value : 0.0;
}

double tehi_from_components(double mlcape, double ml3cape, double srh1, double shear6) {
    const double k = mlcape > 1500.0 ? 1.0 : ml3cape > 300.0 ? 1.5 : ml3cape / 200.0;
    return k * (mlcape * srh1 / kEhiScale) * met::composite::tornadic_shear_term(shear6);
}

double tts_from_components(double mlcape, double ml3cape, double srh1, double shear6) {
    const double k = mlcape < 2000.0 ? 1.0 : mlcape > 3000.0 ? 1.5 : mlcape / 2000.0;
    return k * (std::min(ml3cape, 150.0) * srh1 / 6500.0) * met::composite::tornadic_shear_term(shear6);
}

double vtp_mod_from_components(double mlcape, double mlcin, double lcl, double ml3cape, double esrh, double ebwd,
                               double lapse_rate) {
    const double shear = ebwd <= 20.0 ? 0.0 : ebwd >= 45.0 ? 1.5 : ebwd / 30.0;
    // Divisor 750: the term is 4/3 just above 750 m.
    const double lcl_term = lcl >= 1750.0 ? 0.0 : lcl <= 750.0 ? 1.0 : (1750.0 - lcl) / 750.0;
    const double cin_term = mlcin <= -200.0 ? 0.0 : mlcin >= -50.0 ? 1.0 : (mlcin + 200.0) / 150.0;
    const double low_cape = ml3cape < 100.0 ? ml3cape / 50.0 : 2.0;
    const double lapse = lapse_rate <= 4.5 ? 0.0 : lapse_rate >= 8.5 ? 2.0 : (lapse_rate - 4.5) * 0.5;
    return mlcape / 1700.0 * (esrh / 250.0) * shear * lcl_term * cin_term * low_cape * lapse;
}

double ship_from_components(double mucape, double mixing_ratio, double lapse_rate, double t500, double shear,
                            double freezing_level) {
    const bool finite = std::isfinite(mucape) && std::isfinite(mixing_ratio) && std::isfinite(lapse_rate) &&
                        std::isfinite(t500) && std::isfinite(shear) && std::isfinite(freezing_level);
    if (!finite || freezing_level < 0.0 || !(lapse_rate > 0.0) || !(mucape > 0.0)) return 0.0;
    const double mr = std::clamp(mixing_ratio, 11.0, 13.6);
    const double t = std::min(t500, -5.5);
    const double s = std::clamp(shear, 7.0, 27.0);
    double ship = mucape * mr * lapse_rate * t * s / (-42854400.0);
    if (mucape < 1300.0) ship *= mucape / 1300.0;
    if (lapse_rate < 5.8) ship *= lapse_rate / 5.8;
    if (freezing_level < 2400.0) ship *= freezing_level / 2400.0;
    return std::isfinite(ship) ? std::max(ship, 0.0) : 0.0;
}

double dcp_from_components(double dcape, double mucape, double shear, double mean_speed) {
    const double shear_kt = shear / kMetresPerSecondPerKnot, speed_kt = mean_speed / kMetresPerSecondPerKnot;
    if (!std::isfinite(dcape) || !std::isfinite(mucape) || !std::isfinite(shear_kt) || !std::isfinite(speed_kt)) {
        return 0.0;
    }
    return std::max(dcape / 980.0, 0.0) * std::max(mucape / 2000.0, 0.0) * std::max(shear_kt / 20.0, 0.0) *
           std::max(speed_kt * 0.0625, 0.0);
}

double wndg_from_components(double mlcape, double mlcin, double lapse_rate, double mean_speed) {
    if (!std::isfinite(mlcape) || !std::isfinite(mlcin) || !std::isfinite(lapse_rate) || !std::isfinite(mean_speed)) {
        return 0.0;
    }
    const double g = lapse_rate >= 7.0 ? lapse_rate / 9.0 : 0.0;
    return mlcape / 2000.0 * g * (mean_speed / 15.0) * ((std::max(mlcin, -50.0) + 50.0) / 40.0);
}

double esp_from_components(double ml3cape, double mlcape, double lapse_rate) {
    if (!std::isfinite(ml3cape) || !std::isfinite(mlcape) || !std::isfinite(lapse_rate)) return 0.0;
    if (mlcape < 250.0 || lapse_rate < 7.0) return 0.0;
    return ml3cape / 50.0 * (lapse_rate - 7.0);
}

double mmp_from_components(double mucape, double max_shear, double lapse_rate, double mean_speed) {
    if (!std::isfinite(mucape) || !std::isfinite(max_shear) || !std::isfinite(lapse_rate) ||
        !std::isfinite(mean_speed) || mucape < 100.0) {
        return 0.0;
    }
    return 1.0 / (1.0 + std::exp(13.0 - 0.0459 * max_shear - 1.16 * lapse_rate - 0.000617 * mucape -
                                 0.17 * mean_speed));
}

double bri_from_components(double cape, WindVector deep, WindVector low) {
    const double s = magnitude(deep.u - low.u, deep.v - low.v);
    const double half = 0.5 * s * s;
    return half > 0.1 ? cape / half : 0.0;
}

double critical_angle_from(WindVector storm, WindVector w10, WindVector w500) {
    const double au = storm.u - w10.u, av = storm.v - w10.v;
    const double bu = w500.u - w10.u, bv = w500.v - w10.v;
    const double na = magnitude(au, av), nb = magnitude(bu, bv);
    if (na < 1e-10 || nb < 1e-10) return 0.0;
    const double angle = std::acos(std::clamp((au * bu + av * bv) / (na * nb), -1.0, 1.0)) * kDegreesPerRadian;
    return std::isfinite(angle) ? angle : 0.0;
}

// ---- column routines ----

double interp_scalar_at_height(Span h, Span values, double target) {
    const std::size_t n = std::min(h.size(), values.size());
    if (n == 0) return kNaN;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (h[k] <= target && target < h[k + 1]) {
            const double f = (target - h[k]) / (h[k + 1] - h[k]);
            return values[k] + f * (values[k + 1] - values[k]);
        }
    }
    return target <= h[0] ? values[0] : values[n - 1];
}

WindVector interp_wind_at_height(Span h, Span u, Span v, double target) {
    return {interp_scalar_at_height(h, u, target), interp_scalar_at_height(h, v, target)};
}

// Kept apart from the wind-profile module's mean: this one interpolates with this module's
// routines, which differ from that one's at and beyond the column's ends.
WindVector pressure_weighted_layer_mean(Span h, Span u, Span v, Span p, double top) {
    const WindVector bottom = interp_wind_at_height(h, u, v, 0.0);
    double pp = interp_scalar_at_height(h, p, 0.0), pu = bottom.u, pv = bottom.v;
    double su = 0.0, sv = 0.0, weight = 0.0;
    const auto trapezoid = [&](double pk, double uk, double vk) {
        const double w = std::fabs(pp - pk);
        su += w * (0.5 * (pu + uk));
        sv += w * (0.5 * (pv + vk));
        weight += w;
        pp = pk;
        pu = uk;
        pv = vk;
    };
    const std::size_t n = std::min({h.size(), u.size(), v.size(), p.size()});
    for (std::size_t k = 0; k < n; ++k) {
        if (h[k] > 0.0 && h[k] < top) trapezoid(p[k], u[k], v[k]);
    }
    const WindVector at_top = interp_wind_at_height(h, u, v, top);
    trapezoid(interp_scalar_at_height(h, p, top), at_top.u, at_top.v);
    if (weight > 0.0) return {su / weight, sv / weight};
    return bottom;
}

double max_bulk_shear_0_1_to_6_10(Span h, Span u, Span v) {
    const std::size_t n = std::min({h.size(), u.size(), v.size()});
    double best = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(h[i] >= 0.0 && h[i] <= 1000.0)) continue;
        for (std::size_t j = 0; j < n; ++j) {
            if (!(h[j] >= 6000.0 && h[j] <= 10000.0)) continue;
            const double s = magnitude(u[j] - u[i], v[j] - v[i]);
            if (std::isfinite(s) && !(s <= best)) best = s;
        }
    }
    return best;
}

// ---- grid functions ----

std::vector<double> vector_speed(const std::vector<double>& wind) {
    const std::size_t plane = wind.size() / 2;
    return elementwise(plane, [](double u, double v) { return magnitude(u, v); }, wind.data(), wind.data() + plane);
}

Result<TornadicComponents> compute_tornadic_low_level_components(WrfFile& file, std::size_t t,
                                                                 const ComputeOpts& opts) {
    const ComputeOpts ml = ml_parcel_options(opts);
    TornadicComponents out;
    WRF_TRY(mlcape, cape::compute_mlcape(file, t, ml));
    WRF_TRY(mlcin, cape::compute_mlcin(file, t, ml));
    WRF_TRY(lcl, cape::compute_lcl(file, t, ml));
    WRF_TRY(ml3cape, cape::compute_mlcape(file, t, ml_0_3km_options(opts)));
    WRF_TRY(sbcin, cape::compute_sbcin(file, t, opts));
    WRF_TRY(srh1, srh_ingredient(file, t, opts, kSrhDepth));
    WRF_TRY(shear6, shear_ingredient(file, t));
    out.mlcape = std::move(*mlcape);
    out.mlcin = std::move(*mlcin);
    out.lcl = std::move(*lcl);
    out.ml3cape = std::move(*ml3cape);
    out.sbcin = std::move(*sbcin);
    out.srh1 = **srh1;
    out.shear6 = **shear6;
    return out;
}

Result<std::vector<double>> compute_max_bulk_shear_0_1_to_6_10(WrfFile& file, std::size_t t) {
    WRF_TRY(g, build_augmented_wind_profile(file, t, false, false));
    return per_wind_column(*g, [](std::size_t, const WindLists& col) {
        return max_bulk_shear_0_1_to_6_10(col.hs(), col.us(), col.vs());
    });
}

namespace {

// TEHI or TTS from the tornadic components, then their shared gate.
using TornadicFormula = double (*)(double mlcape, double ml3cape, double srh1, double shear6);
Result<std::vector<double>> gated_tornadic(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                           TornadicFormula formula) {
    WRF_TRY(c, compute_tornadic_low_level_components(file, t, opts));
    const std::size_t n = plane_of(file);
    std::vector<double> out = fresh_doubles(n);
    parallel::for_blocks(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const double value = formula(c->mlcape[i], c->ml3cape[i], c->srh1[i], c->shear6[i]);
            out[i] = tornadic_gate(value, c->lcl[i], c->mlcin[i], c->sbcin[i]);
        }
    });
    return out;
}

}  // namespace

// ---- rows ----

Result<std::vector<double>> compute_stp_generic(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    // Exactly "effective": no trimming or case folding.
    if (opts.layer_type && *opts.layer_type == "effective") return compute_stp_effective(file, t, opts);
    return compute_stp(file, t, opts);
}

Result<std::vector<double>> compute_stp(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(sb, cape::compute_cape_fields(file, t, "sb", std::nullopt, opts.lake_interp));
    WRF_TRY(srh, srh_ingredient(file, t, opts, kSrhDepth));
    WRF_TRY(shear, shear_ingredient(file, t));
    return combine(plane_of(file), stp_fixed_from_components, sb->cape, sb->lcl, *srh, *shear);
}

Result<std::vector<double>> compute_stp_effective(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(ml, cape::compute_cape_fields(file, t, "ml", std::nullopt, opts.lake_interp));
    WRF_TRY(esrh, esrh_ingredient(file, t, opts));
    WRF_TRY(ebwd, ebwd_ingredient(file, t, opts));
    WRF_TRY(layers, cape::effective_inflow_layer_grid(file, t, opts));
    std::vector<double> out =
        combine(plane_of(file), stp_eff_from_components, ml->cape, ml->cin, ml->lcl, *esrh, *ebwd);
    parallel::for_blocks(out.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            // Only a layer based at the surface.
            const auto layer = layers->layer(c);
            if (!layer || layer->base_index != 0) out[c] = 0.0;
        }
    });
    return out;
}

Result<std::vector<double>> compute_scp(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(mu, cape::compute_cape_fields(file, t, "mu", std::nullopt, opts.lake_interp));
    WRF_TRY(esrh, esrh_ingredient(file, t, opts));
    WRF_TRY(ebwd, ebwd_ingredient(file, t, opts));
    std::vector<double> out = met::composite::compute_scp(mu->cape, **esrh, **ebwd);
    update_elementwise(out, [](double scp, double cin) { return scp * scp_cin_term(cin); }, mu->cin.data());
    return out;
}

Result<std::vector<double>> compute_ehi(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(sb, cape::compute_cape_fields(file, t, "sb", std::nullopt, opts.lake_interp));
    return ehi_of(file, t, opts, sb->cape);
}

Result<std::vector<double>> compute_ecape_ehi(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(ecape, ecape_with_parcel(file, t, opts, "sb"));
    return ehi_of(file, t, opts, *ecape);
}

Result<std::vector<double>> compute_ecape_scp(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(ecape, ecape_with_parcel(file, t, opts, "mu"));
    WRF_TRY(esrh, esrh_ingredient(file, t, opts));
    WRF_TRY(ebwd, ebwd_ingredient(file, t, opts));
    return met::composite::compute_scp(*ecape, **esrh, **ebwd);
}

Result<std::vector<double>> compute_tehi(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return gated_tornadic(file, t, opts, tehi_from_components);
}

Result<std::vector<double>> compute_tts(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return gated_tornadic(file, t, opts, tts_from_components);
}

Result<std::vector<double>> compute_vtp_mod(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const ComputeOpts ml = ml_parcel_options(opts);
    WRF_TRY(mlcape, cape::compute_mlcape(file, t, ml));
    WRF_TRY(mlcin, cape::compute_mlcin(file, t, ml));
    WRF_TRY(lcl, cape::compute_lcl(file, t, ml));
    WRF_TRY(ml3cape, cape::compute_mlcape(file, t, ml_0_3km_options(opts)));
    WRF_TRY(esrh, esrh_ingredient(file, t, opts));
    WRF_TRY(ebwd, ebwd_ingredient(file, t, opts));
    WRF_TRY(lapse, lapse_ingredient(file, t, opts, Lapse::P700to500));
    return combine(plane_of(file), vtp_mod_from_components, *mlcape, *mlcin, *lcl, *ml3cape, *esrh, *ebwd, *lapse);
}

Result<std::vector<double>> compute_critical_angle(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const std::size_t plane = plane_of(file);
    if (auto ok = srh::check_motion(opts.storm_motion, plane); !ok) return std::unexpected(ok.error());
    WRF_TRY(g, build_augmented_wind_profile(file, t, false, true));
    std::optional<srh::BunkersColumns> bunkers;
    if (!opts.storm_motion) {
        WRF_TRY(stack, srh::compute_bunkers_columns(file, t, non_pressure_weighted(opts)));
        bunkers = std::move(*stack);
    }
    return per_wind_column(*g, [&](std::size_t c, const WindLists& col) {
        const WindVector storm = opts.storm_motion ? srh::motion_at(*opts.storm_motion, c)
                                                   : srh::hemisphere_mover(*bunkers, (*g->lat)[c], c);
        const WindVector w500 = interp_wind_at_height(col.hs(), col.us(), col.vs(), kCriticalAngleHeight);
        return critical_angle_from(storm, {col.u[0], col.v[0]}, w500);
    });
}

Result<std::vector<double>> compute_ship(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(mu, cape::compute_cape_fields(file, t, "mu", std::nullopt, opts.lake_interp));
    WRF_TRY(mr, cape::mu_parcel_mixing_ratio_field(file, t, opts));
    WRF_TRY(shear, shear_ingredient(file, t));
    WRF_TRY(lapse, lapse_ingredient(file, t, opts, Lapse::P700to500));
    WRF_TRY(fzl, extra::compute_freezing_level(file, t, opts));
    WRF_TRY(tp, fetch(file, t, &WrfFile::temperature_c, &WrfFile::pressure_hpa));
    const auto& [tc, p] = *tp;
    const std::vector<double> t500 =
        met::composite::interp_to_pressure_level(*tc, *p, file.nz(), file.ny(), file.nx(), kT500);
    return combine(plane_of(file), ship_from_components, mu->cape, *mr, *lapse, t500, *shear, *fzl);
}

Result<std::vector<double>> compute_bri(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(sb, cape::compute_cape_fields(file, t, "sb", std::nullopt, opts.lake_interp));
    WRF_TRY(g, build_augmented_wind_profile(file, t, true, false));
    return per_wind_column(*g, [&](std::size_t c, const WindLists& col) {
        const Span h = col.hs(), u = col.us(), v = col.vs(), p = col.p;
        return bri_from_components(sb->cape[c], pressure_weighted_layer_mean(h, u, v, p, kBriDeepTop),
                                   pressure_weighted_layer_mean(h, u, v, p, kBriLowTop));
    });
}

Result<std::vector<double>> compute_dcp(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(dcape, extra::dcape_field(file, t, opts));
    WRF_TRY(mucape, cape::compute_mucape(file, t, opts));
    WRF_TRY(shear, shear_ingredient(file, t));
    WRF_TRY(mean, srh::compute_mean_wind_0_6km(file, t, opts));
    return combine(plane_of(file), dcp_from_components, *dcape, *mucape, *shear, vector_speed(*mean));
}

Result<std::vector<double>> compute_wndg(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(mlcape, cape::compute_mlcape(file, t, opts));
    WRF_TRY(mlcin, cape::compute_mlcin(file, t, opts));
    WRF_TRY(lapse, lapse_ingredient(file, t, opts, Lapse::Heights, 0.0, 3000.0));
    WRF_TRY(mean, srh::compute_mean_wind(file, t, layer_options(opts, 1000.0, 3500.0)));
    return combine(plane_of(file), wndg_from_components, *mlcape, *mlcin, *lapse, vector_speed(*mean));
}

Result<std::vector<double>> compute_esp(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(ml3cape, cape::compute_ml3cape(file, t, opts));
    WRF_TRY(mlcape, cape::compute_mlcape(file, t, opts));
    WRF_TRY(lapse, lapse_ingredient(file, t, opts, Lapse::Heights, 0.0, 3000.0));
    return combine(plane_of(file), esp_from_components, *ml3cape, *mlcape, *lapse);
}

Result<std::vector<double>> compute_mmp(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(mucape, cape::compute_mucape(file, t, opts));
    WRF_TRY(shear, compute_max_bulk_shear_0_1_to_6_10(file, t));
    WRF_TRY(lapse, lapse_ingredient(file, t, opts, Lapse::Heights, 3000.0, 8000.0));
    WRF_TRY(mean, srh::compute_mean_wind(file, t, layer_options(opts, 3000.0, 12000.0)));
    return combine(plane_of(file), mmp_from_components, *mucape, *shear, *lapse, vector_speed(*mean));
}

Result<std::vector<double>> compute_effective_bulk_wind_difference(WrfFile& file, std::size_t t,
                                                                   const ComputeOpts& opts) {
    return copy_field(ebwd_ingredient(file, t, opts));
}

}  // namespace wrf::diag::composite

#undef WRF_TRY
