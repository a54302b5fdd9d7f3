#include "skewt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "format.hpp"
#include "params/cape.hpp"

namespace sounding::render {

namespace {

constexpr double LN_1050 = 6.956545443151569;
constexpr double LN_10_5 = 2.351375257163477;
constexpr double LEFT = 70, TOP = 28;
constexpr Color BG = rgba(10, 10, 22, 255);
constexpr Color PANEL = rgba(18, 18, 32, 255);
constexpr Color FRAME = rgba(50, 50, 70, 255);
constexpr Color CYAN = rgba(0, 220, 220, 255);

// Pixel positions of the diagram.
struct Geometry {
    double pw, ph;
    double x(double t, double p) const { return pw * (t + 25.0 * (LN_1050 - std::log(p)) + 40.0) / 90.0 + LEFT; }
    double y(double p) const { return ph * (1.0 - (LN_1050 - std::log(p)) / LN_10_5) + TOP; }
    std::int64_t row(double p) const { return static_cast<std::int64_t>(y(p)); }
};

bool finite(double a) { return std::isfinite(a); }

// The segment rule of the traces: both ends finite, inside 100-1050 hPa.
template <class F>
void for_segments(std::span<const double> pres, std::span<const double> values, F&& draw) {
    const std::size_t n = std::min(pres.size(), values.size());
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double p0 = pres[i], p1 = pres[i + 1], v0 = values[i], v1 = values[i + 1];
        if (!finite(p0) || !finite(p1) || !finite(v0) || !finite(v1)) continue;
        if (!(p0 >= 100.0 && p1 <= 1050.0)) continue;
        draw(p0, v0, p1, v1);
    }
}

struct Wind {
    double u = NAN, v = NAN;
    bool ok() const { return finite(u) && finite(v); }
};

struct DiagramValues {
    std::optional<params::ParcelResult> sb, ml, mu;
    std::optional<params::DcapeResult> dc;
    double sb_cape = 0, sb_cin = 0, ml_cape = 0, ml_cin = 0, mu_cape = 0, mu_cin = 0;
    double lcl_m = 0, lfc_m = 0, el_m = 0;
    double lr_0_3 = 0, lr_3_6 = 0, lr_700_500 = 0;
    double shear_0_1 = 0, shear_0_3 = 0, shear_0_6 = 0;
    double pwat = 0, k_index = 0, total_totals = 0, dcape = 0;
    Wind bunkers_right{0, 0}, bunkers_left{0, 0}, mean_wind{0, 0};
    double eff_pbot = NAN, eff_ptop = NAN;
};

double or_zero(double v) { return finite(v) ? v : 0.0; }

DiagramValues diagram_values(const Profile& profile) {
    DiagramValues d;
    const params::CapeProfile prof(profile);
    d.sb = params::parcelx(prof, params::define_parcel(prof, {params::ParcelKind::Surface}));
    d.ml = params::parcelx(prof, params::define_parcel(prof, {params::ParcelKind::MixedLayer, 100.0}));
    d.mu = params::parcelx(prof, params::define_parcel(prof, {params::ParcelKind::MostUnstable, 300.0}));
    d.dc = params::dcape(prof);
    std::tie(d.eff_pbot, d.eff_ptop) = params::effective_inflow_layer(prof, &*d.mu, 100.0, -250.0);
    d.sb_cape = or_zero(d.sb->cape), d.sb_cin = or_zero(d.sb->cin);
    d.ml_cape = or_zero(d.ml->cape), d.ml_cin = or_zero(d.ml->cin);
    d.mu_cape = or_zero(d.mu->cape), d.mu_cin = or_zero(d.mu->cin);
    d.lcl_m = or_zero(d.sb->lcl_hght), d.lfc_m = or_zero(d.sb->lfc_hght), d.el_m = or_zero(d.sb->el_hght);
    d.dcape = d.dc->dcape;

    const std::size_t s = profile.sfc_idx;
    const double hsfc = profile.hght[s], tsfc = profile.tmpc[s];
    const auto p_at = [&](double z) { return profile.pres_at_height(hsfc + z); };
    const auto t_at_p = [&](double p) { return profile.interp_by_pressure(profile.tmpc, p); };
    const auto wind_at = [&](double z) {
        const double p = p_at(z);
        return Wind{profile.interp_by_pressure(profile.u, p), profile.interp_by_pressure(profile.v, p)};
    };
    const double t3 = t_at_p(p_at(3000)), t6 = t_at_p(p_at(6000));
    if (finite(tsfc) && finite(t3)) d.lr_0_3 = (tsfc - t3) / 3.0;
    if (finite(t3) && finite(t6)) d.lr_3_6 = (t3 - t6) / 3.0;
    const double t700 = t_at_p(700), t500 = t_at_p(500), z700 = profile.interp_hght(700), z500 = profile.interp_hght(500);
    if (finite(t700) && finite(t500) && finite(z700) && finite(z500))
        d.lr_700_500 = (t700 - t500) / ((z500 - z700) / 1000.0);

    const Wind surface{profile.u[s], profile.v[s]};
    if (surface.ok()) {
        for (auto [z, out] : {std::pair{1000.0, &d.shear_0_1}, {3000.0, &d.shear_0_3}, {6000.0, &d.shear_0_6}}) {
            const Wind w = wind_at(z);
            if (w.ok()) *out = std::hypot(w.u - surface.u, w.v - surface.v);
        }
    }
    for (std::size_t i = 0; i + 1 < profile.size(); ++i) {
        const double p0 = profile.pres[i], p1 = profile.pres[i + 1], w0 = profile.mixr[i], w1 = profile.mixr[i + 1];
        if (finite(p0) && finite(p1) && finite(w0) && finite(w1))
            d.pwat += std::abs(p0 - p1) * 100.0 * ((w0 + w1) / 2.0 / 1000.0) / 9.80665;
    }
    const double t850 = t_at_p(850), td850 = profile.interp_by_pressure(profile.dwpc, 850),
                 td700 = profile.interp_by_pressure(profile.dwpc, 700);
    if (finite(t850) && finite(t700) && finite(t500) && finite(td850) && finite(td700)) {
        d.k_index = (t850 - t500) + td850 - (t700 - td700);
        d.total_totals = (t850 - t500) + (td850 - t500);
    } else if (finite(t850) && finite(t500) && finite(td850)) {
        d.total_totals = (t850 - t500) + (td850 - t500);
    }
    if (surface.ok()) {
        Wind sum{0, 0};
        for (int k = 0; k <= 60; ++k) {
            const Wind w = wind_at(100.0 * k);
            if (w.ok()) sum.u += w.u, sum.v += w.v;
        }
        d.mean_wind = {sum.u / 61.0, sum.v / 61.0};
        const Wind top = wind_at(6000);
        if (top.ok()) {
            const double su = top.u - surface.u, sv = top.v - surface.v;
            const double mag = std::max(std::hypot(su, sv), 1.0);
            const double du = 14.5788 * sv / mag, dv = 14.5788 * -su / mag;
            d.bunkers_right = {d.mean_wind.u + du, d.mean_wind.v + dv};
            d.bunkers_left = {d.mean_wind.u - du, d.mean_wind.v - dv};
        }
    }
    return d;
}

// Saturated lapse rate used by the moist adiabats (K per metre).
double moist_lapse(double t, double p) {
    constexpr double dry = 0.009751068907228795;
    const double tk = t + 273.15;
    if (tk <= 0) return dry;
    const double es = 6.112 * std::exp(17.67 * t / (t + 243.5));
    const double rs = 0.622 * es / std::max(p - es, 0.1);
    const double denominator = 1.0 + 6.255001e12 * rs / (464130.55000000005 * tk * tk);
    if (std::abs(denominator) < 1e-10) return dry;
    const double gamma = dry * (1.0 + 2501000.0 * rs / (287.04 * tk)) / denominator;
    return std::isfinite(gamma) ? gamma : dry;
}

// Rows a size-level text drawn at y inks with digits and capitals (ascent
// 0.754 of the line height, capitals 0.66 of the em).
std::pair<std::int64_t, std::int64_t> ink_rows(std::int64_t y, int level) {
    const double line = 22.0 + 20.0 * (std::max(level, 1) - 1);
    return {y + static_cast<std::int64_t>(0.25 * line), y + static_cast<std::int64_t>(0.76 * line)};
}

// Text at x = anchor - width (at least 2).
void draw_left_of(Canvas& canvas, const std::string& text, std::int64_t anchor, std::int64_t y, Color colour, int level) {
    const std::int64_t x = std::max<std::int64_t>(anchor - text_width_scaled(text, level), 2);
    canvas.draw_text_scaled(text, static_cast<std::int32_t>(x), pixel_coord(double(y)), colour, level);
}

void draw_centred(Canvas& canvas, const std::string& text, std::int64_t centre, std::int64_t y, Color colour, int level) {
    canvas.draw_text_scaled(text, pixel_coord(double(centre - text_width_scaled(text, level) / 2)), pixel_coord(double(y)),
                            colour, level);
}

void draw_hodograph_inset(Canvas& canvas, const Profile& profile, const DiagramValues& d, std::int64_t region,
                          std::int64_t W, std::int64_t H) {
    for (std::int64_t row = 0; row < H / 2; ++row)
        for (std::int64_t col = region; col < W; ++col) canvas.put_pixel(col, row, PANEL);
    canvas.draw_rect(static_cast<std::int32_t>(region), 0, static_cast<std::int32_t>(W - region),
                     static_cast<std::int32_t>(H / 2), FRAME);
    canvas.draw_text_scaled("HODOGRAPH", static_cast<std::int32_t>(region + 4), 3, rgba(100, 180, 255, 255), 1);
    const std::int64_t cx = region + (W - region) / 2, cy = H / 4 + 8;
    const std::int64_t r = std::max<std::int64_t>(std::min(H / 2, W - region) / 2, 40);
    const double k = (r - 20) / 60.0;
    for (const int speed : {20, 40, 60}) {
        const auto radius = pixel_coord(k * speed);
        canvas.draw_circle(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy), radius, rgba(55, 55, 65, 255));
        canvas.draw_text_scaled(std::to_string(speed), static_cast<std::int32_t>(cx + radius + 2),
                                static_cast<std::int32_t>(H / 4 + 3), rgba(140, 140, 150, 255), 1);
    }
    const auto axis = static_cast<std::int64_t>(60 * k);
    canvas.draw_line_px(cx - axis, cy, cx + axis, cy, rgba(55, 55, 65, 255));
    canvas.draw_line_px(cx, cy - axis, cx, cy + axis, rgba(55, 55, 65, 255));

