// The parameter table at the bottom of the native sounding image.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "native_sounding.hpp"
#include "render/compositor.hpp"
#include "render/format.hpp"
#include "render/text.hpp"

namespace wrf::sounding {

namespace sr = ::sounding::render;
using wrf::render::Raster;

std::string fmt_unit(double value, const std::string& unit, int decimals) {
    if (!std::isfinite(value)) return "--";
    // A value that rounds to zero shows no sign.
    if (std::abs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0.0;
    std::string s = sr::fixed(value, decimals);
    return unit.empty() ? s : s + " " + unit;
}

namespace table {

void hline(Raster& r, std::int64_t x0, std::int64_t x1, std::int64_t y, Color c) {
    for (std::int64_t x = std::min(x0, x1); x <= std::max(x0, x1); ++x) wrf::render::blend_pixel(r, x, y, c);
}
void vline(Raster& r, std::int64_t x, std::int64_t y0, std::int64_t y1, Color c) {
    for (std::int64_t y = std::min(y0, y1); y <= std::max(y0, y1); ++y) wrf::render::blend_pixel(r, x, y, c);
}
void fill(Raster& r, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color c) {
    for (std::int64_t y = y0; y <= y1; ++y) hline(r, x0, x1, y, c);
}
void text(Raster& r, const std::string& s, std::int32_t x, std::int32_t y, Color c, std::uint32_t scale) {
    wrf::render::draw_text_line_with_factor(r, s, x, y, c, scale, FACTOR);
}
void right_text(Raster& r, const std::string& s, std::int32_t x, std::int32_t y, Color c, std::uint32_t scale) {
    wrf::render::draw_right_text_line_with_factor(r, s, x, y, c, scale, FACTOR);
}
void heading(Raster& r, const std::string& s, std::int32_t x, std::int32_t y) {
    wrf::render::draw_text_inner(r, s, x, y, LABEL, 4, true, FACTOR);
}
Color cape_colour(double cape) {
    return cape >= 4000 ? RED : cape >= 2500 ? ORANGE : cape >= 1000 ? YELLOW : VALUE;
}

namespace {

struct Entry {
    std::string label;
    double value;
    std::string unit;
    int decimals;
    Color colour = VALUE;
};

// A value in its colour, or "--" muted.
void value_cell(Raster& r, double value, const std::string& unit, int decimals, std::int32_t x, std::int32_t y,
                Color colour) {
    right_text(r, fmt_unit(value, unit, decimals), x, y, std::isfinite(value) ? colour : MUTED, 3);
}

// Rows 32 apart (34 ran the seventh composite row off the image).
constexpr std::int32_t KEY_ROW = 32;

void draw_key_columns(Raster& r, std::int32_t y0, const std::vector<Entry>& left, const std::vector<Entry>& right) {
    const auto column = [&](const std::vector<Entry>& entries, std::int32_t xl, std::int32_t xr) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const auto& e = entries[k];
            const auto y = static_cast<std::int32_t>(y0 + KEY_ROW * k);
            text(r, e.label, xl, y, LABEL, 3);
            value_cell(r, e.value, e.unit, e.decimals, xr, y - 2, e.colour);
        }
    };
    column(left, 1764, 2009);
    column(right, 2074, 2349);
}

Color srh_colour(double srh) { return srh >= 300 ? RED : srh >= 150 ? ORANGE : srh >= 75 ? YELLOW : VALUE; }
Color shear_colour(double kt) { return kt >= 60 ? RED : kt >= 40 ? YELLOW : VALUE; }
Color lapse_colour(double lr) { return lr >= 8.5 ? RED : lr >= 7.5 ? ORANGE : lr >= 6.5 ? YELLOW : VALUE; }

std::string motion_text(double dir, double speed) {
    if (!std::isfinite(dir) || !std::isfinite(speed)) return "--";
    return sr::fixed(dir, 0) + "/" + sr::fixed(speed, 0);
}

void card(Raster& r, std::int64_t x0, std::int64_t x1) {
    fill(r, x0, 1174, x1, 1789, CARD);
    hline(r, x0, x1, 1174, CARD_RULE);
    hline(r, x0, x1, 1789, CARD_RULE);
    vline(r, x0, 1174, 1789, CARD_RULE);
    vline(r, x1, 1174, 1789, CARD_RULE);
}

double theta_at_agl(const ::sounding::Profile& p, double z) {
    const double pres = p.pres_at_height(p.hght[p.sfc_idx] + z);
    return p.interp_by_pressure(p.theta, pres);
}

}  // namespace

sr::ParamTableData table_data(const ::sounding::Profile& profile, const ::sounding::params::ComputedParams& params) {
    sr::ParamTableData d = sr::param_table_data(profile, params);
    const char* parcels[] = {"Surface", "Mixed-Layer", "Most-Unstable"};
    for (std::size_t k = 0; k < 3; ++k) d.parcels[k].name = parcels[k];
    const char* shear[] = {"Sfc-500m", "Sfc-1km", "Eff Inflow", "Sfc-3km", "1km-3km", "3km-6km", "Sfc-6km", "Sfc-2km"};
    for (std::size_t k = 0; k < 8; ++k) d.shear[k].name = shear[k];
    const char* lapse[] = {"Sfc-LCL", "950-850 mb", "Sfc-3km", "3-6km", "700-500 mb", "850-500 mb"};
    for (std::size_t k = 0; k < 6; ++k) d.lapse_rates[k].name = lapse[k];
    const char* motions[] = {"Bunkers RM", "Bunkers LM", "Corfidi Down", "Corfidi Up"};
    for (std::size_t k = 0; k < 4; ++k) d.storm_motions[k].name = motions[k];
    return d;
}

void draw_table(Raster& r, const ::sounding::Profile& profile, const ::sounding::params::ComputedParams& params,
                const sr::ParamTableData& d) {
    fill(r, 0, 1164, 2399, 1799, BACKGROUND);
    hline(r, 0, 2399, 1164, RULE);
    card(r, 10, 1099);
    card(r, 1130, 1729);
    card(r, 1750, 2389);

    // Parcels.
    heading(r, "PARCELS", 20, 1184);
    text(r, "PCL", 20, 1238, LABEL, 3);
    const std::pair<const char*, std::int32_t> heads[] = {{"ECAPE", 182}, {"NCAPE", 282}, {"CAPE", 374},
                                                          {"3CAPE", 468}, {"6CAPE", 562}, {"CINH", 650},
                                                          {"LCL", 744},   {"LFC", 846},   {"EL", 948}};
    const char* units[] = {"J/kg", "", "J/kg", "J/kg", "J/kg", "J/kg", "m", "m", "m"};
    for (std::size_t k = 0; k < 9; ++k) {
        right_text(r, heads[k].first, heads[k].second, 1238, LABEL, 3);
        if (*units[k]) right_text(r, units[k], heads[k].second, 1264, MUTED, 2);
    }
    hline(r, 20, 1050, 1284, CARD_RULE);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& row = d.parcels[k];
        const auto y = static_cast<std::int32_t>(1296 + 48 * k);
        text(r, k == 2 ? "Most-Unstbl" : row.name, 20, y, VALUE, 3);
        const double values[] = {row.ecape, row.ncape, row.cape, row.cape_3km, row.cape_6km,
                                 row.cinh,  row.lcl,   row.lfc,  row.el};
        for (std::size_t c = 0; c < 9; ++c) {
            const Color colour = c == 0 || c == 2 ? cape_colour(values[c]) : c == 5 ? ORANGE : VALUE;
            value_cell(r, values[c], "", 0, heads[c].second, y - 2, colour);
        }
    }

