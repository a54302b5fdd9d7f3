// What the panels and the table are given: hodograph data, table values and the title.
#include <doctest/doctest.h>

#include <cmath>

#include "render/compositor.hpp"
#include "render/format.hpp"
#include "render/hodograph.hpp"
#include "sounding_columns.hpp"

using namespace sounding;
using namespace sounding::render;

namespace {

Profile profile_of(const SoundingColumn& c, StationInfo station = {"WRF", "t0", NAN, NAN, NAN}) {
    auto prof = Profile::from_uv(c.pres, c.hght, c.tmpc, c.dwpc, c.u, c.v, {}, station);
    REQUIRE(prof.has_value());
    return *prof;
}

}  // namespace

TEST_CASE("hodograph data: levels every 100 m to 14 km, labels from the storm motions, veering is warm advection") {
    const Profile profile = profile_of(analytic);
    const auto data = hodograph_data_from_profile(profile);
    REQUIRE(data);
    REQUIRE(data->levels.size() == 141);
    CHECK(data->levels.front().height == 0);
    CHECK(data->levels.back().height == 14000);
    const auto params = params::compute_all_params(profile);
    CHECK(data->right_label == direction_label(params.bunkers_right.u, params.bunkers_right.v) + " RM");
    CHECK(data->upshear_label.starts_with("UP="));
    CHECK(data->sr_layers.size() == 3);
    CHECK(data->sr_layers[2].label == "8-10 KM SR");
    CHECK(data->low_level_turning > 0.5);  // the analytic wind veers with height

    // A column that ends at 5.5 km has no Bunkers motion: no hodograph.
    CHECK_FALSE(hodograph_data_from_profile(profile_of(katrina)));
}

TEST_CASE("table values: missing entraining values, no effective layer, MMP of a stable column") {
    const Profile stable = profile_of(tibet);
    const auto params = params::compute_all_params(stable);
    const ParamTableData d = param_table_data(stable, params);
    for (const auto& row : d.parcels) {
        CHECK(std::isnan(row.ecape));
        CHECK(std::isnan(row.ncape));
    }
    CHECK(d.parcels[0].cape == doctest::Approx(params.sfc_parcel.cape));
    REQUIRE(std::isnan(params.eff_pbot));
    CHECK(d.shear[2].name == "Eff Inflow");
    CHECK(std::isnan(d.shear[2].srh));
    CHECK(std::isnan(d.shear[2].shear));
    CHECK(std::isnan(d.shear[2].sr_dir));
    CHECK(d.mmp == 0.0);  // most-unstable CAPE below 100 J/kg
    // DwnT is the downdraft's temperature where it reaches the surface, not at its source.
    REQUIRE(params.dcape.trace_pres.size() >= 2);
    CHECK(params.dcape.trace_pres.front() > params.dcape.trace_pres.back());
    CHECK(d.dwn_t == params.dcape.trace_temp.front());
    // Storm motions in the table come from the same "from" direction as the hodograph's labels.
    const auto [dir, speed] = direction_from(params.bunkers_right.u, params.bunkers_right.v, 1e-10);
    CHECK(d.storm_motions[0].direction == dir);
    CHECK(d.storm_motions[0].speed == speed);

    CHECK(lapse_rate_agl(stable, 0, 0.5) != lapse_rate_agl(stable, 0, 0.5));  // thinner than a metre: NaN
    CHECK(lapse_rate_agl(stable, 0, 1000) == doctest::Approx(-(stable.interp_tmpc(stable.pres_at_height(stable.hght[0] + 1000)) - stable.tmpc[0])).epsilon(0.05));
}

TEST_CASE("the title names station and time only when there are any") {
    for (const auto& [station, title] : {std::pair{StationInfo{"", "", NAN, NAN, NAN}, "Brivane Sounding Analysis"},
                                         std::pair{StationInfo{"KOUN", "", NAN, NAN, NAN}, "Brivane Sounding Analysis - KOUN "}}) {
        const Profile profile = profile_of(analytic, station);
        const Canvas canvas = compose_full_sounding(profile, params::compute_all_params(profile));
        std::int64_t left = 2400, right = -1;
        for (std::int64_t y = 0; y < 44; ++y)
            for (std::int64_t x = 0; x < 2400; ++x)
                if (canvas.at(x, y)[0] != 30) left = std::min(left, x), right = std::max(right, x);
        const std::int64_t width = text_width_scaled(title, 1);
        CAPTURE(title);
        CHECK(std::abs((right + 1 - left) - width) <= 2);
        CHECK(std::abs(left - (1200 - width / 2)) <= 2);
    }
}
