// Basemap line work: the shapefile reader on files written here, the
// directory search, the layer styles, and the process-wide caches. Scenarios
// that fill a cache run in a forked child, so each starts with empty caches.
#include <doctest/doctest.h>
#include <shapefil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "render/features.hpp"

namespace fs = std::filesystem;
using namespace wrf::render;

namespace {

const fs::path kShared = fs::path(WRF_SHARED_DATA) / "basemap";

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/wrf_basemap_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct Part {
    int type;
    std::vector<std::vector<std::pair<double, double>>> parts;
};

void write_shapefile(const fs::path& path, int type, const std::vector<Part>& shapes) {
    SHPHandle h = SHPCreate(path.c_str(), type);
    REQUIRE(h != nullptr);
    for (const Part& s : shapes) {
        std::vector<int> starts;
        std::vector<double> x, y, z;
        for (const auto& part : s.parts) {
            starts.push_back(static_cast<int>(x.size()));
            for (auto [a, b] : part) {
                x.push_back(a);
                y.push_back(b);
                z.push_back(1.0);
            }
        }
        SHPObject* o = SHPCreateObject(s.type, -1, static_cast<int>(starts.size()), starts.data(), nullptr,
                                       static_cast<int>(x.size()), x.data(), y.data(), z.data(), nullptr);
        SHPWriteObject(h, -1, o);
        SHPDestroyObject(o);
    }
    SHPClose(h);
}

// Runs f in a forked child with fresh process-wide caches; returns what it printed.
std::string in_child(const std::function<std::string()>& f) {
    int fds[2];
    REQUIRE(pipe(fds) == 0);
    const pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        close(fds[0]);
        const std::string out = f();
        const ssize_t written = write(fds[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status));
    return out;
}

std::string summary(const std::vector<StyledLonLatLayer>& layers) {
    std::string s;
    for (const auto& l : layers) {
        s += std::to_string(static_cast<int>(l.kind)) + ":" + std::to_string(l.width) + ":" + std::to_string(l.color) +
             ":" + std::to_string(l.lines.size()) + " ";
    }
    return s;
}

std::size_t lines_in(const fs::path& p) {
    auto lines = load_lines_from_shapefile(p);
    REQUIRE(lines);
    return lines->size();
}

void copy_as(const fs::path& from_stem, const fs::path& to_stem) {
    fs::create_directories(to_stem.parent_path());
    for (const char* ext : {".shp", ".shx", ".dbf"}) {
        fs::copy_file(from_stem.string() + ext, to_stem.string() + ext);
    }
}

}  // namespace

TEST_CASE("shapefile reader: polylines give parts, polygons rings, other types nothing") {
    TempDir tmp;
    const fs::path arcs = tmp.path / "arcs.shp";
    write_shapefile(arcs, SHPT_ARC,
                    {{SHPT_ARC, {{{0, 0}, {1, 1}, {2, 0}}, {{5, 5}}, {{3, 3}, {4, 4}}}},  // the 1-point part is dropped
                     {SHPT_NULL, {}}});
    auto lines = load_lines_from_shapefile(arcs);
    REQUIRE(lines);
    REQUIRE(lines->size() == 2);
    CHECK((*lines)[0] == Polyline{{0, 0}, {1, 1}, {2, 0}});
    CHECK((*lines)[1] == Polyline{{3, 3}, {4, 4}});

    // A polygon with a hole: two rings, closing points kept.
    const fs::path poly = tmp.path / "poly.shp";
    write_shapefile(poly, SHPT_POLYGON,
                    {{SHPT_POLYGON, {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}, {{2, 2}, {4, 2}, {4, 4}, {2, 2}}}}});
    lines = load_lines_from_shapefile(poly);
    REQUIRE(lines);
    REQUIRE(lines->size() == 2);
    CHECK(lines->front().size() == 5);
    CHECK(lines->front().front() == lines->front().back());

    const fs::path points = tmp.path / "points.shp";
    write_shapefile(points, SHPT_POINT, {{SHPT_POINT, {{{1, 2}}}}});
    const fs::path arcz = tmp.path / "arcz.shp";
    write_shapefile(arcz, SHPT_ARCZ, {{SHPT_ARCZ, {{{0, 0}, {1, 1}}}}});
    for (const fs::path& p : {points, arcz}) {
        lines = load_lines_from_shapefile(p);
        REQUIRE(lines);
        CHECK(lines->empty());
    }

    CHECK_FALSE(load_lines_from_shapefile(tmp.path / "missing.shp"));
    // A file cut short mid-record: an error, not the shapes read so far.
    const auto size = fs::file_size(poly);
    fs::resize_file(poly, size - 24);
    CHECK_FALSE(load_lines_from_shapefile(poly));
}

