#include "panels.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "format.hpp"
#include "hodograph.hpp"

namespace sounding::render {

namespace {

constexpr std::array<Color, 4> SLINKY_COLOURS = {rgba(255, 80, 80, 255), rgba(80, 255, 80, 255),
                                                 rgba(80, 160, 255, 255), rgba(200, 100, 255, 255)};

Color slinky_colour(double height) {
    return height < 3000 ? SLINKY_COLOURS[0] : height < 6000 ? SLINKY_COLOURS[1] : height < 9000 ? SLINKY_COLOURS[2] : SLINKY_COLOURS[3];
}

}  // namespace

void draw_storm_slinky(Canvas& canvas, const std::vector<SlinkyPoint>& points, std::optional<double> angle,
                       std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    fill_panel(canvas, x, y, w, h, rgba(18, 18, 32, 255));
    canvas.draw_rect(x, y, w, h, rgba(60, 60, 85, 255));
    canvas.draw_rect(x + 1, y + 1, w - 2, h - 2, rgba(40, 40, 60, 255));
    const char* title = "Storm Slinky";
    // Size 1: a size-2 line is 42 pixels high and the rule at y + 30 would cross it.
    canvas.draw_text_scaled(title, x + (w - text_width_scaled(title, 1)) / 2, y + 5, rgba(0, 255, 255, 255), 1);
    canvas.draw_line_px(x + 2, y + 30, std::int64_t(x) + w - 2, y + 30, rgba(60, 60, 85, 255));
    if (points.empty()) {
        canvas.draw_text_scaled("No Data", x + w / 2 - 24, y + h / 2, rgba(140, 140, 150, 255), 1);
        return;
    }
    double largest = 4.0;
    for (const auto& p : points) largest = std::max(largest, std::sqrt(p.u * p.u + p.v * p.v));
    const std::int32_t d = std::min(h - 74, w - 56);
    const std::int32_t cx = x + w / 2, cy = y + 38 + d / 2;
    const double half = d / 2.0;
    const double s = (half - 8.0) / largest;

    canvas.draw_line_px(std::int64_t(cx) - d / 2, cy, std::int64_t(cx) + d / 2, cy, rgba(45, 45, 65, 255));
    canvas.draw_line_px(cx, y + 38, cx, std::int64_t(y) + 38 + d, rgba(45, 45, 65, 255));
    for (const double fraction : {0.33, 0.66}) {
        const std::int32_t r = pixel_coord(fraction * largest * s);
        if (r >= 5) canvas.draw_circle(cx, cy, r, rgba(40, 40, 60, 255));
    }
    canvas.draw_text_scaled(fixed(largest, 0) + " kt radius", x + 12, y + 42, rgba(140, 140, 150, 255), 2);

    const auto map = [&](const SlinkyPoint& p) {
        return std::pair{double(cx) + pixel_coord(s * p.u), double(cy) - pixel_coord(s * p.v)};
    };
    for (std::size_t i = 1; i < points.size(); ++i) {
        const auto [x0, y0] = map(points[i - 1]);
        const auto [x1, y1] = map(points[i]);
        canvas.draw_line_aa_wide(rgba(120, 120, 150, 200), x0, y0, x1, y1, 1);
    }
    for (const auto& p : points) {
        const auto [px, py] = map(p);
        canvas.fill_circle(pixel_coord(px), pixel_coord(py), 7, slinky_colour(p.height));
        canvas.draw_circle(pixel_coord(px), pixel_coord(py), 7, rgba(255, 255, 255, 255));
    }
    if (angle) {
        const std::string text = fixed(*angle, 0) + " deg";
        canvas.draw_text_scaled(text, x + w - 12 - text_width_scaled(text, 2), y + 42, rgba(255, 255, 255, 255), 2);
    }
    const std::array<const char*, 4> legend = {"0-3km", "3-6km", "6-9km", "9+km"};
    for (std::int32_t j = 0; j < 4; ++j) {
        canvas.fill_circle(x + 14, y + h - 98 + 24 * j, 5, SLINKY_COLOURS[std::size_t(j)]);
        canvas.draw_text_scaled(legend[std::size_t(j)], x + 28, y + h - 104 + 24 * j, rgba(230, 230, 230, 255), 1);
    }
}

}  // namespace sounding::render
