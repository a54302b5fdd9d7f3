#pragma once
// One model column at a place in an open file: at grid indices, at the grid
// point nearest a latitude/longitude, or aggregated over a latitude/longitude
// box; its validation and its conversion into the sounding library's Profile.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "engine/compute.hpp"
#include "file/wrf_file.hpp"
#include "profile.hpp"

namespace wrf::sounding {

enum class SoundingErrorKind {
    PointOutsideGrid,
    EmptyBox,
    TooFewValues,
    LengthMismatch,
    InvalidData,
    BadShape3d,
    BadShape2d,
    Engine,
    ProfileBuild,
    Io,
    Image,
    // A latitude/longitude farther from the grid than a grid spacing.
    PointOutsideDomain,
};

struct SoundingError {
    SoundingErrorKind kind;
    std::string text;  // the display text, composed where the error arises

    const std::string& display() const { return text; }
};

template <class T>
using SoundingResult = std::expected<T, SoundingError>;

struct SoundingMetadata {
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> extra_location;
    std::optional<std::size_t> grid_i;
    std::optional<std::size_t> grid_j;
    std::optional<std::size_t> point_count;
    std::optional<double> box_half_lat;
    std::optional<double> box_half_lon;
    std::string source = "WRF";
    std::string time_label;
    std::optional<std::string> selection;
    // The requested box (south, west, north, east), for drawing its footprint
    // where it was asked for rather than around the chosen column.
    std::optional<std::array<double, 4>> box_bounds;
    // Mean terrain height of the column's points (m): the ground the
    // entraining parcel's heights count from.
    std::optional<double> ground_height_m;
    // Whether u/v were turned to earth-relative (or the grid is north-up).
    bool winds_earth_relative = false;
};

struct SoundingColumn {
    std::vector<double> pressure_hpa;
    std::vector<double> height_m_msl;
    std::vector<double> temperature_c;
    std::vector<double> dewpoint_c;
    std::vector<double> u_ms;  // earth-relative where the file allows (see winds_earth_relative)
    std::vector<double> v_ms;
    std::vector<double> omega_pa_s;  // empty when "omega" could not be computed
    SoundingMetadata metadata;

    std::expected<void, SoundingError> validate() const;
    SoundingResult<::sounding::Profile> to_profile() const;
};

enum class BoxSoundingMethod { MeanProfile, MedianProfile, MostUnstableColumn };

// The accepted texts, exact and case-sensitive.
std::optional<BoxSoundingMethod> parse_box_method(const std::string& text);
const char* box_method_name(BoxSoundingMethod method);

struct LatLon {
    double lat, lon;
};
struct PointIj {
    std::size_t i, j;
};
struct Box {
    BoxSoundingMethod method;
    double south, west, north, east;
};
using SoundingRequest = std::variant<LatLon, PointIj, Box>;

SoundingResult<SoundingColumn> extract_sounding(WrfFile& file, const SoundingRequest& request, std::size_t timeidx);
SoundingResult<SoundingColumn> extract_point_ij(WrfFile& file, std::size_t i, std::size_t j, std::size_t timeidx);
SoundingResult<SoundingColumn> extract_box_latlon(WrfFile& file, BoxSoundingMethod method, std::size_t timeidx,
                                                  double south, double west, double north, double east);
// Grid point (i, j) nearest to a latitude/longitude, refused when it lies
// more than about a grid spacing away.
SoundingResult<std::pair<std::size_t, std::size_t>> nearest_point(WrfFile& file, double lat, double lon,
                                                                  std::size_t timeidx);

using GridPoint = std::pair<std::size_t, std::size_t>;  // (i, j)
SoundingResult<SoundingColumn> assemble_column(WrfFile& file, const std::vector<GridPoint>& points, bool median,
                                               std::size_t timeidx);
SoundingResult<std::vector<double>> aggregate_profile(const std::string& name, const VarOutput& out,
                                                      const std::vector<GridPoint>& points, bool median);

// Mean of longitudes that stays on the points' side of the date line.
double longitude_mean(const std::vector<double>& longitudes);

}  // namespace wrf::sounding
