#include "extract.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "diag/humidity.hpp"
#include "diag/pressure.hpp"
#include "file/grid.hpp"

namespace wrf::sounding {

namespace {

constexpr double kKnotsPerMs = 1.9438444924406046;
constexpr double kEarthRadiusM = 6370000.0;
constexpr double kRadPerDeg = 0.017453292519943295;
constexpr int kMercator = 3;

SoundingError error(SoundingErrorKind kind, std::string text) { return {kind, std::move(text)}; }
std::unexpected<SoundingError> failure(SoundingErrorKind kind, std::string text) {
    return std::unexpected(error(kind, std::move(text)));
}
std::unexpected<SoundingError> engine_failure(const WrfError& e) {
    return failure(SoundingErrorKind::Engine, e.display());
}

std::unexpected<SoundingError> invalid(const std::string& field, const std::string& detail) {
    return failure(SoundingErrorKind::InvalidData, "field `" + field + "` contains invalid data: " + detail);
}

Result<VarOutput> compute(WrfFile& file, const char* name, std::size_t t, const char* units = nullptr) {
    ComputeOpts opts;
    if (units) opts.units = units;
    return getvar(file, name, t, opts);
}

// Great-circle distance in metres.
double distance_m(double lat1, double lon1, double lat2, double lon2) {
    const double p1 = lat1 * kRadPerDeg, p2 = lat2 * kRadPerDeg;
    const double dp = p2 - p1, dl = std::remainder(lon2 - lon1, 360.0) * kRadPerDeg;
    const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 2.0 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(a)));
}

std::string time_label(const WrfFile& file, std::size_t t) {
    if (auto times = file.times(); times && t < times->size()) return (*times)[t];
    return "timeidx=" + std::to_string(t);
}

// Level-by-level mean or median of values[k * np + p] over the np points.
std::vector<double> aggregate_levels(std::vector<double> values, std::size_t nz, std::size_t np, bool median) {
    std::vector<double> column(nz);
    for (std::size_t k = 0; k < nz; ++k) {
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(k * np);
        const auto last = first + static_cast<std::ptrdiff_t>(np);
        if (!median) {
            double sum = 0;
            for (auto it = first; it != last; ++it) sum += *it;
            column[k] = sum / double(np);
            continue;
        }
        // IEEE total order, so NaN values sort last.
        std::sort(first, last, [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : (!std::isnan(a) && a < b); });
        const std::size_t m = np / 2;
        column[k] = np % 2 ? first[m] : (first[m - 1] + first[m]) / 2.0;
    }
    return column;
}

// The columns of a catalog variable's values at the points, one point
// formula applied to the base fields' values there: the same numbers as the
// whole-grid row, without computing the grid for a few columns.
class Columns {
public:
    Columns(WrfFile& file, const std::vector<GridPoint>& points)
        : nz_(file.nz()), plane_(file.ny() * file.nx()), np_(points.size()) {
        for (const auto& [i, j] : points) cells_.push_back(j * file.nx() + i);
    }

    template <class F>
    SoundingResult<std::vector<double>> of(const char* name, std::initializer_list<const Result<SharedField>*> inputs,
                                           F formula) const {
        std::vector<const double*> data;
        for (const auto* in : inputs) {
            if (!*in) return engine_failure((*in).error());
            if ((**in)->size() < nz_ * plane_)
                return failure(SoundingErrorKind::BadShape3d, std::string("field `") + name +
                                                                  "` expected shape [nz, ny, nx], got " +
                                                                  format_shape({(**in)->size()}));
            data.push_back((**in)->data());
        }
        std::vector<double> values(nz_ * np_);
        for (std::size_t k = 0; k < nz_; ++k)
            for (std::size_t p = 0; p < np_; ++p) values[k * np_ + p] = formula(data, k * plane_ + cells_[p]);
        return values;
    }

