#include "hodograph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "format.hpp"
#include "winds.hpp"

namespace sounding::render {

namespace {

struct PaletteEntry {
    double below;
    Color colour;
    const char* legend;
};
constexpr std::array<PaletteEntry, 6> PALETTE = {{
    {1000, rgba(255, 30, 30, 255), "0-1 KM"},
    {3000, rgba(255, 165, 0, 255), "1-3 KM"},
    {6000, rgba(255, 255, 0, 255), "3-6 KM"},
    {9000, rgba(0, 230, 0, 255), "6-9 KM"},
    {12000, rgba(50, 130, 255, 255), "9-12 KM"},
    {INFINITY, rgba(200, 80, 255, 255), "12+ KM"},
}};

std::int64_t clamp_to(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }

std::uint8_t darken(std::uint8_t c, float offset) {
    return static_cast<std::uint8_t>(std::min(std::trunc(static_cast<float>(c) * 0.29411763f + offset), 255.0f));
}

}  // namespace

std::expected<HodographData, std::string> hodograph_data_from_profile(const Profile& profile) {
    HodographData data;
    const double hsfc = profile.hght[profile.sfc_idx], psfc = profile.pres[profile.sfc_idx];
    const auto p_at = [&](double z) { return profile.pres_at_height(hsfc + z); };
    for (int step = 0; step <= 140; ++step) {
        const double z = 100.0 * step, p = p_at(z);
        if (!std::isfinite(p)) continue;
        const double u = profile.interp_by_pressure(profile.u, p), v = profile.interp_by_pressure(profile.v, p);
        if (std::isfinite(u) && std::isfinite(v)) data.levels.push_back({z, u, v});
    }
    const auto bunkers = winds::non_parcel_bunkers_motion(profile);
    if (!bunkers) return std::unexpected(bunkers.error());
    std::tie(data.right_u, data.right_v, data.left_u, data.left_v) =
        std::tuple{(*bunkers)[0], (*bunkers)[1], (*bunkers)[2], (*bunkers)[3]};
    data.right_label = direction_label(data.right_u, data.right_v) + " RM";
    data.left_label = direction_label(data.left_u, data.left_v) + " LM";
    const auto corfidi = winds::corfidi_mcs_motion(profile);
    if (!corfidi) return std::unexpected(corfidi.error());
    std::tie(data.upshear_u, data.upshear_v, data.downshear_u, data.downshear_v) =
        std::tuple{(*corfidi)[0], (*corfidi)[1], (*corfidi)[2], (*corfidi)[3]};
    data.upshear_label = "UP=" + direction_label(data.upshear_u, data.upshear_v);
    data.downshear_label = "DN=" + direction_label(data.downshear_u, data.downshear_v);
    if (const double p6 = p_at(6000); std::isfinite(p6)) {
        const auto mean = winds::mean_wind_npw(profile, psfc, p6, -1, 0, 0);
        if (!mean) return std::unexpected(mean.error());
        std::tie(data.mean_u, data.mean_v) = *mean;
    }
    data.mean_label = "MW=" + direction_label(data.mean_u, data.mean_v);
    const auto angle = winds::critical_angle(profile, data.right_u, data.right_v);
    data.critical_angle = angle ? *angle : 0.0;

    const WindLevel* low = nullptr;
    const WindLevel* high = nullptr;
    for (const auto& level : data.levels) {
        if (!low && level.height < 100) low = &level;
        if (std::abs(level.height - 3000) < 200) high = &level;
    }
    if (low && high) {
        double turning = direction_from(high->u, high->v, 0.01).first - direction_from(low->u, low->v, 0.01).first;
        if (turning > 180) turning -= 360;
        if (turning < -180) turning += 360;
        data.low_level_turning = turning;
    }
    for (const auto& [bottom, top, label] : {std::tuple{0.0, 2000.0, "0-2 KM SR"}, std::tuple{4000.0, 6000.0, "4-6 KM SR"},
                                             std::tuple{8000.0, 10000.0, "8-10 KM SR"}}) {
        const double pb = p_at(bottom), pt = p_at(top);
        if (!std::isfinite(pb) || !std::isfinite(pt)) continue;
        if (const auto sr = winds::mean_wind_npw(profile, pb, pt, -1, data.right_u, data.right_v))
            data.sr_layers.push_back({label, sr->first, sr->second});
    }
    return data;
}

Color height_colour(double height) {
    for (const auto& entry : PALETTE)
        if (height < entry.below) return entry.colour;
    return PALETTE.back().colour;
}

void fill_panel(Canvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Color colour) {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), x1 = std::min<std::int64_t>(canvas.width - 1, std::int64_t(x) + w - 1);
    for (std::int64_t row = y; row < std::int64_t(y) + h; ++row) {
        if (row < 0 || row >= canvas.height) continue;
        for (std::int64_t col = x0; col <= x1; ++col) canvas.put_pixel(col, row, colour);
    }
}

