#pragma once
// Text of the native sounding image: a regular and a bold TrueType face drawn
// anti-aliased into a Raster, with an 8 x 8 bitmap font when no face loads.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "face.hpp"
#include "request.hpp"

namespace wrf::render {

struct FontSet {
    std::shared_ptr<const Face> regular;
    std::shared_ptr<const Face> bold;
};

// Face discovery for one weight: environment, built-in face, files on disk.
std::shared_ptr<const Face> load_font(bool bold);
FontSet load_fonts();
// The process-wide faces, loaded on first use.
const FontSet& fonts();

std::uint32_t measure_text(std::string_view text, std::uint32_t scale, bool bold, double factor);
void draw_text_inner(Raster& raster, std::string_view text, std::int32_t x, std::int32_t y, Color colour,
                     std::uint32_t scale, bool bold, double factor);
// The same with given faces instead of the process-wide ones.
std::uint32_t measure_text(const FontSet& set, std::string_view text, std::uint32_t scale, bool bold, double factor);
void draw_text_inner(const FontSet& set, Raster& raster, std::string_view text, std::int32_t x, std::int32_t y,
                     Color colour, std::uint32_t scale, bool bold, double factor);
void draw_text_line_with_factor(Raster& raster, std::string_view text, std::int32_t x, std::int32_t y,
                                Color colour, std::uint32_t scale, double factor);
void draw_right_text_line_with_factor(Raster& raster, std::string_view text, std::int32_t x_right,
                                      std::int32_t y, Color colour, std::uint32_t scale, double factor);
void draw_centered_text_line_with_factor(Raster& raster, std::string_view text, std::int32_t y, Color colour,
                                         std::uint32_t scale, double factor);
void blend_pixel(Raster& raster, std::int64_t x, std::int64_t y, Color colour);

// The fallback's 8 x 8 glyph of a code point below 128 (row r one byte, bit 0
// the leftmost column); blank otherwise.
std::array<std::uint8_t, 8> basic_latin_glyph(char32_t c);

}  // namespace wrf::render
