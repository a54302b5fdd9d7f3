#pragma once
// The sounding library's RGBA drawing surface and its primitives. Pixels at
// (x, y), origin top-left; every primitive clips pixel by pixel.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "render/face.hpp"
#include "render/request.hpp"

namespace sounding::render {

using wrf::render::Color;
using wrf::render::rgba;

// A computed pixel position as an integer (truncated), kept far off any canvas
// when it is not finite or wild, so that no conversion overflows.
inline std::int32_t pixel_coord(double v) {
    constexpr double far = 1.0e6;
    if (!(v > -far)) return -static_cast<std::int32_t>(far);
    return static_cast<std::int32_t>(v < far ? v : far);
}

// The canvas engine's face: the built-in Regular face, parsed on first use.
const std::shared_ptr<const wrf::render::Face>& text_font();

class Canvas {
public:
    // Every pixel set to colour (the Part's `new`).
    static Canvas create(std::uint32_t width, std::uint32_t height, Color colour);

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // R, G, B, A per pixel, rows top to bottom

    bool contains(std::int64_t x, std::int64_t y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    std::uint8_t* at(std::int64_t x, std::int64_t y) {
        return pixels.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
    }
    const std::uint8_t* at(std::int64_t x, std::int64_t y) const {
        return pixels.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
    }

    void put_pixel_blend(std::int64_t x, std::int64_t y, Color colour);
    // Writes R, G, B, A unblended.
    void put_pixel(std::int64_t x, std::int64_t y, Color colour);
    // Blends the pixels x0..x1 of row y (inclusive, either order).
    void blend_span(std::int64_t x0, std::int64_t x1, std::int64_t y, Color colour);
    // One-pixel line through integer end points, both included; blended or written.
    void draw_line_px(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color colour,
                      bool blend = true);

    void draw_line_aa(Color colour, double x0, double y0, double x1, double y1);
    // The segment and copies shifted by -half..half pixels along its unit normal.
    void draw_line_aa_wide(Color colour, double x0, double y0, double x1, double y1, int half);
    void draw_thick_dashed_line(Color colour, int thickness, double x0, double y0, double x1, double y1,
                                double dash, double gap);
    void fill_triangle(Color colour, double x1, double y1, double x2, double y2, double x3, double y3);
    void draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Color colour);
    void fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t radius, Color colour);
    void draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Color colour);
    // Speeds in knots; the staff points to where the wind comes from.
    void draw_wind_barb(Color colour, int thickness, double x, double y, double u, double v, double length);

    // Text: the canvas face at a size level, or the 7 x 10 bitmap glyphs.
    void draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, Color colour, std::int32_t level);
    void draw_text_scaled(const wrf::render::Face* face, std::string_view text, std::int32_t x, std::int32_t y,
                          Color colour, std::int32_t level);
    void draw_char(char32_t c, std::int32_t x, std::int32_t y, Color colour);

    // Alpha-composites src with its top-left at (x, y).
    void composite(const Canvas& src, std::int64_t x, std::int64_t y);
};

std::int32_t text_width_scaled(std::string_view text, std::int32_t level);
std::int32_t text_width_scaled(const wrf::render::Face* face, std::string_view text, std::int32_t level);
// Fallback glyph: row r is one word, bits 6 down to 0 the columns 0 to 6.
std::array<std::uint16_t, 10> char_bitmap(char32_t c);

}  // namespace sounding::render
