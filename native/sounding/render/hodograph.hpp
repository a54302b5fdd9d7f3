#pragma once
// The hodograph panel: the wind profile in the u-v plane coloured by height,
// with storm motions, storm-relative layers, critical angle and turning.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "canvas.hpp"
#include "profile.hpp"

namespace sounding::render {

struct WindLevel {
    double height;  // metres above ground
    double u, v;    // knots
};

struct SRWindLayer {
    std::string label;
    double u, v;
};

struct HodographData {
    std::vector<WindLevel> levels;  // ascending in height
    std::string right_label;
    double right_u = 0, right_v = 0;
    std::string left_label;
    double left_u = 0, left_v = 0;
    std::string mean_label;
    double mean_u = 0, mean_v = 0;
    std::string upshear_label;
    double upshear_u = 0, upshear_v = 0;
    std::string downshear_label;
    double downshear_u = 0, downshear_v = 0;
    std::vector<SRWindLayer> sr_layers;
    double critical_angle = 0;
    double low_level_turning = 0;  // degrees, positive when the wind veers with height
};

// Everything the hodograph shows, from the profile's winds. Fails with the
// text of a failing Bunkers motion, Corfidi vector or 0-6 km mean wind.
std::expected<HodographData, std::string> hodograph_data_from_profile(const Profile& profile);

// The palette colour of a height above ground.
Color height_colour(double height);

void draw_hodograph(Canvas& canvas, const HodographData& data, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h);
// Size-1 text on a darkened box.
void draw_text_with_bg(Canvas& canvas, std::string_view text, std::int32_t x, std::int32_t y, Color colour);
// Darkens rows y0..y1 and columns x0..x1 in place, as a blend of (10, 10, 22) at 180/255.
void darken_box(Canvas& canvas, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1);
// Fills rows y..y+h-1, columns x..x+w-1 (clipped) with colour, unblended.
void fill_panel(Canvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Color colour);

}  // namespace sounding::render