TEST_CASE("basemap search: environment first, then the source tree; the home cache") {
    if (!fs::exists(kShared)) return;
    TempDir tmp;
    const std::string out = in_child([&] {
        setenv("TORVEL_BASEMAP_DIR", kShared.c_str(), 1);
        setenv("TORVEL_ASSETS_DIR", tmp.path.c_str(), 1);
        std::string s = workspace_basemap_subdir("natural_earth_110m").value_or("none").string() + "|";
        // Set but without the directory: falls through (the source tree ships no 10m lines).
        s += workspace_basemap_subdir("natural_earth_10m").value_or("none").string() + "|";
        fs::create_directories(tmp.path / "basemap" / "natural_earth_10m");
        s += workspace_basemap_subdir("natural_earth_10m").value_or("none").string() + "|";
        unsetenv("USERPROFILE");
        setenv("HOME", tmp.path.c_str(), 1);
        s += cartopy_natural_earth_root() ? "cache" : "nocache";
        fs::create_directories(tmp.path / ".local/share/cartopy/shapefiles/natural_earth");
        s += cartopy_natural_earth_root() ? "|cache" : "|nocache";
        setenv("USERPROFILE", (tmp.path / "elsewhere").c_str(), 1);  // set: HOME is not consulted
        s += cartopy_natural_earth_root() ? "|cache" : "|nocache";
        return s;
    });
    CHECK(out == (kShared / "natural_earth_110m").string() + "|none|" + (tmp.path / "basemap/natural_earth_10m").string() +
                     "|nocache|cache|nocache");
}

TEST_CASE("basemap layers: 110m fallback scale, both styles, county lines only in the white style, cached") {
    if (!fs::exists(kShared)) return;
    TempDir tmp;
    const fs::path ne = kShared / "natural_earth_110m";
    const std::size_t coast = lines_in(ne / "ne_110m_coastline.shp"), lakes = lines_in(ne / "ne_110m_lakes.shp"),
                      countries = lines_in(ne / "ne_110m_admin_0_boundary_lines_land.shp"),
                      states = lines_in(ne / "ne_110m_admin_1_states_provinces_lines.shp");
    // County lines: any polyline file under the county name.
    copy_as(ne / "ne_110m_lakes", tmp.path / "us_counties_5m" / "cb_2023_us_county_5m");
    fs::create_directory_symlink(ne, tmp.path / "natural_earth_110m");

    const std::string out = in_child([&] {
        setenv("TORVEL_BASEMAP_DIR", tmp.path.c_str(), 1);
        std::string s = summary(load_styled_basemap_features_for(false)) + "|" +
                        summary(load_styled_basemap_features_for(true)) + "|";
        // The caches answer now, whatever the file system says.
        setenv("TORVEL_BASEMAP_DIR", "/nonexistent", 1);
        s += summary(load_styled_basemap_features_for(false));
        return s;
    });
    const auto layer = [](int kind, int width, Color c, std::size_t n) {
        return std::to_string(kind) + ":" + std::to_string(width) + ":" + std::to_string(c) + ":" + std::to_string(n) +
               " ";
    };
    const std::string filled = layer(3, 1, rgba(20, 24, 30, 255), states) + layer(2, 1, rgba(74, 82, 96, 255), countries) +
                               layer(0, 2, rgba(32, 40, 50, 255), coast) + layer(1, 1, rgba(118, 136, 154, 220), lakes);
    const std::string white = layer(4, 1, rgba(164, 172, 184, 220), lakes) + layer(3, 2, rgba(20, 24, 30, 255), states) +
                              layer(2, 2, rgba(44, 50, 62, 255), countries) + layer(0, 2, rgba(24, 30, 40, 255), coast) +
                              layer(1, 1, rgba(124, 138, 152, 255), lakes);
    CHECK(out == filled + "|" + white + "|" + filled);
}

TEST_CASE("basemap fallback: an empty data directory gives the home cache's lines as one coastline layer") {
    if (!fs::exists(kShared)) return;
    TempDir tmp;
    const fs::path ne = kShared / "natural_earth_110m";
    const fs::path cache = tmp.path / "home/.local/share/cartopy/shapefiles/natural_earth";
    copy_as(ne / "ne_110m_coastline", cache / "physical" / "ne_10m_coastline");
    copy_as(ne / "ne_110m_admin_0_boundary_lines_land", cache / "cultural" / "ne_10m_admin_0_boundary_lines_land");
    copy_as(ne / "ne_110m_admin_1_states_provinces_lines", cache / "cultural" / "ne_50m_admin_1_states_provinces_lines");
    fs::create_directories(tmp.path / "basemap" / "natural_earth_10m");  // exists, but holds no files
    const std::size_t all = lines_in(ne / "ne_110m_coastline.shp") +
                            lines_in(ne / "ne_110m_admin_0_boundary_lines_land.shp") +
                            lines_in(ne / "ne_110m_admin_1_states_provinces_lines.shp");

    const auto run = [&](bool with_cache) {
        return in_child([&] {
            setenv("TORVEL_BASEMAP_DIR", (tmp.path / "basemap").c_str(), 1);
            unsetenv("USERPROFILE");
            setenv("HOME", with_cache ? (tmp.path / "home").c_str() : tmp.path.c_str(), 1);
            return summary(build_conus_features(true));
        });
    };
    CHECK(run(true) == "0:2:" + std::to_string(rgba(24, 30, 40, 255)) + ":" + std::to_string(all) + " ");
    // Nothing anywhere (the test binary has no packaged copy beside it): one layer, no lines.
    CHECK(run(false) == "0:2:" + std::to_string(rgba(24, 30, 40, 255)) + ":0 ");
}
