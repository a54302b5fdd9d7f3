#include "render/features.hpp"

#include <dlfcn.h>
#include <shapefil.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/fork.hpp"

namespace wrf::render {

namespace fs = std::filesystem;

namespace {

// Any entry whose metadata can be read counts.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

const char* env(const char* name) { return std::getenv(name); }

// Shared line lists, filled once per process (and once more in a forked
// child, which must not wait on a fill its parent had under way).
using Lines = std::shared_ptr<const std::vector<Polyline>>;
using Layers = std::shared_ptr<const std::vector<StyledLonLatLayer>>;

template <class T, class Fill>
std::shared_ptr<const T> filled_once(ForkSafe<std::shared_ptr<const T>>& slot, Fill&& fill) {
    return slot.with([&](std::shared_ptr<const T>& value) {
        if (!value) value = std::make_shared<const T>(fill());
        return value;
    });
}

ForkSafe<Lines> county_cache;
ForkSafe<Lines> fallback_cache;
ForkSafe<Layers> white_cache;
ForkSafe<Layers> filled_cache;

std::vector<Polyline> lines_or_none(const fs::path& path) {
    auto lines = load_lines_from_shapefile(path);
    return lines ? std::move(*lines) : std::vector<Polyline>{};
}

struct Style {
    Color county, states, countries, coastline, lakes;
    std::uint32_t w_states, w_countries, w_coastline, w_lakes;
};

constexpr Style kWhite{rgba(164, 172, 184, 220), rgba(20, 24, 30, 255), rgba(44, 50, 62, 255),
                       rgba(24, 30, 40, 255),    rgba(124, 138, 152, 255), 2, 2, 2, 1};
constexpr Style kFilled{0, rgba(20, 24, 30, 255), rgba(74, 82, 96, 255), rgba(32, 40, 50, 255),
                        rgba(118, 136, 154, 220), 1, 1, 2, 1};

// The layers from one directory of Natural Earth files at one scale; empty
// when none of its files gives lines.
std::vector<StyledLonLatLayer> layers_from(const fs::path& dir, const std::string& scale, bool white) {
    const Style& st = white ? kWhite : kFilled;
    const auto file = [&](const char* stem) { return dir / ("ne_" + scale + "_" + stem + ".shp"); };
    std::vector<Polyline> coast = lines_or_none(file("coastline"));
    std::vector<Polyline> lakes = lines_or_none(file("lakes"));
    std::vector<Polyline> countries = lines_or_none(file("admin_0_boundary_lines_land"));
    std::vector<Polyline> states = lines_or_none(file("admin_1_states_provinces_lines"));
    std::vector<StyledLonLatLayer> out;
    const auto push = [&](std::vector<Polyline>&& lines, Color c, std::uint32_t w, FeatureKind k) {
        if (!lines.empty()) out.push_back({std::move(lines), c, w, k});
    };
    if (white) push(load_us_county_lines(), st.county, 1, FeatureKind::counties);
    push(std::move(states), st.states, st.w_states, FeatureKind::states);
    push(std::move(countries), st.countries, st.w_countries, FeatureKind::countries);
    push(std::move(coast), st.coastline, st.w_coastline, FeatureKind::coastline);
    push(std::move(lakes), st.lakes, st.w_lakes, FeatureKind::lakes);
    return out;
}

}  // namespace

std::optional<fs::path> workspace_basemap_subdir(const std::string& name) {
    if (const char* dir = env("TORVEL_BASEMAP_DIR")) {
        const fs::path p = fs::path(dir) / name;
        if (entry_exists(p)) return p;
    }
    if (const char* dir = env("TORVEL_ASSETS_DIR")) {
        const fs::path p = fs::path(dir) / "basemap" / name;
        if (entry_exists(p)) return p;
    }
    // Two levels above this library's source directory (native/render).
    const fs::path own = WRF_RENDER_SOURCE_DIR;
    if (own.has_parent_path() && own.parent_path().has_parent_path() &&
        own.parent_path() != own.parent_path().parent_path()) {
        const fs::path root = own.parent_path().parent_path();
        for (const fs::path& p : {root / "assets" / "basemap" / name, root / "quellmoor" / "assets" / "basemap" / name}) {
            if (entry_exists(p)) return p;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> cartopy_natural_earth_root() {
    const char* home = env("USERPROFILE");
    if (home == nullptr) home = env("HOME");
    if (home == nullptr) return std::nullopt;
    const fs::path p = fs::path(home) / ".local" / "share" / "cartopy" / "shapefiles" / "natural_earth";
    if (entry_exists(p)) return p;
    return std::nullopt;
}

std::optional<fs::path> packaged_basemap_subdir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&packaged_basemap_subdir), &info) == 0 || info.dli_fname == nullptr) {
        return std::nullopt;
    }
    const fs::path p = fs::path(info.dli_fname).parent_path() / "assets" / "basemap" / "natural_earth_110m";
    if (entry_exists(p)) return p;
    return std::nullopt;
}

