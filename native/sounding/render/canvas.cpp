#include "canvas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "render/glyph_design.hpp"

namespace sounding::render {

namespace {

constexpr double MAX_LINE_PIXELS = 10000.0;

std::uint8_t channel(Color colour, int c) { return static_cast<std::uint8_t>(colour >> (8 * c)); }
Color with_alpha(Color colour, std::uint32_t alpha) { return (colour & 0x00FFFFFF) | std::min<std::uint32_t>(alpha, 255) << 24; }
std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

double text_pixel_size(std::int32_t level) {
    const std::int32_t s = std::max(level, 1);
    return 22.0 + 20.0 * (s - 1);
}

// The midpoint circle walk of one octant: each(x, i) for every step, x the
// outer and i the inner offset; the callers mirror it into all eight.
template <class Each>
void midpoint_circle(std::int32_t radius, Each&& each) {
    std::int64_t x = radius, i = 0, d = 1 - static_cast<std::int64_t>(radius);
    while (x >= i) {
        each(x, i);
        ++i;
        if (d < 0) {
            d += 2 * i + 1;
        } else {
            --x;
            d += 2 * (i - x) + 1;
        }
    }
}

}  // namespace

const std::shared_ptr<const wrf::render::Face>& text_font() {
    static std::once_flag once;
    static std::shared_ptr<const wrf::render::Face> face;
    std::call_once(once, [] { face = wrf::render::parse_builtin_face(false); });
    return face;
}

Canvas Canvas::create(std::uint32_t width, std::uint32_t height, Color colour) {
    Canvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < canvas.pixels.size(); i += 4)
        for (int c = 0; c < 4; ++c) canvas.pixels[i + static_cast<std::size_t>(c)] = channel(colour, c);
    return canvas;
}

void Canvas::put_pixel_blend(std::int64_t x, std::int64_t y, Color colour) {
    const std::uint32_t alpha = colour >> 24;
    if (alpha == 0 || !contains(x, y)) return;
    std::uint8_t* px = at(x, y);
    if (alpha == 255) {
        for (int c = 0; c < 3; ++c) px[c] = channel(colour, c);
    } else {
        const float a = static_cast<float>(alpha) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            const float v = a * static_cast<float>(channel(colour, c)) + (1.0f - a) * static_cast<float>(px[c]);
            px[c] = static_cast<std::uint8_t>(std::min(std::trunc(v), 255.0f));
        }
    }
    px[3] = 255;
}

void Canvas::put_pixel(std::int64_t x, std::int64_t y, Color colour) {
    if (!contains(x, y)) return;
    std::uint8_t* px = at(x, y);
    for (int c = 0; c < 4; ++c) px[c] = channel(colour, c);
}

void Canvas::blend_span(std::int64_t x0, std::int64_t x1, std::int64_t y, Color colour) {
    if (y < 0 || y >= height) return;
    if (x0 > x1) std::swap(x0, x1);
    for (std::int64_t x = std::max<std::int64_t>(x0, 0); x <= std::min<std::int64_t>(x1, std::int64_t(width) - 1); ++x)
        put_pixel_blend(x, y, colour);
}

void Canvas::draw_line_px(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color colour,
                          bool blend) {
    const std::int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    if (dx > MAX_LINE_PIXELS || -dy > MAX_LINE_PIXELS) return;
    const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx + dy;
    for (;;) {
        blend ? put_pixel_blend(x0, y0, colour) : put_pixel(x0, y0, colour);
        if (x0 == x1 && y0 == y1) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void Canvas::draw_line_aa(Color colour, double x0, double y0, double x1, double y1) {
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    double a0 = steep ? y0 : x0, b0 = steep ? x0 : y0, a1 = steep ? y1 : x1, b1 = steep ? x1 : y1;
    if (a0 > a1) {
        std::swap(a0, a1);
        std::swap(b0, b1);
    }
    const double g = std::abs(a1 - a0) < 0.001 ? 1.0 : (b1 - b0) / (a1 - a0);
    const std::int64_t i0 = round_half_away(a0), i1 = round_half_away(a1);
    if (i1 - i0 > 10000) return;
    const double alpha = colour >> 24;
    for (std::int64_t i = i0; i <= i1; ++i) {
        const double m = b0 + (static_cast<double>(i) - a0 + 1.0) * g;
        const double f = m - std::floor(m);
        // floor, not trunc: the same for m >= 0, and a line just above or left
        // of the canvas must not fold onto row or column 0.
        const auto minor = static_cast<std::int64_t>(std::floor(m));
        const auto near_alpha = static_cast<std::uint32_t>(std::trunc((1.0 - f) * alpha));
        const auto far_alpha = static_cast<std::uint32_t>(std::trunc(f * alpha));
        if (steep) {
            put_pixel_blend(minor, i, with_alpha(colour, near_alpha));
            put_pixel_blend(minor + 1, i, with_alpha(colour, far_alpha));
        } else {
            put_pixel_blend(i, minor, with_alpha(colour, near_alpha));
            put_pixel_blend(i, minor + 1, with_alpha(colour, far_alpha));
        }
    }
}

void Canvas::draw_line_aa_wide(Color colour, double x0, double y0, double x1, double y1, int half) {
    const double length = std::max(std::hypot(x1 - x0, y1 - y0), 1.0);
    const double nx = -(y1 - y0) / length, ny = (x1 - x0) / length;
    for (int k = -half; k <= half; ++k) draw_line_aa(colour, x0 + k * nx, y0 + k * ny, x1 + k * nx, y1 + k * ny);
}

void Canvas::draw_thick_dashed_line(Color colour, int thickness, double x0, double y0, double x1, double y1,
                                    double dash, double gap) {
    if (!(dash > 0)) return;  // no piece would ever end
    gap = std::max(gap, 0.0);
    const double length = std::max(std::hypot(x1 - x0, y1 - y0), 1.0);
    const double nx = -(y1 - y0) / length, ny = (x1 - x0) / length;
    const int half = thickness / 2;
    for (int k = -half; k <= half; ++k) {
        const double ax = x0 + k * nx, ay = y0 + k * ny, bx = x1 + k * nx, by = y1 + k * ny;
        if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by)) continue;
        const double len = std::hypot(bx - ax, by - ay);
        if (!(len >= 1.0 && len <= MAX_LINE_PIXELS)) continue;
        const double ux = (bx - ax) / len, uy = (by - ay) / len;
        for (double pos = 0.0; pos < len; pos += dash + gap) {
            const double end = std::min(pos + dash, len);
            draw_line_aa(colour, ax + ux * pos, ay + uy * pos, ax + ux * end, ay + uy * end);
        }
    }
}