    std::size_t nz() const { return nz_; }
    std::size_t size() const { return np_; }
    std::size_t cell(std::size_t p) const { return cells_[p]; }

private:
    std::size_t nz_, plane_, np_;
    std::vector<std::size_t> cells_;
};

// Turns the points' grid winds (u[k * np + p]) to earth-relative in place:
// U = u·cos − v·sin, V = u·sin + v·cos, sin negated south of the equator.
// Without the rotation fields a Mercator grid is north-up.
bool rotate_winds(WrfFile& file, std::size_t t, std::vector<double>& u, std::vector<double>& v, const Columns& cols) {
    auto cosa = file.cosalpha(t), sina = file.sinalpha(t), lat = file.xlat(t);
    const std::size_t columns = file.ny() * file.nx();
    const std::size_t np = cols.size();
    if (!cosa || !sina || !lat || (*cosa)->size() < columns || (*sina)->size() < columns ||
        (*lat)->size() < columns) {
        const auto proj = file.global_attr_f64("MAP_PROJ");
        if (proj && *proj == kMercator) return true;
        // Without the rotation fields the catalog's earth-relative row may
        // still turn the winds from the projection; otherwise they stay the grid's.
        ComputeOpts opts;
        const auto uvmet = getvar(file, "uvmet", t, opts);
        if (!uvmet || uvmet->data.size() < 2 * cols.nz() * columns) return false;
        const std::size_t half = uvmet->data.size() / 2;
        for (std::size_t p = 0; p < np; ++p)
            for (std::size_t k = 0; k < cols.nz(); ++k) {
                u[k * np + p] = uvmet->data[k * columns + cols.cell(p)];
                v[k * np + p] = uvmet->data[half + k * columns + cols.cell(p)];
            }
        return true;
    }
    for (std::size_t p = 0; p < np; ++p) {
        const std::size_t c = cols.cell(p);
        const double s = (**lat)[c] < 0.0 ? -(**sina)[c] : (**sina)[c];
        const double co = (**cosa)[c];
        for (std::size_t k = 0; k < cols.nz(); ++k) {
            double& uu = u[k * np + p];
            double& vv = v[k * np + p];
            const double ue = uu * co - vv * s, ve = vv * co + uu * s;
            uu = ue, vv = ve;
        }
    }
    return true;
}

}  // namespace

std::optional<BoxSoundingMethod> parse_box_method(const std::string& text) {
    if (text == "mean" || text == "mean_profile") return BoxSoundingMethod::MeanProfile;
    if (text == "median" || text == "median_profile") return BoxSoundingMethod::MedianProfile;
    if (text == "mu" || text == "most_unstable" || text == "most_unstable_column")
        return BoxSoundingMethod::MostUnstableColumn;
    return std::nullopt;
}

const char* box_method_name(BoxSoundingMethod method) {
    switch (method) {
        case BoxSoundingMethod::MeanProfile: return "MeanProfile";
        case BoxSoundingMethod::MedianProfile: return "MedianProfile";
        case BoxSoundingMethod::MostUnstableColumn: return "MostUnstableColumn";
    }
    return "MeanProfile";
}

