#pragma once
// The sounding image the Python functions write: the compositor's picture
// with its title bar, locator map, summary panel and parameter table redrawn
// with the text engine.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ecape_summary.hpp"
#include "extract.hpp"
#include "params/parameter_set.hpp"
#include "profile.hpp"
#include "render/param_table.hpp"
#include "render/request.hpp"

namespace wrf::sounding {

// Where the column was taken, as the locator draws it.
struct SoundingLocation {
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> box_half_lat;
    std::optional<double> box_half_lon;
    std::optional<std::string> selection;
    std::optional<std::array<double, 4>> box_bounds;  // south, west, north, east as requested
    bool winds_earth_relative = false;
};

using EcapeRecords = std::array<VerifiedEcapeParcelParams, 3>;  // surface-based, mixed-layer, most-unstable

struct NativeSounding {
    ::sounding::params::ComputedParams params;
    SoundingLocation location;
    ::sounding::Profile profile;
    EcapeRecords ecape;

    static SoundingResult<NativeSounding> from_column(const SoundingColumn& column);
    // The compositor's picture when the redraw fails; an error only when
    // the compositor cannot encode.
    SoundingResult<std::vector<std::uint8_t>> render_full_png() const;
};

std::expected<std::vector<std::uint8_t>, std::string> replace_title_and_table(
    const std::vector<std::uint8_t>& png, const ::sounding::Profile& profile,
    const ::sounding::params::ComputedParams& params, const EcapeRecords& ecape, const SoundingLocation& location);

// The title bar, locator, summary and table painted over the compositor's raster.
void redraw_title_and_table(wrf::render::Raster& raster, const ::sounding::Profile& profile,
                            const ::sounding::params::ComputedParams& params, const SoundingLocation& location);

// "{value:.N} unit", or "--" for a value that is not finite.
std::string fmt_unit(double value, const std::string& unit, int decimals);

// The box mode of the locator: a valid half-span or a box selection.
bool box_mode(const SoundingLocation& location);

// Map extent (south, west, north, east) around a location; nothing when it
// has no finite position.
std::optional<std::array<double, 4>> locator_extent(const SoundingLocation& location, double lat, double lon);

namespace table {
using wrf::render::Color;
inline constexpr Color LABEL = wrf::render::rgba(141, 214, 232, 255);
inline constexpr Color VALUE = wrf::render::rgba(231, 235, 241, 255);
inline constexpr Color MUTED = wrf::render::rgba(145, 154, 168, 255);
inline constexpr Color RULE = wrf::render::rgba(58, 66, 82, 255);
inline constexpr Color CARD_RULE = wrf::render::rgba(34, 41, 54, 255);
inline constexpr Color CARD = wrf::render::rgba(10, 14, 22, 255);
inline constexpr Color BACKGROUND = wrf::render::rgba(7, 10, 16, 255);
inline constexpr Color RED = wrf::render::rgba(255, 86, 95, 255);
inline constexpr Color ORANGE = wrf::render::rgba(255, 151, 79, 255);
inline constexpr Color YELLOW = wrf::render::rgba(255, 210, 88, 255);
inline constexpr Color GREEN = wrf::render::rgba(96, 220, 132, 255);

// The single-precision factor every text call of the image uses.
inline constexpr double FACTOR = static_cast<double>(1.42f);

void hline(wrf::render::Raster& r, std::int64_t x0, std::int64_t x1, std::int64_t y, Color c);
void vline(wrf::render::Raster& r, std::int64_t x, std::int64_t y0, std::int64_t y1, Color c);
void fill(wrf::render::Raster& r, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color c);
void text(wrf::render::Raster& r, const std::string& s, std::int32_t x, std::int32_t y, Color c, std::uint32_t scale);
void right_text(wrf::render::Raster& r, const std::string& s, std::int32_t x, std::int32_t y, Color c,
                std::uint32_t scale);
void heading(wrf::render::Raster& r, const std::string& s, std::int32_t x, std::int32_t y);
Color cape_colour(double cape);

// Table values with the labels of this image (parcel rows "Surface",
// "Mixed-Layer", "Most-Unstable").
::sounding::render::ParamTableData table_data(const ::sounding::Profile& profile,
                                               const ::sounding::params::ComputedParams& params);
void draw_table(wrf::render::Raster& r, const ::sounding::Profile& profile,
                const ::sounding::params::ComputedParams& params, const ::sounding::render::ParamTableData& d);
}  // namespace table

}  // namespace wrf::sounding