void Canvas::fill_triangle(Color colour, double x1, double y1, double x2, double y2, double x3, double y3) {
    const double area2 = (x2 - x1) * (y3 - y1) - (x3 - x1) * (y2 - y1);
    if (!(std::abs(area2) >= 1e-6)) return;
    const double left = std::max(std::floor(std::min({x1, x2, x3})), 0.0);
    const double right = std::min(std::ceil(std::max({x1, x2, x3})), static_cast<double>(width) - 1);
    const double top = std::max(std::floor(std::min({y1, y2, y3})), 0.0);
    const double bottom = std::min(std::ceil(std::max({y1, y2, y3})), static_cast<double>(height) - 1);
    for (double y = top; y <= bottom; ++y)
        for (double x = left; x <= right; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            const double w1 = ((x2 - px) * (y3 - py) - (x3 - px) * (y2 - py)) / area2;
            const double w2 = ((x3 - px) * (y1 - py) - (x1 - px) * (y3 - py)) / area2;
            const double w3 = ((x1 - px) * (y2 - py) - (x2 - px) * (y1 - py)) / area2;
            if (w1 >= 0 && w2 >= 0 && w3 >= 0)
                put_pixel_blend(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), colour);
        }
}

void Canvas::draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Color colour) {
    midpoint_circle(radius, [&](std::int64_t x, std::int64_t i) {
        for (const auto& [px, py] : {std::pair{x, i}, {i, x}, {-i, x}, {-x, i}, {-x, -i}, {-i, -x}, {i, -x}, {x, -i}})
            put_pixel_blend(cx + px, cy + py, colour);
    });
}

void Canvas::fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Color colour) {
    if (radius < 0) return;
    midpoint_circle(radius, [&](std::int64_t x, std::int64_t i) {
        blend_span(cx - x, cx + x, std::int64_t(cy) + i, colour);
        blend_span(cx - x, cx + x, std::int64_t(cy) - i, colour);
        blend_span(cx - i, cx + i, std::int64_t(cy) + x, colour);
        blend_span(cx - i, cx + i, std::int64_t(cy) - x, colour);
    });
}

void Canvas::draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Color colour) {
    const std::int64_t right = std::int64_t(x) + w - 1, bottom = std::int64_t(y) + h - 1;
    if (w > 0 && w <= 10001) {
        blend_span(x, right, y, colour);
        blend_span(x, right, bottom, colour);
    }
    if (h > 0 && h <= 10001)
        for (std::int64_t row = y; row <= bottom; ++row) {
            put_pixel_blend(x, row, colour);
            put_pixel_blend(right, row, colour);
        }
}