std::vector<fs::path> default_conus_feature_paths() {
    const auto root = cartopy_natural_earth_root();
    if (!root) return {};
    return {*root / "physical" / "ne_10m_coastline.shp", *root / "cultural" / "ne_10m_admin_0_boundary_lines_land.shp",
            *root / "cultural" / "ne_50m_admin_1_states_provinces_lines.shp"};
}

std::expected<std::vector<Polyline>, ShapefileError> load_lines_from_shapefile(const fs::path& path) {
    // The library's default hooks print failures; ours stay quiet (callers
    // treat an unreadable file as no lines).
    SAHooks hooks;
    SASetupDefaultHooks(&hooks);
    hooks.Error = [](const char*) {};
    SHPHandle h = SHPOpenLL(path.c_str(), "rb", &hooks);
    if (h == nullptr) return std::unexpected(ShapefileError{"cannot open shapefile " + path.string()});
    const std::unique_ptr<SHPInfo, decltype(&SHPClose)> guard(h, &SHPClose);
    int count = 0, type = 0;
    SHPGetInfo(h, &count, &type, nullptr, nullptr);
    std::vector<Polyline> out;
    for (int i = 0; i < count; ++i) {
        SHPObject* raw = SHPReadObject(h, i);
        if (raw == nullptr) {
            return std::unexpected(ShapefileError{"cannot read shape " + std::to_string(i) + " of " + path.string()});
        }
        const std::unique_ptr<SHPObject, decltype(&SHPDestroyObject)> shape(raw, &SHPDestroyObject);
        if (shape->nSHPType != SHPT_ARC && shape->nSHPType != SHPT_POLYGON) continue;
        const int parts = shape->nParts;
        const int n = shape->nVertices;
        for (int part = 0; part < parts; ++part) {
            const int begin = shape->panPartStart[part];
            const int end = part + 1 < parts ? shape->panPartStart[part + 1] : n;
            if (begin < 0 || end > n || end - begin < 2) continue;
            Polyline line;
            line.reserve(static_cast<std::size_t>(end - begin));
            for (int v = begin; v < end; ++v) line.emplace_back(shape->padfX[v], shape->padfY[v]);
            out.push_back(std::move(line));
        }
    }
    return out;
}

std::vector<Polyline> load_us_county_lines() {
    return *filled_once(county_cache, [] {
        const auto dir = workspace_basemap_subdir("us_counties_5m");
        return dir ? lines_or_none(*dir / "cb_2023_us_county_5m.shp") : std::vector<Polyline>{};
    });
}

std::vector<Polyline> load_default_conus_features() {
    return *filled_once(fallback_cache, [] {
        std::vector<Polyline> all;
        for (const fs::path& p : default_conus_feature_paths()) {
            auto lines = load_lines_from_shapefile(p);
            if (!lines) continue;
            all.insert(all.end(), std::make_move_iterator(lines->begin()), std::make_move_iterator(lines->end()));
        }
        return all;
    });
}

std::vector<StyledLonLatLayer> build_conus_features(bool white) {
    std::optional<fs::path> dir = workspace_basemap_subdir("natural_earth_10m");
    std::string scale = "10m";
    if (!dir) {
        dir = workspace_basemap_subdir("natural_earth_110m");
        scale = "110m";
    }
    if (dir) {
        auto layers = layers_from(*dir, scale, white);
        if (!layers.empty()) return layers;
    }
    std::vector<Polyline> fallback = load_default_conus_features();
    if (fallback.empty()) {
        // Nothing in the workspace or the cache: the package's own 1:110m lines.
        if (const auto own = packaged_basemap_subdir()) {
            auto layers = layers_from(*own, "110m", white);
            if (!layers.empty()) return layers;
        }
    }
    const Style& st = white ? kWhite : kFilled;
    return {StyledLonLatLayer{std::move(fallback), st.coastline, 2, FeatureKind::coastline}};
}

std::vector<StyledLonLatLayer> load_styled_conus_features_for(bool white) {
    return *filled_once(white ? white_cache : filled_cache, [white] { return build_conus_features(white); });
}

std::vector<StyledLonLatLayer> load_styled_basemap_features_for(bool white) {
    return load_styled_conus_features_for(white);
}

}  // namespace wrf::render
