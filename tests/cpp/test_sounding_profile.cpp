#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "profile.hpp"

using sounding::Profile;
using V = std::vector<double>;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

sounding::StationInfo station() { return {"WRF", "t0", NaN, NaN, NaN}; }

Profile build(const V& p, const V& z, const V& t, const V& td, const V& wdir = {}, const V& wspd = {}) {
    auto made = Profile::create(p, z, t, td, wdir, wspd, {}, station());
    REQUIRE(made.has_value());
    return *made;
}

}  // namespace

TEST_CASE("construction refuses bad shapes, low pressures and missing temperatures in order") {
    const V p2{1000, 900}, z2{0, 1000}, t2{20, 12};
    struct Case {
        const char* name;
        V p, z, t, td, wdir, wspd, omeg, u, v;
        bool use_uv;
        std::string message;
    };
    const std::vector<Case> cases{
        {"one level", {1000}, {0}, {20}, {10}, {}, {}, {}, {}, {}, false,
         "invalid array length: pressure array must have at least 2 levels"},
        {"short dewpoint", p2, z2, t2, {10}, {}, {}, {}, {}, {}, false,
         "invalid array length: pres, hght, tmpc, and dwpc arrays must all have the same length"},
        {"short speed", p2, z2, t2, t2, {0, 0}, {5}, {}, {}, {}, false,
         "invalid array length: wdir and wspd arrays must match pres length"},
        {"short omega", p2, z2, t2, t2, {}, {}, {1}, {}, {}, false,
         "invalid array length: omeg array must match pres length"},
        // The component check runs before every other, even the level count.
        {"uv before count", {1000}, {0}, {20}, {10}, {}, {}, {}, {1, 2}, {1, 2}, true,
         "invalid array length: u and v arrays must match pres length"},
        {"exactly 100 hPa", {100, 90}, z2, t2, t2, {}, {}, {}, {}, {}, false,
         "all pressure values are below 100 hPa"},
        {"no finite pressure", {NaN, -9999}, z2, t2, t2, {}, {}, {}, {}, {}, false,
         "all pressure values are below 100 hPa"},
        {"all temperatures missing", p2, z2, {-9999, NaN}, t2, {}, {}, {}, {}, {}, false,
         "no valid temperature data found"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        auto made = c.use_uv ? Profile::from_uv(c.p, c.z, c.t, c.td, c.u, c.v, c.omeg, station())
                             : Profile::create(c.p, c.z, c.t, c.td, c.wdir, c.wspd, c.omeg, station());
        REQUIRE_FALSE(made.has_value());
        CHECK(made.error().display() == c.message);
    }
    // An empty direction array means no wind, whatever the speed array holds.
    CHECK(Profile::create(p2, z2, t2, t2, {}, V{1, 2, 3}, {}, station()).has_value());
}

TEST_CASE("levels are sorted surface first, stably, with missing pressures last") {
    // Top-down input, a duplicated 850-hPa level and a missing pressure.
    const Profile p = build({500, 850, -9999, 850, 1000}, {5600, 1500, 9000, 1490, 100}, {-10, 5, -50, 6, 20},
                            {-20, 0, -60, 1, 15});
    CHECK(p.pres[0] == 1000);
    CHECK(p.pres[1] == 850);
    CHECK(p.pres[2] == 850);
    CHECK(p.pres[3] == 500);
    CHECK(std::isnan(p.pres[4]));
    CHECK(p.hght == V{100, 1500, 1490, 5600, 9000});
    CHECK(p.tmpc[4] == -50);  // kept, never bracketed
    CHECK(p.top_idx == 4);
    // The first of two equal pressures answers; the lost level is never reached.
    CHECK(p.interp_tmpc(850) == 5);
    CHECK(std::isnan(p.interp_tmpc(300)));
    CHECK(p.pres_at_height(1500) == doctest::Approx(850));
}

TEST_CASE("surface and top skip missing temperatures; virtual temperature falls back to temperature") {
    const Profile p =
        build({1000, 950, 900, 850, 800}, {0, 450, 900, 1400, 1950}, {NaN, -9999, 15, 12, NaN}, {5, 5, NaN, 4, 0});
    CHECK(p.sfc_idx == 2);
    CHECK(p.top_idx == 3);
    CHECK(p.vtemp[2] == 15);           // dewpoint missing
    CHECK(std::isnan(p.vtemp[4]));     // temperature missing
    CHECK(p.vtemp[3] > 12);
    CHECK(std::isnan(p.thetae[2]));
    CHECK(std::isnan(p.mixr[2]));
    CHECK(std::isfinite(p.mixr[0]));   // needs only pressure and dewpoint
}

TEST_CASE("winds: pairing, empty direction arrays and components") {
    const V p{1000, 900, 800}, z{0, 900, 1900}, t{20, 12, 5};
    const Profile a = build(p, z, t, t, {0, 90, NaN}, {10, 20, 30});
    CHECK(a.u[0] == doctest::Approx(0).epsilon(1e-12));
    CHECK(a.v[0] == doctest::Approx(-10));  // from due north
    CHECK(a.u[1] == doctest::Approx(-20));  // from due east
    CHECK(std::isnan(a.wspd[2]));           // direction missing takes its speed along
    CHECK(std::isnan(a.u[2]));

    const Profile b = build(p, z, t, t, {}, {});
    for (std::size_t i = 0; i < 3; ++i) CHECK((std::isnan(b.wdir[i]) && std::isnan(b.wspd[i]) && std::isnan(b.u[i])));

    auto c = Profile::from_uv(p, z, t, t, V{0, 3, -9999}, V{0, 4, 1}, {}, station());
    REQUIRE(c);
    CHECK(c->wdir[0] == 0);  // calm: a direction of 0, not NaN
    CHECK(c->wspd[0] == 0);
    CHECK(c->wspd[1] == doctest::Approx(5));
    CHECK(c->u[1] == doctest::Approx(3));
    CHECK(c->v[1] == doctest::Approx(4));
    CHECK(std::isnan(c->wdir[2]));

    struct Dir {
        double u, v, dir;
    };
    for (const Dir d : {Dir{0, -10, 0}, Dir{-10, 0, 90}, Dir{0, 10, 180}, Dir{10, 0, 270}}) {
        const auto [dir, spd] = sounding::comp2vec(d.u, d.v);
        CHECK(dir == doctest::Approx(d.dir).epsilon(1e-9));
        CHECK((dir >= 0 && dir < 360));
        CHECK(spd == doctest::Approx(std::hypot(d.u, d.v)));
    }
    CHECK(std::isnan(sounding::comp2vec(NaN, 1).first));
}

TEST_CASE("moisture: supersaturation, wet-bulb") {
    const Profile p = build({1000, 900}, {0, 900}, {20, 10}, {22, 0});
    CHECK(p.rhum[0] == 100);
    CHECK(p.rhum[1] == doctest::Approx(100 * 6.112 / (6.112 * std::exp(17.67 * 10 / 253.5))));
    // Saturated air's wet-bulb is its temperature; unsaturated air's lies between dewpoint and temperature.
    CHECK(sounding::wetbulb(850, 5, 5) == doctest::Approx(5).epsilon(0.005 / 5));
    const double tw = sounding::wetbulb(1000, 20, 10);
    CHECK(tw == doctest::Approx(13.9).epsilon(0.2 / 13.9));
    CHECK(p.wetbulb[1] == doctest::Approx(sounding::wetbulb(900, 10, 0)));
    CHECK(std::isnan(sounding::wetbulb(0, 20, 10)));
    CHECK(std::isnan(sounding::wetbulb(1000, NaN, 10)));
    // Bolton's theta-e of a known state.
    CHECK(p.thetae[1] == doctest::Approx(sounding::thetae_bolton(900, 10, 0)));
    CHECK(sounding::thetae_bolton(1000, 20, 10) == doctest::Approx(315.4).epsilon(0.5 / 315));
}

TEST_CASE("interpolation in log-pressure and back from height") {
    const Profile p = build({1000, 900, 700, 500}, {0, 1000, NaN, 5600}, {20, 12, 0, -15}, {10, 5, -10, -30});
    CHECK(p.interp_tmpc(900) == 12);
    const double w = (std::log(800.0) - std::log(700.0)) / (std::log(900.0) - std::log(700.0));
    CHECK(p.interp_tmpc(800) == doctest::Approx(0 + w * 12));
    for (double bad : {1001.0, 499.0, 0.0, -5.0, NaN}) CHECK(std::isnan(p.interp_tmpc(bad)));
    // A missing value in the bracketing pair gives NaN; the scan does not go on.
    CHECK(std::isnan(p.interp_hght(800)));
    // Pairs with a missing height are skipped when searching by height.
    CHECK(p.pres_at_height(500) == doctest::Approx(std::exp((std::log(1000.0) + std::log(900.0)) / 2)));
    CHECK(std::isnan(p.pres_at_height(3000)));
    // Exactly, so that the surface height finds the surface pressure inside the profile.
    for (const double pres : {1013.7, 965.0, 987.3}) {
        const Profile q = build({pres, 900}, {350, 1000}, {20, 12}, {10, 5});
        CHECK(q.pres_at_height(350) == pres);
    }
    CHECK(std::isnan(p.pres_at_height(-1)));
    const auto [u, v] = p.interp_wind(950);
    CHECK((std::isnan(u) && std::isnan(v)));
}
