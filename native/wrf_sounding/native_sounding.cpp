#include "native_sounding.hpp"

#include <algorithm>
#include <cmath>

#include "render/compositor.hpp"
#include "render/features.hpp"
#include "render/format.hpp"
#include "render/png.hpp"
#include "render/text.hpp"
#include "base/text.hpp"

namespace wrf::sounding {

namespace sr = ::sounding::render;
using wrf::render::Raster;
using namespace table;

namespace {

constexpr double kAspect = 1.0300429184549356;  // 480/466, the map's pixel aspect
constexpr std::int32_t kMapX = 1188, kMapY = 110, kMapW = 480, kMapH = 466;
constexpr double kDegToRad = 0.017453292519943295;

bool valid_half(const std::optional<double>& h) { return h && std::isfinite(*h) && *h > 0; }

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(std::clamp(v, -1e9, 1e9))); }

// One-pixel line, clipped pixel by pixel to the map frame.
void frame_line(Raster& r, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Color c) {
    const std::int64_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // Both ends far outside the frame on one side: nothing to draw.
    if ((x0 < kMapX && x1 < kMapX) || (x0 > kMapX + kMapW - 1 && x1 > kMapX + kMapW - 1) ||
        (y0 < kMapY && y1 < kMapY) || (y0 > kMapY + kMapH - 1 && y1 > kMapY + kMapH - 1))
        return;
    std::int64_t err = dx + dy;
    for (std::int64_t guard = 0; guard < 4 * (kMapW + kMapH) + dx - dy; ++guard) {
        if (x0 >= kMapX && x0 < kMapX + kMapW && y0 >= kMapY && y0 < kMapY + kMapH)
            wrf::render::blend_pixel(r, x0, y0, c);
        if (x0 == x1 && y0 == y1) break;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) err += dy, x0 += sx;
        if (e2 <= dx) err += dx, y0 += sy;
    }
}

struct Projection {
    double south, west, north, east, lon_centre;
    // Longitudes taken to the centre's side of the date line first.
    double x(double lon) const {
        const double l = lon_centre + std::remainder(lon - lon_centre, 360.0);
        return kMapX + kMapW * (l - west) / std::max(east - west, 1e-9);
    }
    double y(double lat) const { return kMapY + kMapH * (north - lat) / std::max(north - south, 1e-9); }
};

const char* caption(const SoundingLocation& loc, bool box) {
    if (!box) return "point sample";
    const std::string sel = loc.selection.value_or("");
    if (sel == "MedianProfile") return "box median";
    if (sel == "MostUnstableColumn") return "most-unstable column in box";
    return "box mean";
}

void draw_locator_marker(Raster& r, const Projection& pr, double lat, double lon) {
    const double x = pr.x(lon), y = pr.y(lat);
    if (!(x >= kMapX && x <= kMapX + kMapW && y >= kMapY && y <= kMapY + kMapH)) return;
    const auto cx = round_half_away(x), cy = round_half_away(y);
    for (int j = -12; j <= 12; ++j)
        for (int i = -12; i <= 12; ++i) {
            const int d = i * i + j * j;
            if (d <= 81) wrf::render::blend_pixel(r, cx + i, cy + j, RED);
            else if (d >= 132 && d <= 156) wrf::render::blend_pixel(r, cx + i, cy + j, VALUE);
        }
}