    const double hsfc = profile.hght[profile.sfc_idx];
    std::optional<std::pair<std::int64_t, std::int64_t>> previous;
    for (int step = 0; step <= 120; ++step) {
        const double p = profile.pres_at_height(hsfc + 100.0 * step);
        if (!finite(p)) continue;
        const double u = profile.interp_by_pressure(profile.u, p), v = profile.interp_by_pressure(profile.v, p);
        if (!finite(u) || !finite(v)) continue;
        const std::int64_t px = cx + pixel_coord(k * u), py = cy - pixel_coord(k * v);
        const double agl = 100.0 * step;
        const Color colour = agl < 3000 ? rgba(255, 60, 60, 255)
                             : agl < 6000 ? rgba(60, 220, 60, 255)
                             : agl < 9000 ? rgba(60, 120, 255, 255)
                                          : rgba(180, 80, 220, 255);
        if (previous && px >= region && px < W && py >= 0 && py < H / 2)
            canvas.draw_line_aa(colour, double(previous->first), double(previous->second), double(px), double(py));
        previous = {px, py};
    }
    const std::int64_t bx = cx + pixel_coord(k * d.bunkers_right.u), by = cy - pixel_coord(k * d.bunkers_right.v);
    for (int i = -4; i <= 4; ++i) {
        canvas.put_pixel_blend(bx + i, by, rgba(255, 200, 60, 255));
        canvas.put_pixel_blend(bx, by + i, rgba(255, 200, 60, 255));
    }
    canvas.draw_circle(static_cast<std::int32_t>(cx + pixel_coord(k * d.mean_wind.u)),
                       static_cast<std::int32_t>(cy - pixel_coord(k * d.mean_wind.v)), 4, rgba(200, 200, 200, 255));
    const std::array<std::pair<int, Color>, 4> swatches = {{{50, rgba(255, 60, 60, 255)},
                                                            {38, rgba(60, 220, 60, 255)},
                                                            {26, rgba(60, 120, 255, 255)},
                                                            {14, rgba(180, 80, 220, 255)}}};
    const std::array<const char*, 4> labels = {"0-3KM", "3-6KM", "6-9KM", "9-12KM"};
    for (std::size_t i = 0; i < swatches.size(); ++i) {
        const std::int64_t top = H / 2 - swatches[i].first;
        for (std::int64_t row = top; row < top + 6; ++row) canvas.blend_span(region + 4, region + 13, row, swatches[i].second);
        canvas.draw_text_scaled(labels[i], static_cast<std::int32_t>(region + 18), static_cast<std::int32_t>(top - 2),
                                rgba(140, 140, 150, 255), 1);
    }
}

