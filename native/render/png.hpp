#pragma once
// 8-bit RGBA PNG encoding and decoding (libpng).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "request.hpp"

namespace wrf::render {

// The zlib level the sounding images are written with, chosen by measuring
// size against time on full images (benchmarks/native/sounding_render.cpp).
inline constexpr int PNG_LEVEL = 1;

// Row filters: none, Up, or libpng's per-row choice among all five.
enum class PngFilters { None, Up, All };
inline constexpr PngFilters PNG_FILTERS = PngFilters::Up;

// pixels holds width·height·4 bytes R, G, B, A, rows top to bottom.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> pixels,
                                                                 int level = PNG_LEVEL,
                                                                 PngFilters filters = PNG_FILTERS);
// Any PNG, returned as 8-bit RGBA.
std::expected<Raster, std::string> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace wrf::render