void draw_locator(Raster& r, const ::sounding::Profile& profile, const SoundingLocation& loc) {
    fill(r, 1176, 44, 1679, 603, CARD);
    hline(r, 1176, 1679, 44, RULE);
    hline(r, 1176, 1679, 603, RULE);
    const bool box = box_mode(loc);
    heading(r, box ? "BOX FOOTPRINT" : "SOUNDING LOCATION", 1190, 58);
    const double lat = loc.latitude.value_or(profile.station.lat);
    const double lon = loc.longitude.value_or(profile.station.lon);
    right_text(r, sr::fixed(lat, 3) + ", " + sr::fixed(lon, 3), 1666, 64, MUTED, 3);

    fill(r, kMapX, kMapY, kMapX + kMapW - 1, kMapY + kMapH - 1, BACKGROUND);
    const auto extent = locator_extent(loc, lat, lon);
    if (extent) {
        const auto [south, west, north, east] = *extent;
        const Projection pr{south, west, north, east, (west + east) / 2};
        const double widest = std::max(north - south, east - west);
        const double step = widest > 3 ? 1.0 : widest > 1.25 ? 0.5 : 0.25;
        for (double g = std::ceil(south / step) * step; g <= north; g += step) {
            const auto y = round_half_away(pr.y(g));
            frame_line(r, kMapX, y, kMapX + kMapW - 1, y, CARD_RULE);
        }
        for (double g = std::ceil(west / step) * step; g <= east; g += step) {
            const auto x = round_half_away(kMapX + kMapW * (g - west) / std::max(east - west, 1e-9));
            frame_line(r, x, kMapY, x, kMapY + kMapH - 1, CARD_RULE);
        }
        for (const auto& layer : wrf::render::load_styled_basemap_features_for(true)) {
            const Color c = layer.width < 2 ? wrf::render::rgba(72, 82, 100, 255) : wrf::render::rgba(128, 143, 164, 255);
            for (const auto& line : layer.lines) {
                for (std::size_t k = 1; k < line.size(); ++k) {
                    const double x0 = pr.x(line[k - 1].first), x1 = pr.x(line[k].first);
                    // A segment that wraps round the globe would streak across the map.
                    if (std::abs(x1 - x0) > kMapW * 180.0 / std::max(east - west, 1e-9)) continue;
                    frame_line(r, round_half_away(x0), round_half_away(pr.y(line[k - 1].second)),
                               round_half_away(x1), round_half_away(pr.y(line[k].second)), c);
                }
            }
        }
        if (box) {
            // The footprint as requested (the chosen column of a most-unstable
            // box may lie anywhere inside it).
            double s, w, n, e;
            if (loc.box_bounds) {
                const auto& b = *loc.box_bounds;
                s = b[0], w = b[1], n = b[2];
                e = b[1] + 2 * loc.box_half_lon.value_or(0.0);
            } else {
                s = lat - loc.box_half_lat.value_or(0.0), n = lat + loc.box_half_lat.value_or(0.0);
                w = lon - loc.box_half_lon.value_or(0.0), e = lon + loc.box_half_lon.value_or(0.0);
            }
            const double xw = pr.x(w), xe = xw + (e - w) * kMapW / std::max(east - west, 1e-9);
            const auto x0 = round_half_away(xw), x1 = round_half_away(xe);
            const auto y0 = round_half_away(pr.y(n)), y1 = round_half_away(pr.y(s));
            frame_line(r, x0, y0, x1, y0, ORANGE);
            frame_line(r, x0, y1, x1, y1, ORANGE);
            frame_line(r, x0, y0, x0, y1, ORANGE);
            frame_line(r, x1, y0, x1, y1, ORANGE);
        }
        draw_locator_marker(r, pr, lat, lon);
    }
    const Color outline = CARD_RULE;
    hline(r, kMapX, kMapX + kMapW - 1, kMapY, outline);
    hline(r, kMapX, kMapX + kMapW - 1, kMapY + kMapH - 1, outline);
    vline(r, kMapX, kMapY, kMapY + kMapH - 1, outline);
    vline(r, kMapX + kMapW - 1, kMapY, kMapY + kMapH - 1, outline);
    text(r, caption(loc, box), 1190, 568, MUTED, 3);
}