double longitude_mean(const std::vector<double>& longitudes) {
    if (longitudes.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto [lo, hi] = std::minmax_element(longitudes.begin(), longitudes.end());
    double sum = 0;
    if (!(*hi - *lo > 180.0)) {
        for (double x : longitudes) sum += x;
        return sum / double(longitudes.size());
    }
    // Points on both sides of the date line: average on the eastern side.
    for (double x : longitudes) sum += x < 0.0 ? x + 360.0 : x;
    const double mean = sum / double(longitudes.size());
    return mean > 180.0 ? mean - 360.0 : mean;
}

std::expected<void, SoundingError> SoundingColumn::validate() const {
    const std::size_t n = pressure_hpa.size();
    if (n < 2)
        return failure(SoundingErrorKind::TooFewValues,
                       "field `pressure_hpa` needs at least 2 values, got " + std::to_string(n));
    const std::pair<const char*, const std::vector<double>*> fields[] = {
        {"pressure_hpa", &pressure_hpa}, {"height_m_msl", &height_m_msl}, {"temperature_c", &temperature_c},
        {"dewpoint_c", &dewpoint_c},     {"u_ms", &u_ms},                 {"v_ms", &v_ms},
        {"omega_pa_s", &omega_pa_s}};
    for (const auto& [name, values] : fields) {
        const bool may_be_empty = values == &omega_pa_s;
        if (values->size() != n && !(may_be_empty && values->empty()))
            return failure(SoundingErrorKind::LengthMismatch, "field `" + std::string(name) +
                                                                  "` length mismatch: expected " + std::to_string(n) +
                                                                  ", got " + std::to_string(values->size()));
    }
    for (const auto& [name, values] : fields) {
        for (std::size_t i = 0; i < values->size(); ++i)
            if (!std::isfinite((*values)[i])) return invalid(name, "non-finite value at index " + std::to_string(i));
    }
    const auto between = [](std::size_t i) {
        return " between levels " + std::to_string(i - 1) + " and " + std::to_string(i);
    };
    for (std::size_t i = 1; i < n; ++i) {
        if (pressure_hpa[i] > pressure_hpa[i - 1] + 1e-6)
            return invalid("pressure_hpa", "value increased from " + format_shortest(pressure_hpa[i - 1]) + " to " +
                                               format_shortest(pressure_hpa[i]) + between(i));
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (height_m_msl[i] + 1e-6 < height_m_msl[i - 1])
            return invalid("height_m_msl", "value decreased from " + format_shortest(height_m_msl[i - 1]) + " to " +
                                               format_shortest(height_m_msl[i]) + between(i));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (dewpoint_c[i] > temperature_c[i] + 0.1)
            return invalid("dewpoint_c", "dewpoint " + format_shortest(dewpoint_c[i]) + " C exceeds temperature " +
                                             format_shortest(temperature_c[i]) + " C at level " + std::to_string(i));
    }
    return {};
}

SoundingResult<::sounding::Profile> SoundingColumn::to_profile() const {
    if (auto ok = validate(); !ok) return std::unexpected(ok.error());
    std::vector<double> u(u_ms.size()), v(v_ms.size());
    for (std::size_t k = 0; k < u.size(); ++k) u[k] = u_ms[k] * kKnotsPerMs;
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = v_ms[k] * kKnotsPerMs;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto& m = metadata;
    ::sounding::StationInfo station{m.source, m.time_label, m.latitude.value_or(nan), m.longitude.value_or(nan),
                                    m.extra_location.value_or(nan)};
    auto profile = ::sounding::Profile::from_uv(pressure_hpa, height_m_msl, temperature_c, dewpoint_c, u, v,
                                                omega_pa_s, std::move(station));
    if (!profile) return failure(SoundingErrorKind::ProfileBuild, profile.error().display());
    return std::move(*profile);
}

SoundingResult<std::vector<double>> aggregate_profile(const std::string& name, const VarOutput& out,
                                                      const std::vector<GridPoint>& points, bool median) {
    if (out.shape.size() != 3)
        return failure(SoundingErrorKind::BadShape3d,
                       "field `" + name + "` expected shape [nz, ny, nx], got " + format_shape(out.shape));
    const std::size_t nz = out.shape[0], ny = out.shape[1], nx = out.shape[2], np = points.size();
    std::vector<double> values(nz * np);
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t p = 0; p < np; ++p)
            values[k * np + p] = out.data[(k * ny + points[p].second) * nx + points[p].first];
    return aggregate_levels(std::move(values), nz, np, median);
}

