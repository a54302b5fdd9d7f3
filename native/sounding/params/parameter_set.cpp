#include "params/parameter_set.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "params/composites.hpp"
#include "params/indices.hpp"
#include "winds.hpp"

namespace sounding::params {

namespace {

constexpr double NaN = kMissing;
constexpr double kKnotsToMs = 0.514444;
constexpr double kKappa = 0.28571426;

using composites::valid;

OptionalValue from_index(const std::optional<double>& x) {
    if (!x) return {};
    return {true, *x};
}

OptionalValue when_valid(bool ok, double x) {
    if (!ok) return {};
    return {true, x};
}

WindVector to_vector(const winds::WindResult<winds::Vec2>& w) {
    if (!w) return {};
    return {w->first, w->second};
}

double magnitude(const WindVector& w) { return std::sqrt(w.u * w.u + w.v * w.v); }

// Shear term of the effective composites (m/s): 0 below 12.5, 1.5 above 30.
double bwd_term(double s) { return s < 12.5 ? 0.0 : s > 30.0 ? 1.5 : s / 20.0; }
// LCL term (m): 1 below 1000, 0 above 2000.
double lcl_term(double lcl) { return lcl < 1000.0 ? 1.0 : lcl > 2000.0 ? 0.0 : (2000.0 - lcl) / 1000.0; }

}  // namespace

ComputedParams compute_all_params(const Profile& profile) {
    ComputedParams out;
    const Profile& prof = profile;
    const double psfc = prof.pres[prof.sfc_idx];
    const double hsfc = prof.hght[prof.sfc_idx];

    const CapeProfile cp(prof);
    out.sfc_parcel = parcelx(cp, define_parcel(cp, ParcelDef{ParcelKind::Surface, 0.0, NaN, NaN}));
    out.ml_parcel = parcelx(cp, define_parcel(cp, ParcelDef{ParcelKind::MixedLayer, 100.0, NaN, NaN}));
    out.mu_parcel = parcelx(cp, define_parcel(cp, ParcelDef{ParcelKind::MostUnstable, 300.0, NaN, NaN}));
    const ParcelResult& sb = out.sfc_parcel;
    const ParcelResult& ml = out.ml_parcel;
    const ParcelResult& mu = out.mu_parcel;

    out.dcape = dcape(cp);
    std::tie(out.eff_pbot, out.eff_ptop) = effective_inflow_layer(cp, &out.mu_parcel, 100.0, -250.0);

    if (const auto b = winds::non_parcel_bunkers_motion(prof)) {
        out.bunkers_right = {(*b)[0], (*b)[1]};
        out.bunkers_left = {(*b)[2], (*b)[3]};
    }
    if (const auto c = winds::corfidi_mcs_motion(prof)) {
        out.corfidi_up = {(*c)[0], (*c)[1]};
        out.corfidi_down = {(*c)[2], (*c)[3]};
    }
    const double stu = out.bunkers_right.u, stv = out.bunkers_right.v;

    if (const auto h = winds::helicity(prof, false, 0.0, 1000.0, stu, stv, -1.0))
        std::tie(out.srh_0_1km, out.srh_0_1km_pos, out.srh_0_1km_neg) = std::tuple((*h)[0], (*h)[1], (*h)[2]);
    if (const auto h = winds::helicity(prof, false, 0.0, 3000.0, stu, stv, -1.0))
        std::tie(out.srh_0_3km, out.srh_0_3km_pos, out.srh_0_3km_neg) = std::tuple((*h)[0], (*h)[1], (*h)[2]);

    const double p1km = prof.pres_at_height(hsfc + 1000.0);
    const double p3km = prof.pres_at_height(hsfc + 3000.0);
    const double p6km = prof.pres_at_height(hsfc + 6000.0);
    const double p8km = prof.pres_at_height(hsfc + 8000.0);
    out.shear_0_1km = to_vector(winds::wind_shear(prof, psfc, p1km));
    out.shear_0_3km = to_vector(winds::wind_shear(prof, psfc, p3km));
    out.shear_0_6km = to_vector(winds::wind_shear(prof, psfc, p6km));
    out.shear_0_8km = to_vector(winds::wind_shear(prof, psfc, p8km));

    const double eff_bot_agl = prof.interp_hght(out.eff_pbot) - hsfc;
    const double eff_top_agl = prof.interp_hght(out.eff_ptop) - hsfc;
    if (std::isfinite(eff_bot_agl) && std::isfinite(eff_top_agl) && eff_top_agl > eff_bot_agl) {
        if (const auto h = winds::helicity(prof, false, eff_bot_agl, eff_top_agl, stu, stv, -1.0))
            out.eff_srh = {true, (*h)[0]};
    }
    // Effective bulk wind difference over the standard layer, from the inflow base to half
    // the way up to the most-unstable equilibrium level: the layer the composite thresholds
    // were calibrated for, and the one the grid rows use. The inflow layer's own top can sit
    // a few hundred metres up, which zeroes SCP and STP in strongly sheared storms.
    if (std::isfinite(eff_bot_agl) && std::isfinite(mu.el_hght) && mu.el_hght > eff_bot_agl) {
        const double mid_agl = eff_bot_agl + 0.5 * (mu.el_hght - eff_bot_agl);
        const auto s = winds::wind_shear(prof, out.eff_pbot, prof.pres_at_height(hsfc + mid_agl));
        if (s) out.eff_bwd = {true, magnitude({s->first, s->second}) * kKnotsToMs};
    }

    out.mean_wind_0_6km = to_vector(winds::mean_wind(prof, psfc, p6km, -1.0, 0.0, 0.0));

    out.k_index = from_index(indices::k_index(prof));
    const double t850 = prof.interp_tmpc(850.0), t500 = prof.interp_tmpc(500.0);
    const double td850 = prof.interp_by_pressure(prof.dwpc, 850.0);
    const double vt = t850 - t500, ct = td850 - t500;
    out.vertical_totals = when_valid(std::isfinite(vt), vt);
    out.cross_totals = when_valid(std::isfinite(ct), ct);
    out.total_totals = when_valid(std::isfinite(vt + ct), vt + ct);
    out.precip_water = from_index(indices::precip_water(prof));
    out.conv_temp = from_index(indices::conv_t(prof));
    const double t_above = prof.interp_tmpc(psfc - 100.0);
    if (std::isfinite(t_above))
        out.max_temp = {true, (t_above + 273.15 + 2.0) * std::pow(psfc / (psfc - 100.0), kKappa) - 273.15};

    out.lr_0_3km = from_index(indices::lapse_rate(prof, false, 0.0, 3000.0));
    out.lr_3_6km = from_index(indices::lapse_rate(prof, false, 3000.0, 6000.0));
    out.lr_700_500 = from_index(indices::lapse_rate(prof, true, 700.0, 500.0));
    out.lr_850_500 = from_index(indices::lapse_rate(prof, true, 850.0, 500.0));

    if (const auto p = indices::temp_lvl(prof, false, 0.0)) out.frz_lvl = {true, prof.interp_hght(*p) - hsfc};
    if (const auto p = indices::temp_lvl(prof, true, 0.0)) {
        const double h = prof.interp_hght(*p) - hsfc;
        if (std::isfinite(h)) out.wbz_lvl = {true, h};
    }

    const double shear06 = magnitude(out.shear_0_6km) * kKnotsToMs;
    const double srh01 = out.srh_0_1km;
    if (valid(shear06) && valid(sb.cape) && valid(sb.lcl_hght) && valid(srh01)) {
        const double shear_term = shear06 < 12.5 ? 0.0 : std::min(shear06, 30.0) / 20.0;
        out.stp_fixed = {true, sb.cape / 1500.0 * lcl_term(sb.lcl_hght) * (srh01 / 150.0) * shear_term};
    }
    const bool esrh_ok = out.eff_srh.valid && valid(out.eff_srh.value);
    const bool ebwd_ok = out.eff_bwd.valid && valid(out.eff_bwd.value);
    const double esrh = out.eff_srh.value, ebwd = out.eff_bwd.value;
    if (esrh_ok && ebwd_ok && valid(ml.cape) && valid(ml.lcl_hght) && valid(ml.cin)) {
        const double cin_term = ml.cin > -50.0 ? 1.0 : ml.cin < -200.0 ? 0.0 : (ml.cin + 200.0) / 150.0;
        out.stp_cin = {true, std::max(0.0, ml.cape / 1500.0 * (esrh / 150.0) * bwd_term(ebwd) *
                                                lcl_term(ml.lcl_hght) * cin_term)};
    }
    if (esrh_ok && ebwd_ok && valid(mu.cape))
        out.scp = {true, mu.cape / 1000.0 * (esrh / 50.0) * (ebwd < 10.0 ? 0.0 : std::min(ebwd, 20.0) / 20.0)};
    if (valid(shear06) && out.lr_700_500.valid && valid(out.lr_700_500.value)) {
        out.ship = from_index(composites::ship(mu.cape, mixing_ratio(mu.pres, mu.dwpc), out.lr_700_500.value, t500,
                                               shear06, out.frz_lvl.valid ? out.frz_lvl.value : NaN));
    }
    if (valid(sb.cape) && valid(srh01)) out.ehi_1km = {true, sb.cape * srh01 / 160000.0};
    if (valid(sb.cape) && valid(out.srh_0_3km)) out.ehi_3km = {true, sb.cape * out.srh_0_3km / 160000.0};

    if (valid(srh01) && valid(ml.cape) && valid(ml.cape_3km) && valid(shear06) && valid(ml.lcl_hght) &&
        valid(ml.cin) && valid(sb.cin)) {
        // Both stand only with a low cloud base and little inhibition.
        const auto gated = [&](double x) {
            return x >= 0.0 && ml.lcl_hght <= 1700.0 && sb.cin >= -200.0 && ml.cin >= -100.0 ? x : 0.0;
        };
        double c3 = ml.cape_3km > 300.0 ? 1.5 : ml.cape_3km / 200.0;
        if (ml.cape > 1500.0) c3 = std::max(c3, 1.0);
        out.tehi = {true, gated(srh01 * ml.cape / 160000.0 * c3 * bwd_term(shear06))};
        const double cm = ml.cape < 2000.0 ? 1.0 : ml.cape > 3000.0 ? 1.5 : ml.cape / 2000.0;
        out.tts = {true, gated(srh01 * std::min(ml.cape_3km, 150.0) / 6500.0 * cm * bwd_term(shear06))};
    }
    if (esrh_ok && ebwd_ok && out.lr_700_500.valid && valid(out.lr_700_500.value)) {
        out.vtp_mod = from_index(composites::vtp_mod(ml.cape, esrh, ebwd, ml.lcl_hght, ml.cin, ml.cape_3km,
                                                     out.lr_700_500.value));
    }

    out.tei = from_index(indices::thetae_diff(prof));
    if (const auto a = winds::critical_angle(prof, stu, stv)) out.critical_angle = *a;
    out.mean_mixr = from_index(indices::mean_mixratio(prof));
    out.low_rh = from_index(indices::mean_relh(prof));

    double rh_sum = 0.0, p_sum = 0.0;
    for (int i = 0; i <= 200; ++i) {
        const double p = std::max(700.0 - i, 500.0);
        const double t = prof.interp_tmpc(p), td = prof.interp_by_pressure(prof.dwpc, p);
        if (std::isnan(t) || std::isnan(td)) continue;
        const double es = vapor_pressure(t);
        const double rh = std::abs(es) < 1e-10 ? NaN : std::min(100.0, 100.0 * vapor_pressure(td) / es);
        rh_sum += p * rh;
        p_sum += p;
    }
    if (p_sum != 0.0) out.mid_rh = {true, rh_sum / p_sum};

    const auto w1 = prof.interp_wind(p1km);
    std::tie(out.wind_1km_dir, out.wind_1km_spd) = comp2vec(w1.first, w1.second);
    const auto w6 = prof.interp_wind(p6km);
    std::tie(out.wind_6km_dir, out.wind_6km_spd) = comp2vec(w6.first, w6.second);
    return out;
}

}  // namespace sounding::params
