#pragma once
// The storm-slinky panel: storm-relative winds along the surface parcel's ascent.
#include <cstdint>
#include <optional>
#include <vector>

#include "canvas.hpp"

namespace sounding::render {

struct SlinkyPoint {
    double height;  // metres above ground
    double u, v;    // storm-relative, knots
};

void draw_storm_slinky(Canvas& canvas, const std::vector<SlinkyPoint>& points, std::optional<double> angle,
                       std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

}  // namespace sounding::render