SoundingResult<SoundingColumn> assemble_column(WrfFile& file, const std::vector<GridPoint>& points, bool median,
                                               std::size_t timeidx) {
    // The engine's own time check and cache step, as getvar takes them.
    if (timeidx >= file.nt())
        return engine_failure(WrfError{ErrorKind::InvalidParam, "timeidx " + std::to_string(timeidx) +
                                                                    " out of range (file has " +
                                                                    std::to_string(file.nt()) + " times)"});
    for (const auto& [i, j] : points) {
        if (i >= file.nx() || j >= file.ny())
            return failure(SoundingErrorKind::PointOutsideGrid, "point i/j (" + std::to_string(i) + ", " +
                                                                    std::to_string(j) + ") is outside grid nx=" +
                                                                    std::to_string(file.nx()) +
                                                                    ", ny=" + std::to_string(file.ny()));
    }
    if (points.empty()) return failure(SoundingErrorKind::EmptyBox, "box selection did not include any grid points");
    file.prepare_cache_for_time(timeidx);
    const std::size_t t = timeidx;
    const Columns cols(file, points);
    const auto plain = [](const std::vector<const double*>& d, std::size_t at) { return d[0][at]; };

    // A row that is a base field as it stands.
    const auto field = [&](const char* name, Result<SharedField> (WrfFile::*get)(std::size_t)) {
        const auto in = (file.*get)(t);
        return cols.of(name, {&in}, plain);
    };
    // The catalog rows "pressure", "height", "temp" (degC), "td", "ua", "va".
    auto p = field("pressure", &WrfFile::pressure_hpa);
    if (!p) return std::unexpected(p.error());
    auto z = field("height", &WrfFile::height_msl);
    if (!z) return std::unexpected(z.error());
    auto tc = field("temp", &WrfFile::temperature_c);
    if (!tc) return std::unexpected(tc.error());
    const auto full_p = file.full_pressure(t);
    const auto qv = file.qvapor(t);
    auto td = cols.of("td", {&full_p, &qv}, [](const std::vector<const double*>& d, std::size_t at) {
        return diag::humidity::dewpoint(grid::hpa_point(d[0][at]), d[1][at]);
    });
    if (!td) return std::unexpected(td.error());
    auto u = field("ua", &WrfFile::u_destag);
    if (!u) return std::unexpected(u.error());
    auto v = field("va", &WrfFile::v_destag);
    if (!v) return std::unexpected(v.error());
    // "omega" is optional: a column without it is still a sounding.
    const auto w = file.w_destag(t);
    const auto tk = file.temperature(t);
    auto omega = cols.of("omega", {&w, &full_p, &tk, &qv}, [](const std::vector<const double*>& d, std::size_t at) {
        return diag::pressure::omega_point(d[0][at], d[1][at], d[2][at], d[3][at]);
    });

    SoundingColumn col;
    col.metadata.winds_earth_relative = rotate_winds(file, t, *u, *v, cols);
    const std::size_t nz = cols.nz(), np = cols.size();
    col.pressure_hpa = aggregate_levels(std::move(*p), nz, np, median);
    col.height_m_msl = aggregate_levels(std::move(*z), nz, np, median);
    col.temperature_c = aggregate_levels(std::move(*tc), nz, np, median);
    col.dewpoint_c = aggregate_levels(std::move(*td), nz, np, median);
    col.u_ms = aggregate_levels(std::move(*u), nz, np, median);
    col.v_ms = aggregate_levels(std::move(*v), nz, np, median);
    if (omega) col.omega_pa_s = aggregate_levels(std::move(*omega), nz, np, median);
    // Cloudy model levels are slightly supersaturated; the parcels read them
    // as saturated, and so does the column.
    for (std::size_t k = 0; k < nz; ++k)
        if (col.dewpoint_c[k] > col.temperature_c[k]) col.dewpoint_c[k] = col.temperature_c[k];

    auto lat = file.xlat(timeidx);
    if (!lat) return engine_failure(lat.error());
    auto lon = file.xlong(timeidx);
    if (!lon) return engine_failure(lon.error());
    std::vector<double> lats, lons;
    for (const auto& [i, j] : points) {
        const std::size_t c = j * file.nx() + i;
        if (c < (*lat)->size()) lats.push_back((**lat)[c]);
        if (c < (*lon)->size()) lons.push_back((**lon)[c]);
    }
    auto& m = col.metadata;
    if (!lats.empty()) {
        double sum = 0;
        for (double x : lats) sum += x;
        m.latitude = sum / double(lats.size());
    }
    if (!lons.empty()) m.longitude = longitude_mean(lons);
    if (auto ter = file.terrain(timeidx)) {
        double sum = 0;
        std::size_t count = 0;
        for (const auto& [i, j] : points) {
            const std::size_t c = j * file.nx() + i;
            if (c < (*ter)->size()) sum += (**ter)[c], ++count;
        }
        if (count) m.ground_height_m = sum / double(count);
    }
    m.point_count = points.size();
    m.time_label = time_label(file, timeidx);
    return col;
}