void Canvas::draw_wind_barb(Color colour, int thickness, double x, double y, double u, double v, double length) {
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    const double s = std::sqrt(u * u + v * v);
    if (s < 2.5) {
        fill_circle(static_cast<std::int32_t>(round_half_away(x)), static_cast<std::int32_t>(round_half_away(y)), 2,
                    colour);
        return;
    }
    const double dx = -u / s, dy = v / s;
    const int half = thickness <= 1 ? 0 : thickness / 2;
    draw_line_aa_wide(colour, x + length * dx, y + length * dy, x, y, half);

    const double spacing = std::max(0.16 * length, 2.0), w = 0.25 * length, f = 0.4 * length, lean = 0.125 * length;
    const double nx = -dy, ny = dx;  // feathers stand off this side of the staff
    int n = static_cast<int>(std::floor((s + 2.5) / 5.0) * 5.0);
    double c = length;
    const int edge_half = (thickness + 1) / 2;
    while (n >= 50) {
        const double px = x + c * dx, py = y + c * dy;
        const double qx = px + f * nx - lean * dx, qy = py + f * ny - lean * dy;
        const double rx = px - w * dx, ry = py - w * dy;
        fill_triangle(colour, px, py, qx, qy, rx, ry);
        draw_line_aa_wide(colour, px, py, qx, qy, edge_half);
        draw_line_aa_wide(colour, qx, qy, rx, ry, edge_half);
        draw_line_aa_wide(colour, rx, ry, px, py, edge_half);
        n -= 50;
        c -= w + spacing;
    }
    while (n >= 10) {
        const double px = x + c * dx, py = y + c * dy;
        draw_line_aa_wide(colour, px, py, px + f * nx + lean * dx, py + f * ny + lean * dy, half);
        n -= 10;
        c -= spacing;
    }
    if (n >= 5) {
        // A lone half feather is set in from the tip so it does not read as a full one.
        if (c == length) c -= 1.5 * spacing;
        const double px = x + c * dx, py = y + c * dy;
        draw_line_aa_wide(colour, px, py, px + f / 2 * nx + w / 4 * dx, py + f / 2 * ny + w / 4 * dy, half);
    }
}

std::array<std::uint16_t, 10> char_bitmap(char32_t c) {
    std::array<std::uint16_t, 10> out{};
    if (c < 0x20 || c > 0x7E) return out;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    const auto rows = wrf::render::glyph_rows(c);
    // The 5 x 8 design sits in columns 1-5 and rows 1-8 of the 7 x 10 cell.
    for (int r = 0; r < wrf::render::GLYPH_ROWS; ++r) out[static_cast<std::size_t>(r + 1)] = static_cast<std::uint16_t>(rows[r] << 1);
    return out;
}

void Canvas::draw_char(char32_t c, std::int32_t x, std::int32_t y, Color colour) {
    const auto glyph = char_bitmap(c);
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < 7; ++col)
            if (glyph[static_cast<std::size_t>(row)] & (1u << (6 - col))) put_pixel_blend(std::int64_t(x) + col, std::int64_t(y) + row, colour);
}

std::int32_t text_width_scaled(std::string_view text, std::int32_t level) {
    return text_width_scaled(text_font().get(), text, level);
}

std::int32_t text_width_scaled(const wrf::render::Face* face, std::string_view text, std::int32_t level) {
    if (face) return static_cast<std::int32_t>(std::min<std::uint32_t>(face->measure(text, text_pixel_size(level)), INT32_MAX));
    if (text.empty()) return 0;
    const std::int64_t width = (static_cast<std::int64_t>(text.size()) * 8 - 1) * std::max(level, 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>(width, INT32_MAX));
}

void Canvas::draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, Color colour, std::int32_t level) {
    draw_text_scaled(text_font().get(), text, x, y, colour, level);
}

void Canvas::draw_text_scaled(const wrf::render::Face* face, std::string_view text, std::int32_t x, std::int32_t y,
                              Color colour, std::int32_t level) {
    if (face) {
        const double alpha = colour >> 24;
        face->draw(text, text_pixel_size(level), x, y, [&](std::int32_t px, std::int32_t py, double cover) {
            put_pixel_blend(px, py, with_alpha(colour, static_cast<std::uint32_t>(std::min(std::round(cover * alpha), 255.0))));
        });
        return;
    }
    const std::int64_t advance = 8 * std::int64_t(std::max(level, 1));
    std::int64_t pen = x;
    for (char32_t c : wrf::render::decode_utf8(text)) {
        if (pen > INT32_MAX) break;
        draw_char(c, static_cast<std::int32_t>(pen), y, colour);
        pen += advance;
    }
}

void Canvas::composite(const Canvas& src, std::int64_t x, std::int64_t y) {
    for (std::int64_t row = 0; row < src.height; ++row) {
        const std::int64_t ty = y + row;
        if (ty < 0 || ty >= height) continue;
        for (std::int64_t col = 0; col < src.width; ++col) {
            const std::int64_t tx = x + col;
            if (tx < 0 || tx >= width) continue;
            const std::uint8_t* s = src.at(col, row);
            std::uint8_t* t = at(tx, ty);
            const float a = static_cast<float>(s[3]) / 255.0f;
            for (int c = 0; c < 3; ++c)
                t[c] = static_cast<std::uint8_t>(std::min(std::trunc(a * s[c] + (1.0f - a) * t[c]), 255.0f));
            t[3] = 255;
        }
    }
}

}  // namespace sounding::render