void draw_values_column(Canvas& canvas, const DiagramValues& d, std::int64_t region, std::int64_t W, std::int64_t H) {
    for (std::int64_t row = H / 2; row < H; ++row)
        for (std::int64_t col = region; col < W; ++col) canvas.put_pixel(col, row, PANEL);
    canvas.draw_rect(static_cast<std::int32_t>(region), static_cast<std::int32_t>(H / 2),
                     static_cast<std::int32_t>(W - region), static_cast<std::int32_t>(H - H / 2), FRAME);
    const auto header = [&](int offset, const char* text) {
        canvas.draw_text_scaled(text, static_cast<std::int32_t>(region + 6), static_cast<std::int32_t>(H / 2 + offset),
                                rgba(100, 180, 255, 255), 1);
    };
    const auto row = [&](int offset, const char* label, const std::string& value) {
        const auto y = static_cast<std::int32_t>(H / 2 + offset);
        canvas.draw_text_scaled(label, static_cast<std::int32_t>(region + 6), y, rgba(140, 140, 150, 255), 1);
        canvas.draw_text_scaled(value, static_cast<std::int32_t>(W - 8 - text_width_scaled(value, 1)), y,
                                rgba(230, 230, 230, 255), 1);
    };
    // Storm motions as "from" directions, like the hodograph and the table.
    const auto motion = [](const Wind& w) {
        const auto [dir, speed] = direction_from(w.u, w.v, 1e-10);
        return fixed(dir, 0) + "/" + fixed(speed, 0) + " KT";
    };
    header(6, "CAPE / CIN");
    row(19, "SB CAPE", fixed(d.sb_cape, 0) + " J/KG");
    row(32, "ML CAPE", fixed(d.ml_cape, 0) + " J/KG");
    row(45, "MU CAPE", fixed(d.mu_cape, 0) + " J/KG");
    row(58, "SB CIN", fixed(d.sb_cin, 0) + " J/KG");
    row(71, "ML CIN", fixed(d.ml_cin, 0) + " J/KG");
    row(84, "DCAPE", fixed(d.dcape, 0) + " J/KG");
    header(99, "HEIGHTS");
    row(112, "LCL", fixed(d.lcl_m, 0) + " M");
    row(125, "LFC", fixed(d.lfc_m, 0) + " M");
    row(138, "EL", fixed(d.el_m, 0) + " M");
    header(153, "LAPSE RATES");
    row(166, "0-3 KM", fixed(d.lr_0_3, 1) + " C/KM");
    row(179, "3-6 KM", fixed(d.lr_3_6, 1) + " C/KM");
    row(192, "700-500", fixed(d.lr_700_500, 1) + " C/KM");
    header(207, "BULK SHEAR");
    row(220, "0-1 KM", fixed(d.shear_0_1, 0) + " KT");
    row(233, "0-3 KM", fixed(d.shear_0_3, 0) + " KT");
    row(246, "0-6 KM", fixed(d.shear_0_6, 0) + " KT");
    header(261, "OTHER");
    row(274, "PWAT", fixed(d.pwat, 1) + " MM");
    row(287, "K-INDEX", fixed(d.k_index, 0));
    row(300, "TT", fixed(d.total_totals, 0));
    header(315, "STORM MOTION");
    row(328, "BNK RM", motion(d.bunkers_right));
    row(341, "BNK LM", motion(d.bunkers_left));
}

}  // namespace