void draw_locator_summary(Raster& r, const sr::ParamTableData& d, const ::sounding::params::ComputedParams& params,
                          const SoundingLocation& loc) {
    fill(r, 1176, 604, 1679, 1163, CARD);
    hline(r, 1176, 1679, 604, RULE);
    hline(r, 1176, 1679, 1163, RULE);
    heading(r, "SOUNDING SUMMARY", 1190, 618);
    const auto& sfc = d.parcels[0];
    const auto row = [&](const char* label, double value, const char* unit, std::int32_t xl, std::int32_t xr,
                         std::int32_t y, Color colour) {
        text(r, label, xl, y, LABEL, 3);
        right_text(r, fmt_unit(value, unit, 0), xr, y - 1, std::isfinite(value) ? colour : MUTED, 3);
    };
    text(r, "ENERGY", 1190, 682, LABEL, 3);
    const std::pair<const char*, double> energy[] = {{"SB CAPE", sfc.cape},
                                                     {"SB ECAPE", sfc.ecape},
                                                     {"ML CAPE", d.parcels[1].cape},
                                                     {"MU CAPE", d.parcels[2].cape},
                                                     {"DCAPE", d.dcape}};
    for (std::size_t k = 0; k < 5; ++k)
        row(energy[k].first, energy[k].second, "J/kg", 1190, 1412, static_cast<std::int32_t>(722 + 32 * k),
            cape_colour(energy[k].second));
    text(r, "LEVELS", 1440, 682, LABEL, 3);
    const std::pair<const char*, double> levels[] = {
        {"LCL", sfc.lcl}, {"LFC", sfc.lfc}, {"EL", sfc.el}, {"WB Zero", d.wbz_lvl}, {"Freezing", d.frz_lvl}};
    for (std::size_t k = 0; k < 5; ++k)
        row(levels[k].first, levels[k].second, "m", 1440, 1662, static_cast<std::int32_t>(722 + 32 * k),
            k == 3 ? GREEN : VALUE);
    // Rows 32 apart and the shear rows in two columns: at 36 apart the last
    // energy row ran into this heading and the source box hid the last shear row.
    text(r, "SHEAR / MOTION", 1190, 894, LABEL, 3);
    const auto& s3 = d.shear[3];
    const auto& s6 = d.shear[6];
    const auto& eff = d.shear[2];
    const std::tuple<const char*, double, const char*> shear[] = {{"0-3km SRH", s3.srh, "m2/s2"},
                                                                  {"Eff SRH", eff.srh, "m2/s2"},
                                                                  {"0-3km Shear", s3.shear, "kt"},
                                                                  {"0-6km Shear", s6.shear, "kt"}};
    for (std::size_t k = 0; k < 4; ++k)
        row(std::get<0>(shear[k]), std::get<1>(shear[k]), std::get<2>(shear[k]), k < 2 ? 1190 : 1440,
            k < 2 ? 1412 : 1662, static_cast<std::int32_t>(940 + 36 * (k % 2)), VALUE);
    (void)params;

    fill(r, 1190, 1034, 1661, 1145, CARD);
    text(r, "SOURCE", 1200, 1044, LABEL, 4);
    right_text(r, "MODEL PROFILE", 1652, 1046, VALUE, 3);
    text(r, "method  " + loc.selection.value_or("point"), 1200, 1094, VALUE, 3);
    right_text(r, loc.winds_earth_relative ? "winds earth-rel." : "winds grid-rel.", 1652, 1094,
               loc.winds_earth_relative ? MUTED : ORANGE, 3);
    std::string last;
    if (box_mode(loc)) {
        last = valid_half(loc.box_half_lat) && valid_half(loc.box_half_lon)
                   ? "box     " + sr::fixed(2 * *loc.box_half_lat, 2) + " x " + sr::fixed(2 * *loc.box_half_lon, 2) +
                         " deg"
                   : "box     --";
    } else {
        last = loc.latitude && loc.longitude && std::isfinite(*loc.latitude) && std::isfinite(*loc.longitude)
                   ? "center  " + sr::fixed(*loc.latitude, 3) + ", " + sr::fixed(*loc.longitude, 3)
                   : "center  --";
    }
    text(r, last, 1200, 1125, VALUE, 3);
}

std::string title_of(const ::sounding::Profile& profile) {
    const auto trim = [](const std::string& s) {
        const auto b = s.find_first_not_of(" \t\r\n\f\v");
        if (b == std::string::npos) return std::string();
        return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
    };
    const std::string s = trim(profile.station.station), t = trim(profile.station.time);
    std::string title = "Brivane Sounding Analysis";
    if (!s.empty() && !t.empty()) return title + " - " + s + " - " + t;
    if (!s.empty() || !t.empty()) return title + " - " + (s.empty() ? t : s);
    return title;
}

}  // namespace

bool box_mode(const SoundingLocation& loc) {
    if (valid_half(loc.box_half_lat) || valid_half(loc.box_half_lon)) return true;
    if (!loc.selection) return false;
    const std::string sel = wrf::to_lower_ascii(*loc.selection);
    return sel == "box-mean" || sel == "box_mean";
}