SoundingResult<SoundingColumn> extract_point_ij(WrfFile& file, std::size_t i, std::size_t j, std::size_t timeidx) {
    if (i >= file.nx() || j >= file.ny())
        return failure(SoundingErrorKind::PointOutsideGrid,
                       "point i/j (" + std::to_string(i) + ", " + std::to_string(j) + ") is outside grid nx=" +
                           std::to_string(file.nx()) + ", ny=" + std::to_string(file.ny()));
    auto col = assemble_column(file, {{i, j}}, false, timeidx);
    if (!col) return col;
    col->metadata.grid_i = i;
    col->metadata.grid_j = j;
    col->metadata.selection = "point_ij";
    if (auto ok = col->validate(); !ok) return std::unexpected(ok.error());
    return col;
}

SoundingResult<GridPoint> nearest_point(WrfFile& file, double lat, double lon, std::size_t timeidx) {
    auto xlat = file.xlat(timeidx);
    if (!xlat) return engine_failure(xlat.error());
    auto xlong = file.xlong(timeidx);
    if (!xlong) return engine_failure(xlong.error());
    const std::size_t nx = file.nx(), ny = file.ny();
    const auto& la = **xlat;
    const auto& lo = **xlong;
    if (nx == 0 || ny == 0 || la.size() < nx * ny || lo.size() < nx * ny)
        return failure(SoundingErrorKind::PointOutsideGrid, "the grid has no point nearest to a latitude/longitude");
    std::size_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    bool found = false;
    for (std::size_t c = 0; c < nx * ny; ++c) {
        // Longitudes compared modulo 360, so grids across the date line work.
        const double dlat = la[c] - lat, dlon = std::remainder(lo[c] - lon, 360.0);
        const double d = dlat * dlat + dlon * dlon;
        if (!found || d < best_d) best = c, best_d = d, found = !std::isnan(d);
    }
    const std::size_t i = best % nx, j = best / nx;
    // Any point of the domain lies within about half a diagonal of its
    // nearest grid point; farther than one spacing is outside.
    double spacing = 0;
    const auto neighbour = [&](std::size_t ii, std::size_t jj) {
        const std::size_t c = jj * nx + ii;
        spacing = std::max(spacing, distance_m(la[best], lo[best], la[c], lo[c]));
    };
    if (i > 0) neighbour(i - 1, j);
    if (i + 1 < nx) neighbour(i + 1, j);
    if (j > 0) neighbour(i, j - 1);
    if (j + 1 < ny) neighbour(i, j + 1);
    if (!(spacing > 0)) spacing = std::max(file.dx(), file.dy());
    const double away = distance_m(lat, lon, la[best], lo[best]);
    if (!(away <= spacing)) {
        const auto [lat_lo, lat_hi] = std::minmax_element(la.begin(), la.begin() + nx * ny);
        const auto [lon_lo, lon_hi] = std::minmax_element(lo.begin(), lo.begin() + nx * ny);
        return failure(SoundingErrorKind::PointOutsideDomain,
                       "point lat=" + format_shortest(lat) + ", lon=" + format_shortest(lon) +
                           " is outside the domain (latitude " + format_shortest(*lat_lo) + " to " +
                           format_shortest(*lat_hi) + ", longitude " + format_shortest(*lon_lo) + " to " +
                           format_shortest(*lon_hi) + "): the nearest grid point is " +
                           std::to_string(static_cast<long long>(std::lround(away / 1000.0))) + " km away");
    }
    return GridPoint{i, j};
}