void darken_box(Canvas& canvas, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    x0 = std::max<std::int64_t>(x0, 0);
    x1 = std::min<std::int64_t>(x1, std::int64_t(canvas.width) - 1);
    for (std::int64_t row = y0; row <= y1; ++row) {
        if (row < 0 || row >= canvas.height) continue;
        for (std::int64_t col = x0; col <= x1; ++col) {
            std::uint8_t* p = canvas.at(col, row);
            p[0] = darken(p[0], 7.0588236f);
            p[1] = darken(p[1], 7.0588236f);
            p[2] = darken(p[2], 15.529412f);
            p[3] = 255;
        }
    }
}

void draw_text_with_bg(Canvas& canvas, std::string_view text, std::int32_t x, std::int32_t y, Color colour) {
    const std::int32_t tw = text_width_scaled(text, 1);
    darken_box(canvas, std::int64_t(x) - 2, std::int64_t(x) + tw + 1, std::int64_t(y) - 2, std::int64_t(y) + 15);
    canvas.draw_text_scaled(text, x, y, colour, 1);
}

void draw_hodograph(Canvas& canvas, const HodographData& data, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h) {
    fill_panel(canvas, x, y, w, h, rgba(18, 18, 32, 255));
    canvas.draw_rect(x, y, w, h, rgba(50, 50, 70, 255));
    const char* title = "Hodograph (kts)";
    canvas.draw_text_scaled(title, x + (w - text_width_scaled(title, 2)) / 2, y + 3, rgba(100, 190, 255, 255), 2);

    const std::int32_t hp = std::max(h - 38, 90);
    const std::int32_t cx = x + w / 2, cy = y + hp / 2 + 32;
    const std::int32_t radius = std::min(hp, w - 16) / 2;
    const double k = (std::max(radius, 38) - 8) / 80.0;
    const std::int64_t xl = std::int64_t(x) + 12, xr = std::int64_t(x) + w - 12;
    const std::int64_t yt = std::int64_t(y) + 44, yb = std::max<std::int64_t>(std::int64_t(y) + 44, std::int64_t(y) + hp + 6);
    const auto label_x = [&](std::int64_t want, std::int32_t tw) { return clamp_to(want, xl, std::max(xl, xr - tw)); };
    const auto label_y = [&](std::int64_t want) { return clamp_to(want, yt, yb); };

    for (const int speed : {20, 40, 60, 80}) {
        const auto r = pixel_coord(k * speed);
        canvas.draw_circle(cx, cy, r, rgba(40, 40, 52, 255));
        const std::string label = std::to_string(speed);
        const std::int32_t tw = text_width_scaled(label, 2);
        const std::int64_t ly = clamp_to(std::int64_t(y) + hp / 2 + 22, std::int64_t(y) + 44,
                                         std::max<std::int64_t>(std::int64_t(y) + 44, std::int64_t(y) + hp - 2));
        const std::int64_t lx = label_x(std::int64_t(cx) + 4 + r, tw);
        darken_box(canvas, lx - 3, lx + tw + 2, ly - 2, ly + 23);
        canvas.draw_text_scaled(label, static_cast<std::int32_t>(lx), static_cast<std::int32_t>(ly), rgba(130, 130, 155, 255), 2);
    }
    const auto axis = static_cast<std::int64_t>(k * 80);
    canvas.draw_line_px(cx - axis, cy, cx + axis, cy, rgba(55, 55, 70, 255), false);
    canvas.draw_line_px(cx, cy - axis, cx, cy + axis, rgba(55, 55, 70, 255), false);

    const auto px = [&](double u) { return cx + k * u; };
    const auto py = [&](double v) { return cy - k * v; };
    const auto& levels = data.levels;
    if (levels.size() >= 2) {
        for (std::size_t i = 1; i < levels.size(); ++i)
            canvas.draw_line_aa_wide(height_colour(levels[i].height), px(levels[i - 1].u), py(levels[i - 1].v),
                                     px(levels[i].u), py(levels[i].v), 1);
        const double top = levels.back().height;
        for (int n = 0; top >= 0 && n * 1000.0 <= top; ++n) {
            const double t = n * 1000.0;
            bool found = false;
            double u = 0, v = 0;
            for (std::size_t i = 1; i < levels.size() && !found; ++i) {
                const WindLevel &a = levels[i - 1], &b = levels[i];
                if (!((a.height <= t && t <= b.height) || (b.height <= t && t <= a.height))) continue;
                found = true;
                if (std::abs(b.height - a.height) < 1.0) {
                    const WindLevel& lower = a.height <= b.height ? a : b;
                    u = lower.u;
                    v = lower.v;
                } else {
                    const double f = (t - a.height) / (b.height - a.height);
                    u = a.u + f * (b.u - a.u);
                    v = a.v + f * (b.v - a.v);
                }
            }
            if (!found) {
                const WindLevel* nearest = &levels[0];
                for (const auto& level : levels)
                    if (std::abs(level.height - t) < std::abs(nearest->height - t)) nearest = &level;
                if (std::abs(nearest->height - t) > 200.0) continue;
                u = nearest->u;
                v = nearest->v;
            }
            const bool big = n == 0 || n == 1 || n == 3 || n == 6 || n == 9 || n == 12;
            const auto mx = pixel_coord(px(u)), my = pixel_coord(py(v));
            canvas.fill_circle(mx, my, big ? 7 : 4, rgba(255, 255, 255, 255));
            canvas.draw_circle(mx, my, big ? 7 : 4, height_colour(t));
            if (big) {
                const std::string label = std::to_string(n);
                // my - 11 centres the digit in its marker (at my - 7 its lower half fell outside).
                canvas.draw_text_scaled(label, mx - text_width_scaled(label, 1) / 2, my - 11, rgba(10, 10, 22, 255), 1);
            }
        }
    }

    // Labels of nearby points (weak winds crowd them all near the centre)
    // would cover one another: a label that meets an earlier one moves down or
    // up by a text row, within the label bounds, to the nearest free place.
    // All are drawn after the storm-relative arrows, which would cross them.
    struct Box {
        std::int64_t left, top, right, bottom;
    };
    std::vector<Box> placed;
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t, Color>> labels;
    const auto place_label = [&](const std::string& text, std::int64_t lx, std::int64_t ly, Color colour) {
        const std::int64_t tw = text_width_scaled(text, 1);
        const auto meets = [&](std::int64_t yy) {
            return std::any_of(placed.begin(), placed.end(), [&](const Box& b) {
                return lx - 2 <= b.right && b.left <= lx + tw + 1 && yy - 2 <= b.bottom && b.top <= yy + 20;
            });
        };
        std::int64_t y_free = ly;
        for (int step = 1; step <= 12 && meets(y_free); ++step) {
            const std::int64_t candidate = label_y(ly + (step % 2 ? 1 : -1) * 23 * ((step + 1) / 2));
            if (!meets(candidate)) y_free = candidate;
        }
        if (meets(y_free)) y_free = ly;
        placed.push_back({lx - 2, y_free - 2, lx + tw + 1, y_free + 20});
        labels.emplace_back(text, lx, y_free, colour);
    };

    // A storm-motion label sits right of its marker, or left of it near the panel's right edge.
    const auto motion_label = [&](const std::string& text, std::int32_t mx, std::int32_t my, std::int32_t offset,
                                  Color colour) {
        const std::int32_t tw = text_width_scaled(text, 1);
        std::int64_t lx = std::int64_t(mx) + offset;
        if (lx + tw > std::int64_t(x) + w - 14) lx = std::int64_t(mx) - tw - offset;
        place_label(text, label_x(lx, tw), label_y(std::int64_t(my) - 7), colour);
    };
    const auto rx = pixel_coord(px(data.right_u)), ry = pixel_coord(py(data.right_v));
    canvas.fill_circle(rx, ry, 6, rgba(255, 50, 50, 255));
    canvas.draw_circle(rx, ry, 6, rgba(255, 255, 255, 200));
    motion_label(data.right_label, rx, ry, 11, rgba(255, 50, 50, 255));

    const auto lmx = pixel_coord(px(data.left_u)), lmy = pixel_coord(py(data.left_v));
    canvas.fill_triangle(rgba(60, 130, 255, 255), lmx, lmy - 8, lmx - 7, lmy + 7, lmx + 7, lmy + 7);
    canvas.draw_circle(lmx, lmy, 7, rgba(255, 255, 255, 140));
    motion_label(data.left_label, lmx, lmy, 12, rgba(60, 130, 255, 255));

    const auto mwx = pixel_coord(px(data.mean_u)), mwy = pixel_coord(py(data.mean_v));
    canvas.draw_circle(mwx, mwy, 5, rgba(210, 210, 210, 255));
    motion_label(data.mean_label, mwx, mwy, 10, rgba(210, 210, 210, 255));

    for (const auto& [u, v, text, colour] :
         {std::tuple{data.upshear_u, data.upshear_v, &data.upshear_label, rgba(255, 180, 60, 255)},
          std::tuple{data.downshear_u, data.downshear_v, &data.downshear_label, rgba(60, 220, 255, 255)}}) {
        const auto cxx = pixel_coord(px(u)), cyy = pixel_coord(py(v));
        canvas.draw_line_px(cxx - 5, cyy - 5, cxx + 5, cyy + 5, colour, false);
        canvas.draw_line_px(cxx - 5, cyy + 5, cxx + 5, cyy - 5, colour, false);
        const std::int32_t tw = text_width_scaled(*text, 1);
        place_label(*text, label_x(std::int64_t(cxx) + 8, tw), label_y(std::int64_t(cyy) - 7), colour);
    }

    for (std::size_t i = 0; i < data.sr_layers.size() && i < 3; ++i) {
        const auto& layer = data.sr_layers[i];
        const Color colour = rgba(180, 255, 180, 200);
        const double tx = rx + 0.6 * k * layer.u, ty = ry - 0.6 * k * layer.v;
        canvas.draw_line_aa_wide(colour, rx, ry, tx, ty, 1);
        const double length = std::hypot(tx - rx, ty - ry);
        if (length >= 2.0) {
            const double ex = (tx - rx) / length, ey = (ty - ry) / length, nx = -ey, ny = ex;
            canvas.draw_line_aa(colour, tx, ty, tx - 8 * ex + 4 * nx, ty - 8 * ey + 4 * ny);
            canvas.draw_line_aa(colour, tx, ty, tx - 8 * ex - 4 * nx, ty - 8 * ey - 4 * ny);
        }
        std::string label = layer.label;
        if (const auto at = label.find(" KM SR"); at != std::string::npos) label.erase(at, 6);
        const std::int32_t tw = text_width_scaled(label, 1);
        if (!std::isfinite(tx) || !std::isfinite(ty)) continue;
        place_label(label, label_x(std::int64_t(pixel_coord(tx)) + 4, tw),
                    label_y(std::int64_t(pixel_coord(ty)) + 16 * std::int64_t(i) - 23), colour);
    }

    for (const auto& [text, lx, ly, colour] : labels)
        draw_text_with_bg(canvas, text, static_cast<std::int32_t>(lx), static_cast<std::int32_t>(ly), colour);

    const double angle = data.critical_angle;
    // Both lines sit 18 and 14 pixels higher than at first laid out: a size-2
    // line is 42 pixels high, and at y + h - 30 the verdict ran off the panel.
    canvas.draw_text_scaled("Critical Angle = " + fixed(angle, 0) + " deg", x + 6, y + h - 74,
                            angle >= 80 && angle <= 120 ? rgba(255, 210, 80, 255) : rgba(240, 240, 240, 255), 2);
    const double turning = data.low_level_turning;
    if (turning > 0.5)
        canvas.draw_text_scaled("Temp Adv: WAA (WARM)", x + 6, y + h - 44, rgba(255, 210, 80, 255), 2);
    else if (turning < -0.5)
        canvas.draw_text_scaled("Temp Adv: CAA (COLD)", x + 6, y + h - 44, rgba(100, 160, 255, 255), 2);
    else
        canvas.draw_text_scaled("Temp Adv: NEUTRAL", x + 6, y + h - 44, rgba(150, 150, 165, 255), 2);

    const std::int32_t cw = std::max(w / 2, 100) - 20;
    for (std::int32_t j = 0; j < 6; ++j) {
        const std::int32_t x0 = cx + 10 + (cw * (j / 3)) / 2, y0 = y + h - 62 + 18 * (j % 3);
        for (std::int32_t row = y0 + 3; row <= y0 + 12; ++row) canvas.blend_span(x0, x0 + 11, row, PALETTE[std::size_t(j)].colour);
        canvas.draw_text_scaled(PALETTE[std::size_t(j)].legend, x0 + 16, y0, rgba(150, 150, 165, 255), 1);
    }
}

}  // namespace sounding::render
