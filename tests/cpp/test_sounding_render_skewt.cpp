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