SoundingResult<SoundingColumn> extract_box_latlon(WrfFile& file, BoxSoundingMethod method, std::size_t timeidx,
                                                  double south, double west, double north, double east) {
    auto xlat = file.xlat(timeidx);
    if (!xlat) return engine_failure(xlat.error());
    auto xlong = file.xlong(timeidx);
    if (!xlong) return engine_failure(xlong.error());
    const std::size_t nx = file.nx(), ny = file.ny();
    const double lat_lo = std::min(south, north), lat_hi = std::max(south, north);
    std::vector<GridPoint> inside;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = j * nx + i;
            if (c >= (*xlat)->size() || c >= (*xlong)->size()) continue;
            const double la = (**xlat)[c], lo = (**xlong)[c];
            const bool in_lon = west <= east ? (west <= lo && lo <= east) : (lo >= west || lo <= east);
            if (in_lon && lat_lo <= la && la <= lat_hi) inside.emplace_back(i, j);
        }
    }
    if (inside.empty()) return failure(SoundingErrorKind::EmptyBox, "box selection did not include any grid points");

    SoundingResult<SoundingColumn> col;
    if (method == BoxSoundingMethod::MostUnstableColumn) {
        auto mucape = compute(file, "mucape", timeidx);
        if (!mucape) return engine_failure(mucape.error());
        if (mucape->shape != std::vector<std::size_t>{ny, nx})
            return failure(SoundingErrorKind::BadShape2d,
                           "field `mucape` expected shape [ny, nx], got " + format_shape(mucape->shape));
        GridPoint pick = inside.front();
        double best = -std::numeric_limits<double>::infinity();
        bool found = false;
        for (const auto& p : inside) {
            const double x = mucape->data[p.second * nx + p.first];
            if (std::isfinite(x) && (!found || x > best)) best = x, pick = p, found = true;
        }
        col = extract_point_ij(file, pick.first, pick.second, timeidx);
    } else {
        col = assemble_column(file, inside, method == BoxSoundingMethod::MedianProfile, timeidx);
    }
    if (!col) return col;
    auto& m = col->metadata;
    m.selection = box_method_name(method);
    m.point_count = inside.size();
    m.box_half_lat = std::abs(north - south) / 2.0;
    // West above east crosses the date line: the span runs east from west.
    m.box_half_lon = (west <= east ? east - west : std::fmod(std::fmod(east - west, 360.0) + 360.0, 360.0)) / 2.0;
    m.box_bounds = std::array<double, 4>{lat_lo, west, lat_hi, east};
    if (auto ok = col->validate(); !ok) return std::unexpected(ok.error());
    return col;
}

SoundingResult<SoundingColumn> extract_sounding(WrfFile& file, const SoundingRequest& request, std::size_t timeidx) {
    if (const auto* p = std::get_if<PointIj>(&request)) return extract_point_ij(file, p->i, p->j, timeidx);
    if (const auto* b = std::get_if<Box>(&request))
        return extract_box_latlon(file, b->method, timeidx, b->south, b->west, b->north, b->east);
    const auto& ll = std::get<LatLon>(request);
    auto point = nearest_point(file, ll.lat, ll.lon, timeidx);
    if (!point) return std::unexpected(point.error());
    auto col = extract_point_ij(file, point->first, point->second, timeidx);
    if (col) col->metadata.selection = "nearest";
    return col;
}

}  // namespace wrf::sounding
