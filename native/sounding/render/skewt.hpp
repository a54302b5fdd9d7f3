#pragma once
// The skew-T log-p diagram of one profile, with its hodograph inset and values column.
#include <cstdint>
#include <span>

#include "canvas.hpp"
#include "profile.hpp"

namespace sounding::render {

Canvas render_skewt(const Profile& profile, std::uint32_t width, std::uint32_t height);
// which: false draws tmpc, true dwpc; a 5-pixel-wide line.
void draw_profile_trace(Canvas& canvas, const Profile& profile, bool which, Color colour, double plot_w, double plot_h);
void draw_parcel_trace(Canvas& canvas, std::span<const double> pressures, std::span<const double> temperatures,
                       Color colour, double plot_w, double plot_h);

}  // namespace sounding::render