std::optional<std::array<double, 4>> locator_extent(const SoundingLocation& loc, double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    // A requested box is centred, whichever column was chosen in it.
    if (loc.box_bounds && valid_half(loc.box_half_lat)) lat = ((*loc.box_bounds)[0] + (*loc.box_bounds)[2]) / 2;
    if (loc.box_bounds && loc.box_half_lon) lon = (*loc.box_bounds)[1] + *loc.box_half_lon;
    double dlat = valid_half(loc.box_half_lat) ? std::max(3.2 * *loc.box_half_lat, 0.55) : 1.25;
    double dlon = valid_half(loc.box_half_lon) ? std::max(3.2 * *loc.box_half_lon, 0.55)
                                               : 1.25 / std::max(std::abs(std::cos(lat * kDegToRad)), 0.35);
    const double c = std::max(std::abs(std::cos(lat * kDegToRad)), 0.25);
    if (c * dlon / std::max(dlat, 0.001) < kAspect) dlon = dlat * kAspect / c;
    else dlat = c * dlon / kAspect;
    dlat = std::clamp(dlat, 0.35, 8.0);
    dlon = std::clamp(dlon, 0.35, 12.0);
    return std::array<double, 4>{std::max(lat - dlat, -89.0), lon - dlon, std::min(lat + dlat, 89.0), lon + dlon};
}

void redraw_title_and_table(Raster& r, const ::sounding::Profile& profile,
                            const ::sounding::params::ComputedParams& params, const SoundingLocation& location) {
    const sr::ParamTableData d = table_data(profile, params);
    fill(r, 0, 0, r.width - 1, 43, wrf::render::rgba(18, 22, 31, 255));
    hline(r, 0, r.width - 1, 43, RULE);
    wrf::render::draw_centered_text_line_with_factor(r, title_of(profile), 3, VALUE, 3, FACTOR);
    draw_locator(r, profile, location);
    draw_locator_summary(r, d, params, location);
    draw_table(r, profile, params, d);
}

std::expected<std::vector<std::uint8_t>, std::string> replace_title_and_table(
    const std::vector<std::uint8_t>& png, const ::sounding::Profile& profile,
    const ::sounding::params::ComputedParams& params, const EcapeRecords&, const SoundingLocation& location) {
    auto raster = wrf::render::decode_png(png);
    if (!raster) return std::unexpected(raster.error());
    Raster& r = *raster;
    if (r.width >= 2400 && r.height >= 1800) redraw_title_and_table(r, profile, params, location);
    return wrf::render::encode_png(r.width, r.height, r.pixels);
}

SoundingResult<NativeSounding> NativeSounding::from_column(const SoundingColumn& column) {
    auto profile = column.to_profile();
    if (!profile) return std::unexpected(profile.error());
    NativeSounding ns{::sounding::params::compute_all_params(*profile), {}, std::move(*profile), {}};
    const auto& m = column.metadata;
    ns.location = {m.latitude, m.longitude, m.box_half_lat, m.box_half_lon, m.selection, m.box_bounds,
                   m.winds_earth_relative};
    ns.ecape.fill(ns.params.ecape_sfc);  // all NaN until computed
    if (const auto inputs = ecape_profile_inputs(ns.profile, m.ground_height_m)) {
        ns.ecape = {verified_ecape_parcel(*inputs, EcapeParcelType::SurfaceBased),
                    verified_ecape_parcel(*inputs, EcapeParcelType::MixedLayer),
                    verified_ecape_parcel(*inputs, EcapeParcelType::MostUnstable)};
    }
    // The compositor's table and this image's read the same records.
    ns.params.ecape_sfc = ns.ecape[0];
    ns.params.ecape_ml = ns.ecape[1];
    ns.params.ecape_mu = ns.ecape[2];
    return ns;
}

SoundingResult<std::vector<std::uint8_t>> NativeSounding::render_full_png() const {
    // The compositor's raster is repainted in place: the same pixels as
    // encoding it, decoding and repainting, without a full-image PNG round trip.
    sr::Canvas canvas = sr::compose_full_sounding(profile, params);
    Raster r{canvas.width, canvas.height, std::move(canvas.pixels)};
    if (r.width >= 2400 && r.height >= 1800) redraw_title_and_table(r, profile, params, location);
    auto png = wrf::render::encode_png(r.width, r.height, r.pixels);
    if (!png) return std::unexpected(SoundingError{SoundingErrorKind::Image, png.error()});
    return std::move(*png);
}

}  // namespace wrf::sounding
