// The skew-T diagram of three soundings (an analytic one, a deep moist tropical
// column, a dry high-terrain column) against baselines, and the values column.
#include <doctest/doctest.h>

#include <cmath>

#include "image_baseline.hpp"
#include "render/compositor.hpp"
#include "render/skewt.hpp"
#include "sounding_columns.hpp"

using namespace sounding;
using namespace sounding::render;

namespace {

Profile profile_of(const SoundingColumn& c, std::vector<double> omega = {}) {
    auto prof = Profile::from_uv(c.pres, c.hght, c.tmpc, c.dwpc, c.u, c.v, omega, {"WRF", "t0", NAN, NAN, NAN});
    REQUIRE(prof.has_value());
    return *prof;
}

}  // namespace

TEST_CASE("skew-T diagrams match their baselines") {
    std::vector<double> omega(analytic.pres.size());
    for (std::size_t i = 0; i < omega.size(); ++i) omega[i] = -1.5 * std::sin(double(i) / 5.0);
    for (const auto& [name, profile] : {std::pair{"skewt_analytic", profile_of(analytic, omega)},
                                        std::pair{"skewt_tropical", profile_of(katrina)},
                                        std::pair{"skewt_high_terrain", profile_of(tibet)}}) {
        const Canvas canvas = render_skewt(profile, 1680, 1120);
        check_against_baseline(name, canvas.width, canvas.height, canvas.pixels);
    }
}

TEST_CASE("full sounding images match their baselines and encode as 2400 x 1800 PNG") {
    for (const auto& [name, column] : {std::pair{"full_analytic", &analytic}, std::pair{"full_tropical", &katrina},
                                       std::pair{"full_high_terrain", &tibet}}) {
        const Profile profile = profile_of(*column);
        const auto params = params::compute_all_params(profile);
        const Canvas canvas = compose_full_sounding(profile, params);
        check_against_baseline(name, canvas.width, canvas.height, canvas.pixels);
        const auto png = render_full_sounding(profile, params);
        REQUIRE(png);
        const auto decoded = wrf::render::decode_png(*png);
        REQUIRE(decoded);
        CHECK(decoded->width == 2400);
        CHECK(decoded->height == 1800);
        CHECK(decoded->pixels == canvas.pixels);
    }
}

TEST_CASE("a profile without dewpoints or winds draws no dewpoint trace and no barbs, and still composes") {
    const std::vector<double> missing(analytic.pres.size(), NAN);
    const auto count = [](const Canvas& c, std::int64_t x0, std::int64_t x1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        int n = 0;
        for (std::int64_t y = 0; y < c.height; ++y)
            for (std::int64_t x = x0; x <= x1; ++x) {
                const auto* p = c.at(x, y);
                n += p[0] == r && p[1] == g && p[2] == b;
            }
        return n;
    };
    const std::int64_t region = 1176;  // trunc(0.7 · 1680): barbs stand within 23 pixels left of region − 27.5
    const Canvas full = render_skewt(profile_of(analytic), 1680, 1120);
    CHECK(count(full, 0, region - 1, 50, 255, 50) > 0);
    CHECK(count(full, region - 52, region - 4, 0, 220, 220) > 0);

    auto bare = Profile::from_uv(analytic.pres, analytic.hght, analytic.tmpc, missing, missing, missing, {},
                                 {"", "", NAN, NAN, NAN});
    REQUIRE(bare.has_value());
    const Canvas canvas = render_skewt(*bare, 1680, 1120);
    CHECK(count(canvas, 0, region - 1, 50, 255, 50) == 0);
    CHECK(count(canvas, region - 52, region - 4, 0, 220, 220) == 0);
    const auto params = params::compute_all_params(*bare);
    const auto png = render_full_sounding(*bare, params);
    CHECK(png.has_value());
}