    // Storm motions.
    heading(r, "STORM MOTIONS", 20, 1448);
    hline(r, 20, 390, 1492, RULE);
    std::int32_t y = 1504;
    for (const auto& m : d.storm_motions) {
        text(r, m.name, 20, y, LABEL, 3);
        const std::string v = motion_text(m.direction, m.speed);
        right_text(r, v, 340, y - 2, v == "--" ? MUTED : VALUE, 3);
        y += 46;
    }
    const std::pair<const char*, std::pair<double, double>> winds[] = {
        {"1km wind", {d.wind_1km_dir, d.wind_1km_spd}}, {"6km wind", {d.wind_6km_dir, d.wind_6km_spd}}};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto yy = static_cast<std::int32_t>(y + 8 + 46 * k);
        text(r, winds[k].first, 20, yy, LABEL, 3);
        const std::string v = motion_text(winds[k].second.first, winds[k].second.second);
        right_text(r, v, 340, yy - 2, v == "--" ? MUTED : GREEN, 3);
    }

    // Lapse rates.
    heading(r, "LAPSE RATES", 450, 1448);
    hline(r, 450, 1050, 1492, RULE);
    for (std::size_t k = 0; k < d.lapse_rates.size(); ++k) {
        const auto yy = static_cast<std::int32_t>(1504 + 48 * k);
        text(r, d.lapse_rates[k].name, 450, yy, LABEL, 3);
        const double lr = d.lapse_rates[k].value;
        value_cell(r, lr, "C/km", 1, 710, yy - 2, lapse_colour(lr));
    }

    // Shear and helicity.
    heading(r, "SHEAR / HELICITY", 1144, 1184);
    text(r, "Layer", 1144, 1238, LABEL, 3);
    const std::pair<const char*, std::int32_t> shead[] = {
        {"EHI", 1334}, {"SRH", 1414}, {"Shear", 1494}, {"Mean", 1574}, {"SRWind", 1684}};
    for (const auto& [name, x] : shead) right_text(r, name, x, 1238, LABEL, 3);
    right_text(r, "m2/s2", 1414, 1264, MUTED, 2);
    right_text(r, "kt", 1494, 1264, MUTED, 2);
    right_text(r, "kt", 1574, 1264, MUTED, 2);
    right_text(r, "deg/kt", 1684, 1264, MUTED, 2);
    hline(r, 1144, 1714, 1284, CARD_RULE);
    for (std::size_t k = 0; k < d.shear.size(); ++k) {
        const auto& row = d.shear[k];
        const auto yy = static_cast<std::int32_t>(1296 + 48 * k);
        text(r, row.name, 1144, yy, VALUE, 3);
        value_cell(r, row.ehi, "", 1, 1334, yy - 2, VALUE);
        value_cell(r, row.srh, "", 0, 1414, yy - 2, srh_colour(row.srh));
        value_cell(r, row.shear, "", 0, 1494, yy - 2, shear_colour(row.shear));
        value_cell(r, row.mean_wind, "", 0, 1574, yy - 2, VALUE);
        const std::string v = motion_text(row.sr_dir, row.sr_speed);
        right_text(r, v, 1684, yy - 2, v == "--" ? MUTED : VALUE, 3);
    }

    // Thermodynamics and composites.
    heading(r, "THERMODYNAMICS", 1764, 1184);
    draw_key_columns(r, 1238,
                     {{"PWAT", d.precip_water, "in", 2},
                      {"Mean MixR", d.mean_mixr, "g/kg", 1},
                      {"Sfc RH", d.sfc_rh, "%", 0},
                      {"Low RH", d.low_rh, "%", 0},
                      {"Mid RH", d.mid_rh, "%", 0},
                      {"DGZ RH", d.dgz_rh, "%", 0},
                      {"Freezing", d.frz_lvl, "m", 0},
                      {"WB Zero", d.wbz_lvl, "m", 0},
                      {"MU MPL", d.mu_mpl, "m", 0}},
                     {{"3km Theta", theta_at_agl(profile, 3000.0), "K", 1},
                      {"LCL Temp", d.lcl_temp, "C", 1},
                      {"ConvT", d.conv_temp, "C", 1},
                      {"MaxT", d.max_temp, "C", 1},
                      {"K Index", d.k_index, "", 0},
                      {"TotTots", d.total_totals, "", 0},
                      {"TEI", d.tei, "", 0},
                      {"TEHI", d.tehi, "", 1},
                      {"TTS", d.tts, "", 1}});
    hline(r, 1764, 2349, 1524, CARD_RULE);
    heading(r, "COMPOSITES", 1764, 1530);
    const double shear06_ms = std::hypot(params.shear_0_6km.u, params.shear_0_6km.v) * 0.514444;
    const double sigsvr = params.ml_parcel.cape * shear06_ms;
    draw_key_columns(r, 1574,
                     {{"STP cin", d.stp_cin, "", 1},
                      {"STP fixed", d.stp_fixed, "", 1},
                      {"Supercell", d.scp, "", 1},
                      {"SHIP", d.ship, "", 1},
                      {"DCP", d.dcp, "", 1},
                      {"WNDG", d.wndg, "", 1}},
                     {{"VTP mod", d.vtp_mod, "", 1},
                      {"DCAPE", d.dcape, "J/kg", 0},
                      {"DownT", d.dwn_t, "C", 1},
                      {"MMP", d.mmp, "", 2},
                      {"ESP", d.esp, "", 1},
                      {"SigSvr", sigsvr, "m3/s3", 0, MUTED},
                      {"LHP", std::nan(""), "", 1, MUTED}});
}

}  // namespace table

}  // namespace wrf::sounding
