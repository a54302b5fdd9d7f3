#pragma once
// Geographic line work for locator maps: coastlines, lakes, country, state
// and county lines from ESRI shapefiles, as longitude/latitude polylines.
// Each file is read at most once per process; callers get their own copies.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/request.hpp"

namespace wrf::render {

using LonLat = std::pair<double, double>;
using Polyline = std::vector<LonLat>;

enum class FeatureKind : std::uint8_t { coastline = 0, lakes = 1, countries = 2, states = 3, counties = 4 };

struct StyledLonLatLayer {
    std::vector<Polyline> lines;
    Color color;
    std::uint32_t width;
    FeatureKind kind;
};

struct ShapefileError {
    std::string message;
};

// The layers of one style (white: dark, heavier lines and county lines).
// Never fails and never empty: without any line work, one layer without lines.
std::vector<StyledLonLatLayer> load_styled_basemap_features_for(bool white);
std::vector<StyledLonLatLayer> load_styled_conus_features_for(bool white);
std::vector<StyledLonLatLayer> build_conus_features(bool white);

// The first existing basemap directory of that name: TORVEL_BASEMAP_DIR,
// TORVEL_ASSETS_DIR/basemap, then the source tree's assets.
std::optional<std::filesystem::path> workspace_basemap_subdir(const std::string& name);
// The Natural Earth cache of the mapping package under the home directory.
std::optional<std::filesystem::path> cartopy_natural_earth_root();
std::vector<std::filesystem::path> default_conus_feature_paths();
// The copy of the 1:110m lines installed with the package, beside the module
// that holds this code; tried after every other source.
std::optional<std::filesystem::path> packaged_basemap_subdir();

// Polylines (type 3) give their parts, polygons (type 5) their rings; other
// shape types are skipped; parts of fewer than 2 points are dropped.
std::expected<std::vector<Polyline>, ShapefileError> load_lines_from_shapefile(const std::filesystem::path& path);

std::vector<Polyline> load_us_county_lines();
std::vector<Polyline> load_default_conus_features();

}  // namespace wrf::render
