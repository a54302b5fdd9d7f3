#include "compositor.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "hodograph.hpp"
#include "panels.hpp"
#include "params/indices.hpp"
#include "render/png.hpp"
#include "skewt.hpp"
#include "winds.hpp"

namespace sounding::render {

namespace {

constexpr double KNOT = 0.514444;  // m/s

bool finite(double v) { return std::isfinite(v); }
double value_of(const params::OptionalValue& v) { return v.valid ? v.value : NO_VALUE; }
double value_of(const params::indices::Index& v) { return v ? *v : NO_VALUE; }
double magnitude(const winds::WindResult<winds::Vec2>& w) { return w ? std::hypot(w->first, w->second) : NO_VALUE; }

StormMotionRow motion_row(const char* name, const params::WindVector& w) {
    if (!finite(w.u) || !finite(w.v)) return {name, NO_VALUE, NO_VALUE};
    const auto [dir, speed] = direction_from(w.u, w.v, 1e-10);
    return {name, dir, speed};
}

ParcelRow parcel_row(const char* name, const params::ParcelResult& p, const params::EcapeBlock& e) {
    const auto pick = [&](std::size_t field, double fallback) { return finite(e[field - 1]) ? e[field - 1] : fallback; };
    return {name,        e[0],        e[1],      pick(3, p.cape), pick(5, p.cape_3km), pick(6, p.cape_6km),
            pick(4, p.cin), p.lcl_hght, p.li_500, pick(7, p.lfc_hght), pick(8, p.el_hght)};
}

// Temperature at a height above mean sea level, linear in height within the
// first pair of levels that brackets it.
double temperature_at_height(const Profile& profile, double h) {
    for (std::size_t i = 0; i + 1 < profile.size(); ++i) {
        const double z0 = profile.hght[i], z1 = profile.hght[i + 1], t0 = profile.tmpc[i], t1 = profile.tmpc[i + 1];
        if (!finite(z0) || !finite(z1) || !finite(t0) || !finite(t1)) continue;
        if (!(std::min(z0, z1) <= h && h <= std::max(z0, z1))) continue;
        if (std::abs(z1 - z0) < 1e-6) return t0;
        return t0 + (h - z0) / (z1 - z0) * (t1 - t0);
    }
    return NO_VALUE;
}

}  // namespace

double lapse_rate_agl(const Profile& profile, double z0, double z1) {
    const double hsfc = profile.hght[profile.sfc_idx];
    const double t0 = temperature_at_height(profile, hsfc + z0), t1 = temperature_at_height(profile, hsfc + z1);
    if (!(std::abs(z1 - z0) > 1.0) || !finite(t0) || !finite(t1)) return NO_VALUE;
    return -(t1 - t0) / (z1 - z0) * 1000.0;
}

ShearRow shear_row(const Profile& profile, const params::ComputedParams& params, const std::string& label,
                   double pbot, double ptop, double zbot, double ztop) {
    ShearRow row{label};
    const double ru = params.bunkers_right.u, rv = params.bunkers_right.v;
    const auto srh = winds::helicity(profile, false, zbot, ztop, ru, rv, -1);
    row.srh = srh ? (*srh)[0] : NO_VALUE;
    const double cape = params.sfc_parcel.cape;
    if (finite(cape) && finite(row.srh)) row.ehi = cape * row.srh / 160000.0;
    row.shear = magnitude(winds::wind_shear(profile, pbot, ptop));
    row.mean_wind = magnitude(winds::mean_wind(profile, pbot, ptop, -1, 0, 0));
    if (const auto sr = winds::mean_wind(profile, pbot, ptop, -1, ru, rv)) {
        std::tie(row.sr_dir, row.sr_speed) = direction_from(sr->first, sr->second, 1e-10);
    }
    return row;
}

ParamTableData param_table_data(const Profile& profile, const params::ComputedParams& params) {
    namespace ix = params::indices;
    ParamTableData d;
    const std::size_t s = profile.sfc_idx;
    const double hsfc = profile.hght[s], psfc = profile.pres[s], tsfc = profile.tmpc[s], tdsfc = profile.dwpc[s];
    const auto p_at = [&](double z) { return profile.pres_at_height(hsfc + z); };
    const auto& sfc = params.sfc_parcel;
    const auto& ml = params.ml_parcel;
    const auto& mu = params.mu_parcel;

    d.parcels = {parcel_row("SFC", sfc, params.ecape_sfc), parcel_row("ML", ml, params.ecape_ml),
                 parcel_row("MU", mu, params.ecape_mu)};

    const auto agl = [&](double p) { return profile.interp_hght(p) - hsfc; };
    d.shear = {shear_row(profile, params, "SFC-500m", psfc, p_at(500), 0, 500),
               shear_row(profile, params, "SFC-1km", psfc, p_at(1000), 0, 1000),
               shear_row(profile, params, "Eff Inflow", params.eff_pbot, params.eff_ptop, agl(params.eff_pbot),
                         agl(params.eff_ptop)),
               shear_row(profile, params, "SFC-3km", psfc, p_at(3000), 0, 3000),
               shear_row(profile, params, "1km-3km", p_at(1000), p_at(3000), 1000, 3000),
               shear_row(profile, params, "3km-6km", p_at(3000), p_at(6000), 3000, 6000),
               shear_row(profile, params, "SFC-6km", psfc, p_at(6000), 0, 6000),
               shear_row(profile, params, "SFC-2km", psfc, p_at(2000), 0, 2000)};

    double sfc_lcl = NO_VALUE;
    if (finite(sfc.lcl_hght) && sfc.lcl_hght > 1) {
        sfc_lcl = lapse_rate_agl(profile, 0, sfc.lcl_hght);
        if (!finite(sfc_lcl)) sfc_lcl = (tsfc - profile.interp_tmpc(sfc.lcl_pres)) / sfc.lcl_hght * 1000.0;
    }
    const double lr03 = params.lr_0_3km.valid ? params.lr_0_3km.value : lapse_rate_agl(profile, 0, 3000);
    const double lr36 = params.lr_3_6km.valid ? params.lr_3_6km.value : lapse_rate_agl(profile, 3000, 6000);
    d.lapse_rates = {{{"SFC-LCL", sfc_lcl},
                      {"950-850", value_of(ix::lapse_rate(profile, true, 950, 850))},
                      {"SFC-3km", lr03},
                      {"3-6km", lr36},
                      {"700-500", value_of(params.lr_700_500)},
                      {"850-500", value_of(params.lr_850_500)}}};

    d.storm_motions = {motion_row("Bunkers R", params.bunkers_right), motion_row("Bunkers L", params.bunkers_left),
                       motion_row("Corfidi DN", params.corfidi_down), motion_row("Corfidi UP", params.corfidi_up)};
    d.wind_1km_dir = params.wind_1km_dir, d.wind_1km_spd = params.wind_1km_spd;
    d.wind_6km_dir = params.wind_6km_dir, d.wind_6km_spd = params.wind_6km_spd;

    d.precip_water = value_of(params.precip_water);
    d.mean_mixr = value_of(params.mean_mixr);
    d.sfc_rh = profile.rhum[s];
    d.low_rh = value_of(params.low_rh);
    d.mid_rh = value_of(params.mid_rh);
    {
        const auto [p1, p2] = ix::dgz(profile);
        if (p1 > p2) {
            const auto es = [](double x) { return 6.112 * std::exp(17.67 * x / (243.5 + x)); };
            double weighted = 0, weights = 0;
            const auto steps = static_cast<long>(std::ceil(p1 - p2));
            for (long k = 0; k <= steps; ++k) {
                const double p = std::max(p1 - double(k), p2);
                const double t = profile.interp_tmpc(p), td = profile.interp_by_pressure(profile.dwpc, p);
                if (!finite(t) || !finite(td) || std::abs(es(t)) < 1e-10) continue;
                weighted += p * std::min(100.0, 100.0 * es(td) / es(t));
                weights += p;
            }
            if (weights > 0) d.dgz_rh = weighted / weights;
        }
    }
    d.frz_lvl = value_of(params.frz_lvl);
    d.wbz_lvl = value_of(params.wbz_lvl);
    d.mu_mpl = mu.mpl_hght;
    d.tei = value_of(params.tei);
    {
        const double spread = tsfc - tdsfc;
        d.lcl_temp = tsfc - spread * (1.2185 + 0.001278 * tsfc + spread * (-0.00219 + 1.173e-5 * spread - 5.2e-6 * tsfc));
    }
    d.cape_0_3km = sfc.cape_3km;
    d.k_index = value_of(params.k_index);
    d.total_totals = value_of(params.total_totals);
    d.tehi = value_of(params.tehi);
    d.tts = value_of(params.tts);
    d.conv_temp = value_of(params.conv_temp);
    d.max_temp = value_of(params.max_temp);
    d.dcape = params.dcape.dcape;
    // The downdraft's temperature on arrival: its trace starts at the surface.
    d.dwn_t = params.dcape.trace_temp.empty() ? NO_VALUE : params.dcape.trace_temp.front();

    // MMP: the largest low-to-upper-level wind difference, the 3-8 km lapse rate, the 3-12 km mean wind.
    {
        double largest = NO_VALUE;
        for (std::size_t i = 0; i < profile.size(); ++i) {
            const double zi = profile.hght[i] - hsfc;
            if (!(zi >= 0 && zi <= 1000) || !finite(profile.u[i]) || !finite(profile.v[i])) continue;
            for (std::size_t j = 0; j < profile.size(); ++j) {
                const double zj = profile.hght[j] - hsfc;
                if (!(zj >= 6000 && zj <= 10000) || !finite(profile.u[j]) || !finite(profile.v[j])) continue;
                const double diff = std::hypot(profile.u[j] - profile.u[i], profile.v[j] - profile.v[i]) * KNOT;
                if (!(diff <= largest)) largest = diff;
            }
        }
        const double lapse = value_of(ix::lapse_rate(profile, false, 3000, 8000));
        const double mean = magnitude(winds::mean_wind(profile, p_at(3000), p_at(12000), -1, 0, 0)) * KNOT;
        if (finite(largest) && finite(lapse) && finite(mean) && finite(mu.cape))
            d.mmp = mu.cape < 100 ? 0.0
                                  : 1.0 / (1.0 + std::exp(13.0 - 0.0459 * largest - 1.16 * lapse - 6.17e-4 * mu.cape -
                                                          0.17 * mean));
    }
    if (finite(ml.cape) && finite(lr03) && finite(ml.cape_3km))
        d.esp = ml.cape < 250 || lr03 < 7 ? 0.0 : ml.cape_3km / 50.0 * (lr03 - 7.0);
    {
        const double m13 = magnitude(winds::mean_wind(profile, p_at(1000), p_at(3500), -1, 0, 0)) * KNOT;
        if (finite(ml.cape) && finite(lr03) && finite(m13) && finite(ml.cin))
            d.wndg = (ml.cape / 2000.0) * (lr03 < 7 ? 0.0 : lr03 / 9.0) * (m13 / 15.0) *
                     ((std::max(ml.cin, -50.0) + 50.0) / 40.0);
    }
    {
        const double shear = std::hypot(params.shear_0_6km.u, params.shear_0_6km.v);
        const double mean = std::hypot(params.mean_wind_0_6km.u, params.mean_wind_0_6km.v);
        const double dcp = (params.dcape.dcape / 980.0) * (mu.cape / 2000.0) * (shear / 20.0) * (mean / 16.0);
        if (finite(dcp)) d.dcp = dcp;
    }
    d.stp_cin = value_of(params.stp_cin);
    d.stp_fixed = value_of(params.stp_fixed);
    d.ship = value_of(params.ship);
    d.scp = value_of(params.scp);
    d.vtp_mod = value_of(params.vtp_mod);
    return d;
}

Canvas compose_full_sounding(const Profile& profile, const params::ComputedParams& params) {
    Canvas canvas = Canvas::create(2400, 1800, rgba(10, 10, 22, 255));
    for (std::int64_t row = 0; row <= 43; ++row) canvas.blend_span(0, 2399, row, rgba(30, 30, 50, 255));
    const auto& station = profile.station;
    const std::string title = station.station.empty() && station.time.empty()
                                  ? "Brivane Sounding Analysis"
                                  : "Brivane Sounding Analysis - " + station.station + " " + station.time;
    canvas.draw_text_scaled(title, 1200 - text_width_scaled(title, 1) / 2, 12, rgba(230, 230, 230, 255), 1);

    canvas.composite(render_skewt(profile, 1680, 1120), 0, 44);
    if (const auto hodograph = hodograph_data_from_profile(profile)) {
        Canvas panel = Canvas::create(720, 600, rgba(10, 10, 22, 255));
        draw_hodograph(panel, *hodograph, 0, 0, 720, 600);
        canvas.composite(panel, 1680, 44);
    }
    std::vector<SlinkyPoint> points;
    const double ru = params.bunkers_right.u, rv = params.bunkers_right.v;
    if (finite(ru) && finite(rv)) {
        const double hsfc = profile.hght[profile.sfc_idx];
        for (const double p : params.sfc_parcel.trace_pres) {
            if (!finite(p) || p <= 0) continue;
            const double z = profile.interp_hght(p) - hsfc;
            const double u = profile.interp_by_pressure(profile.u, p), v = profile.interp_by_pressure(profile.v, p);
            if (finite(z) && z >= 0 && finite(u) && finite(v)) points.push_back({z, u - ru, v - rv});
        }
    }
    draw_storm_slinky(canvas, points, std::nullopt, 1680, 644, 720, 520);
    canvas.composite(render_sized(param_table_data(profile, params), 2400, 636).to_canvas(), 0, 1164);

    const Color line = rgba(50, 50, 70, 255);
    canvas.blend_span(0, 2399, 1164, line);
    for (std::int64_t row = 44; row <= 1163; ++row) canvas.put_pixel_blend(1680, row, line);
    canvas.blend_span(1680, 2399, 644, line);
    return canvas;
}

std::expected<std::vector<std::uint8_t>, std::string> render_full_sounding(const Profile& profile,
                                                                           const params::ComputedParams& params) {
    const Canvas canvas = compose_full_sounding(profile, params);
    return wrf::render::encode_png(canvas.width, canvas.height, canvas.pixels);
}

}  // namespace sounding::render
