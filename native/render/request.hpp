#pragma once
// Types the rendering support library shares with its callers.
#include <cstdint>
#include <vector>

namespace wrf::render {

// 0xAABBGGRR: red in the low byte, alpha in the high byte.
using Color = std::uint32_t;

constexpr Color rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return Color(r) | Color(g) << 8 | Color(b) << 16 | Color(a) << 24;
}

// 4 bytes per pixel R, G, B, A; rows top to bottom.
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

}  // namespace wrf::render