void draw_profile_trace(Canvas& canvas, const Profile& profile, bool which, Color colour, double plot_w, double plot_h) {
    const Geometry g{plot_w, plot_h};
    for_segments(profile.pres, which ? profile.dwpc : profile.tmpc, [&](double p0, double v0, double p1, double v1) {
        canvas.draw_line_aa_wide(colour, g.x(v0, p0), g.y(p0), g.x(v1, p1), g.y(p1), 2);
    });
}

void draw_parcel_trace(Canvas& canvas, std::span<const double> pressures, std::span<const double> temperatures,
                       Color colour, double plot_w, double plot_h) {
    const Geometry g{plot_w, plot_h};
    for_segments(pressures, temperatures, [&](double p0, double v0, double p1, double v1) {
        canvas.draw_thick_dashed_line(colour, 2, g.x(v0, p0), g.y(p0), g.x(v1, p1), g.y(p1), 8, 5);
    });
}

Canvas render_skewt(const Profile& profile, std::uint32_t width, std::uint32_t height) {
    Canvas canvas = Canvas::create(width, height, BG);
    const std::int64_t W = width, H = height;
    const auto region = static_cast<std::int64_t>(0.7 * W);
    const Geometry g{double(region - 125), double(H - 66)};
    const auto yb = static_cast<std::int64_t>(g.ph + 28.0);
    if (profile.size() == 0) return canvas;
    const DiagramValues d = diagram_values(profile);

    // Mixing-ratio lines.
    for (const double w : {1.0, 2.0, 4.0, 7.0, 10.0, 16.0, 24.0}) {
        const double r = w / 1000.0;
        const auto temperature = [&](double p) {
            const double j = std::log(std::max(r * p / (r + 0.622), 0.001)) - std::log(6.112);
            return std::abs(17.67 - j) < 0.001 ? -40.0 : 243.5 * j / (17.67 - j);
        };
        double x0 = g.x(temperature(1050), 1050), y0 = g.y(1050);
        for (double p = 1030; p >= 410; p -= 20) {
            const double x1 = g.x(temperature(p), p), y1 = g.y(p);
            canvas.draw_thick_dashed_line(rgba(35, 110, 65, 55), 1, x0, y0, x1, y1, 4, 4);
            x0 = x1, y0 = y1;
        }
    }
    // Moist adiabats.
    for (double t0 = -28; t0 <= 36; t0 += 4) {
        double t = t0;
        std::int64_t px = static_cast<std::int64_t>(g.x(t, 1050)), py = static_cast<std::int64_t>(g.y(1050));
        for (double p = 1050; p > 110; p -= 10) {
            t -= (10.0 / p) * (287.04 * (t + 273.15) / 9.80665) * moist_lapse(t, p);
            if (!finite(t)) break;
            const auto nx = static_cast<std::int64_t>(pixel_coord(g.x(t, p - 10))), ny = static_cast<std::int64_t>(g.y(p - 10));
            canvas.draw_line_px(px, py, nx, ny, rgba(35, 120, 70, 62));
            px = nx, py = ny;
        }
    }
    // Dry adiabats.
    for (double theta = -40; theta <= 80; theta += 20) {
        const auto temperature = [&](double p) { return (theta + 273.15) * std::pow(p / 1000.0, 0.28571426) - 273.15; };
        std::int64_t px = static_cast<std::int64_t>(g.x(temperature(1050), 1050)), py = static_cast<std::int64_t>(g.y(1050));
        for (double p = 1040; p >= 100; p -= 10) {
            const auto nx = static_cast<std::int64_t>(g.x(temperature(p), p)), ny = static_cast<std::int64_t>(g.y(p));
            canvas.draw_line_px(px, py, nx, ny, rgba(120, 90, 55, 70));
            px = nx, py = ny;
        }
    }
    for (const double p : {1000, 925, 850, 700, 500, 400, 300, 250, 200, 150, 100})
        canvas.draw_line_px(70, g.row(p), region - 55, g.row(p), rgba(58, 62, 76, 215));
    for (double t = -80; t <= 60; t += 10) {
        const auto x0 = static_cast<std::int64_t>(g.x(t, 1050)), x1 = static_cast<std::int64_t>(g.x(t, 100));
        if (t == 0)
            canvas.draw_line_aa_wide(rgba(90, 135, 230, 210), double(x0), double(yb), double(x1), 28.0, 1);
        else
            canvas.draw_line_px(x0, yb, x1, 28, rgba(38, 42, 52, 175));
    }

    // Positive and negative areas of the mixed-layer parcel.
    if (d.ml && d.ml->trace_pres.size() >= 2) {
        double pmin = INFINITY, pmax = -INFINITY;
        for (double p : profile.pres)
            if (finite(p)) pmin = std::min(pmin, p), pmax = std::max(pmax, p);
        const std::size_t n = std::min(d.ml->trace_pres.size(), d.ml->trace_vtemp.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double p = d.ml->trace_pres[i], tp = d.ml->trace_vtemp[i];
            if (!finite(p) || p < 100 || p > 1050 || p < pmin || p > pmax || !finite(tp)) continue;
            const double te = profile.interp_by_pressure(profile.vtemp, p);
            if (!finite(te)) continue;
            const Color colour = te < tp ? rgba(255, 60, 40, 70) : rgba(60, 80, 255, 60);
            const auto xe = static_cast<std::int64_t>(pixel_coord(g.x(te, p))), xp = static_cast<std::int64_t>(pixel_coord(g.x(tp, p)));
            for (std::int64_t row = g.row(p) - 1; row <= g.row(p) + 1; ++row) canvas.blend_span(xe, xp, row, colour);
        }
    }

    draw_profile_trace(canvas, profile, false, rgba(255, 50, 50, 255), g.pw, g.ph);
    draw_profile_trace(canvas, profile, true, rgba(50, 255, 50, 255), g.pw, g.ph);
    for_segments(profile.pres, profile.wetbulb, [&](double p0, double v0, double p1, double v1) {
        canvas.draw_line_aa(rgba(0, 220, 220, 180), g.x(v0, p0), g.y(p0), g.x(v1, p1), g.y(p1));
    });
    if (d.ml) draw_parcel_trace(canvas, d.ml->trace_pres, d.ml->trace_vtemp, rgba(255, 210, 50, 255), g.pw, g.ph);
    if (d.mu) draw_parcel_trace(canvas, d.mu->trace_pres, d.mu->trace_vtemp, rgba(255, 165, 0, 230), g.pw, g.ph);
    if (d.dc && d.dc->trace_pres.size() >= 2 && d.dc->trace_temp.size() >= 2)
        for_segments(d.dc->trace_pres, d.dc->trace_temp, [&](double p0, double v0, double p1, double v1) {
            canvas.draw_thick_dashed_line(rgba(220, 80, 220, 200), 2, g.x(v0, p0), g.y(p0), g.x(v1, p1), g.y(p1), 6, 4);
        });

    // Wind barbs.
    for (const double p : {1000, 925, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200, 150}) {
        const double u = profile.interp_by_pressure(profile.u, p), v = profile.interp_by_pressure(profile.v, p);
        if (!finite(u) || !finite(v)) continue;
        const auto [dir, speed] = direction_from(u, v, 1e-10);
        if (speed < 0.5) continue;
        const double rad = dir / DEG_PER_RAD;
        canvas.draw_wind_barb(CYAN, 1, double(region) - 27.5, g.y(p), -speed * std::sin(rad), -speed * std::cos(rad), 23);
    }

    // Vertical-velocity strip.
    canvas.draw_line_px(25, 28, 25, yb, rgba(35, 35, 45, 200));
    for_segments(profile.pres, profile.omeg, [&](double p0, double w0, double p1, double w1) {
        const auto strip = [](double w) { return std::min(48.0, std::max(5.0, 25.0 + 20.0 * w)); };
        canvas.draw_line_aa(rgba(40, 200, 40, 200), strip(w0), g.y(p0), strip(w1), g.y(p1));
    });

    // Height labels share the left margin with the pressure labels: they are
    // drawn one size smaller than first laid out, and one that would still
    // cover a pressure label moves to the nearest free place by its tick.
    std::vector<std::pair<std::int64_t, std::int64_t>> pressure_ink;
    for (const int p : {1000, 850, 700, 500, 300, 200, 100}) pressure_ink.push_back(ink_rows(g.row(p) - 10, 2));
    for (const int p : {925, 400, 250, 150}) pressure_ink.push_back(ink_rows(g.row(p) - 5, 1));
    const auto free_of_pressure_labels = [&](std::int64_t y) {
        const auto [top, bottom] = ink_rows(y, 1);
        return std::none_of(pressure_ink.begin(), pressure_ink.end(),
                            [&](const auto& ink) { return top <= ink.second + 1 && ink.first <= bottom + 1; });
    };
    const double hsfc = profile.hght[profile.sfc_idx];
    for (const int km : {0, 1, 3, 6, 9, 12, 15}) {
        const double p = profile.pres_at_height(hsfc + 1000.0 * km);
        if (!finite(p) || p < 100 || p > 1050) continue;
        const std::int64_t row = g.row(p);
        const std::array<std::int64_t, 4> candidates = {row - 5, row - 18, row + 8, row - 31};
        const auto free = std::find_if(candidates.begin(), candidates.end(), free_of_pressure_labels);
        const std::int64_t y = free != candidates.end() ? *free : candidates[0];
        draw_left_of(canvas, std::to_string(km) + "KM", 66, y, CYAN, 1);
        for (std::int64_t x = 62; x <= 70; ++x) {
            canvas.put_pixel_blend(x, g.row(p), CYAN);
            canvas.put_pixel_blend(x, g.row(p) - 1, CYAN);
        }
    }
    if (finite(d.eff_pbot) && finite(d.eff_ptop)) {
        const Color colour = rgba(0, 220, 220, 220);
        const std::int64_t r1 = g.row(d.eff_pbot), r2 = g.row(d.eff_ptop);
        for (std::int64_t x = 76; x <= 79; ++x) canvas.draw_line_px(x, r1, x, r2, colour);
        for (const std::int64_t end : {r1, r2})
            for (std::int64_t row = end - 1; row <= end + 1; ++row)
                for (std::int64_t x = 71; x <= 82; ++x) canvas.put_pixel_blend(x, row, colour);
        const std::int64_t m = (r1 + r2) / 2;
        for (std::int64_t row = m - 7; row <= m + 6; ++row) canvas.blend_span(82, 85 + text_width_scaled("EFF", 1), row, rgba(10, 10, 22, 200));
        canvas.draw_text_scaled("EFF", 84, pixel_coord(double(m - 5)), colour, 1);
    }
    for (const int p : {1000, 850, 700, 500, 300, 200, 100})
        draw_left_of(canvas, std::to_string(p), 66, g.row(p) - 10, rgba(220, 220, 230, 255), 2);
    for (const int p : {925, 400, 250, 150})
        draw_left_of(canvas, std::to_string(p), 67, g.row(p) - 5, rgba(200, 200, 210, 255), 1);
    for (int t = -30; t <= 40; t += 10)
        draw_centred(canvas, std::to_string(t) + "C", static_cast<std::int64_t>(g.x(t, 1050)), yb + 4, rgba(220, 220, 230, 255), 2);

    const std::size_t s = profile.sfc_idx;
    const double psfc = profile.pres[s], tsfc = profile.tmpc[s];
    // The surface values in °F stand beside the traces' feet, inside the plot:
    // on the row of the °C labels they covered those and each other, and the
    // wet-bulb row (yb + 26) lay below the image. The temperature goes right of
    // its trace's foot, the dewpoint left of its own, the wet bulb (between the
    // two) centred one row higher; a high surface has them just below its feet.
    const auto fahrenheit = [](double c) { return fixed(c * 9.0 / 5.0 + 32.0, 0) + "F"; };
    if (finite(tsfc) && finite(psfc)) {
        const std::int64_t label_row = std::min(g.row(psfc) + 6, yb - 36);
        canvas.draw_text_scaled(fahrenheit(tsfc), pixel_coord(g.x(tsfc, psfc) + 6), pixel_coord(double(label_row)),
                                rgba(255, 50, 50, 255), 2);
        const double tdsfc = profile.dwpc[s], twsfc = profile.wetbulb[s];
        if (finite(tdsfc))
            draw_left_of(canvas, fahrenheit(tdsfc), pixel_coord(g.x(tdsfc, psfc) - 6), label_row, rgba(50, 255, 50, 255), 2);
        if (finite(twsfc))
            draw_centred(canvas, fahrenheit(twsfc), pixel_coord(g.x(twsfc, psfc)), label_row - 26, rgba(0, 220, 220, 180), 2);
    }

    if (d.sb) {
        // A level whose label box would cover an earlier one's (an EL at the
        // LCL of a parcel without CAPE) moves right of it.
        struct Box {
            std::int64_t top, bottom, right;
        };
        std::vector<Box> boxes;
        for (const auto& [name, p, colour] : {std::tuple{"LCL", d.sb->lcl_pres, rgba(0, 255, 0, 255)},
                                              std::tuple{"LFC", d.sb->lfc_pres, rgba(255, 255, 0, 255)},
                                              std::tuple{"EL", d.sb->el_pres, rgba(255, 100, 255, 255)}}) {
            if (!(p > 100 && p < 1050)) continue;
            const std::int64_t t = g.row(p);
            std::int64_t shift = 0;
            for (const Box& b : boxes)
                if (t - 13 <= b.bottom && b.top <= t + 12) shift = std::max(shift, b.right + 4 - 81);
            const std::int64_t right = 86 + shift + text_width_scaled(name, 2);
            for (std::int64_t row = t - 13; row <= t + 12; ++row)
                canvas.blend_span(81 + shift, right, row, rgba(10, 10, 22, 200));
            boxes.push_back({t - 13, t + 12, right});
            canvas.draw_text_scaled(name, static_cast<std::int32_t>(84 + shift), pixel_coord(double(t - 10)), colour, 2);
            for (const double dy : {-1.0, 0.0, 1.0}) canvas.draw_line_aa(colour, 72, g.y(p) + dy, 82, g.y(p) + dy);
        }
    }

    draw_hodograph_inset(canvas, profile, d, region, W, H);
    draw_values_column(canvas, d, region, W, H);
    return canvas;
}

}  // namespace sounding::render
