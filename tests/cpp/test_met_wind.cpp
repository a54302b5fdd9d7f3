#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "met/composite.hpp"
#include "met/wind.hpp"

using namespace wrf::met;
using wind::Column;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Levels every 250 m from the ground to 8 km, with a pressure that falls
// exponentially (scale height 8 km) from 1000 hPa.
struct Profile {
    std::vector<double> u, v, h, p;
};

template <class U, class V>
Profile profile(U u_of, V v_of) {
    Profile pr;
    for (double h = 0.0; h <= 8000.0; h += 250.0) {
        pr.h.push_back(h);
        pr.p.push_back(1000.0 * std::exp(-h / 8000.0));
        pr.u.push_back(u_of(h));
        pr.v.push_back(v_of(h));
    }
    return pr;
}

// Straight hodograph: westerly shear of 2 m/s per km, no v.
Profile straight() {
    return profile([](double h) { return 2.0 * h / 1000.0; }, [](double) { return 0.0; });
}

}  // namespace

TEST_CASE("interpolation at a height clamps, brackets, and refuses what it cannot place") {
    const std::vector<double> h{0.0, 100.0, 300.0}, x{1.0, 3.0, 7.0};
    struct Case {
        double target;
        std::optional<double> wind;
        double composite;
    };
    // The composite variant takes the last value wherever no pair brackets
    // the target, below the column too.
    for (const Case& c : {Case{-5.0, 1.0, 7.0}, Case{0.0, 1.0, 1.0}, Case{50.0, 2.0, 2.0}, Case{200.0, 5.0, 5.0},
                          Case{300.0, 7.0, 7.0}, Case{900.0, 7.0, 7.0}, Case{kNaN, std::nullopt, 7.0}}) {
        CAPTURE(c.target);
        CHECK(wind::interp_at_height(x, h, c.target) == c.wind);
        CHECK(composite::interp_at_height(h, x, c.target) == doctest::Approx(c.composite));
    }
    CHECK_FALSE(wind::interp_at_height(Column{}, Column{}, 1.0));
    CHECK(std::isnan(composite::interp_at_height(Column{}, Column{}, 1.0)));
}

TEST_CASE("column routines refuse fewer than two levels and unequal lists") {
    const std::vector<double> one{1.0}, two{1.0, 2.0};
    CHECK(wind::mean_wind(one, one, one, 0.0, 1.0).error().message == "need at least 2 levels");
    CHECK(wind::bulk_shear(one, one, one, 0.0, 1.0).error().message == "need at least 2 levels");
    CHECK(wind::storm_relative_helicity(one, one, one, 1.0, 0.0, 0.0).error().message == "need at least 2 levels");
    CHECK_FALSE(wind::storm_relative_helicity(two, one, two, 1.0, 0.0, 0.0));
    CHECK_FALSE(wind::mean_wind(two, two, one, 0.0, 1.0));
}

TEST_CASE("layer means of a linear profile") {
    const Profile pr = straight();  // u = 2 m/s per km
    SUBCASE("height-weighted mean is the wind at mid-layer, with the layer ends interpolated") {
        const auto m = wind::mean_wind(pr.u, pr.v, pr.h, 125.0, 6100.0);
        REQUIRE(m);
        CHECK(m->u == doctest::Approx(2.0 * 3.1125));
        CHECK(m->v == 0.0);
        const auto at = wind::mean_wind(pr.u, pr.v, pr.h, 1100.0, 1100.0);
        CHECK(at->u == doctest::Approx(2.2));
    }
    SUBCASE("arithmetic mean counts both ends and the levels strictly between") {
        // The ends (125 and 1000 m) and the levels at 250, 500 and 750 m.
        const auto m = wind::mean_wind_npw(pr.u, pr.v, pr.h, 125.0, 1000.0);
        CHECK(m.u == doctest::Approx((0.25 + 2.0 + 0.5 + 1.0 + 1.5) / 5.0));
        CHECK(wind::mean_wind_npw(Column{}, Column{}, Column{}, 0.0, 1.0).u == 0.0);
    }
    SUBCASE("pressure-weighted mean of a wind linear in pressure is the wind at the mean pressure") {
        Profile lin = pr;
        for (std::size_t k = 0; k < lin.u.size(); ++k) lin.u[k] = 0.1 * (1000.0 - lin.p[k]);
        const auto m = composite::pressure_weighted_layer_mean(lin.h, lin.u, lin.v, lin.p, 0.0, 6000.0);
        const double p_top = 1000.0 * std::exp(-6000.0 / 8000.0);
        // ln p is linear in height, so the interpolated top pressure is exact.
        CHECK(m.u == doctest::Approx(0.1 * (1000.0 - 0.5 * (1000.0 + p_top))).epsilon(1e-9));
    }
}

TEST_CASE("resampled mean takes one sample per hPa from the bottom pressure") {
    // u linear in ln p, so each 1-hPa sample is exact; v zigzags from level to
    // level, so each sample needs the pair of levels around it (ln p is linear
    // in height here: the pair is the one around the sample's height).
    Profile pr = straight();
    for (std::size_t k = 0; k < pr.u.size(); ++k) {
        pr.u[k] = 40.0 * std::log(1000.0 / pr.p[k]);
        pr.v[k] = k % 2 ? 10.0 : 0.0;
    }
    const double top = 3000.0, p_top = 1000.0 * std::exp(-top / 8000.0);
    const double n = std::ceil(1000.0 - p_top + 1.0);
    double su = 0.0, sv = 0.0;
    for (double k = 0.0; k < n; k += 1.0) {
        su += 40.0 * std::log(1000.0 / (1000.0 - k));
        sv += *wind::interp_at_height(pr.v, pr.h, -8000.0 * std::log((1000.0 - k) / 1000.0));
    }
    const auto m = wind::mean_wind_npw_pressure_resampled(pr.u, pr.v, pr.h, pr.p, 0.0, top);
    CHECK(m.u == doctest::Approx(su / n).epsilon(1e-12));
    CHECK(m.v == doctest::Approx(sv / n).epsilon(1e-9));

    SUBCASE("columns it cannot resample take the plain arithmetic mean") {
        Profile bad = pr;
        bad.h[3] = bad.h[2];  // heights not strictly increasing
        const auto plain = wind::mean_wind_npw(bad.u, bad.v, bad.h, 0.0, top);
        CHECK(wind::mean_wind_npw_pressure_resampled(bad.u, bad.v, bad.h, bad.p, 0.0, top).u == plain.u);
        Profile deep = pr;  // a span of more than 2499 hPa
        for (double& p : deep.p) p *= 10.0;
        CHECK(wind::mean_wind_npw_pressure_resampled(deep.u, deep.v, deep.h, deep.p, 0.0, 8000.0).u ==
              wind::mean_wind_npw(deep.u, deep.v, deep.h, 0.0, 8000.0).u);
    }
    SUBCASE("bad layers give (0, 0)") {
        CHECK(wind::mean_wind_npw_pressure_resampled(pr.u, pr.v, pr.h, pr.p, 2000.0, 1000.0).u == 0.0);
        CHECK(wind::mean_wind_npw_pressure_resampled(pr.u, pr.v, pr.h, pr.p, kNaN, 1000.0).u == 0.0);
    }
}

TEST_CASE("Bunkers movers deviate 7.5 m/s to the right of the shear, unless it is calm") {
    const wind::WindVector mean{10.0, 5.0}, low{0.0, 0.0};
    const auto m = wind::bunkers_from_means(mean, low, {20.0, 0.0}, wind::kPressureWeightedCalm, true);
    CHECK(m[wind::kRightU] == 10.0);
    CHECK(m[wind::kRightV] == -2.5);
    CHECK(m[wind::kLeftV] == 12.5);
    CHECK(m[wind::kMeanU] == 10.0);
    // 0.1 m/s of shear is calm for the pressure-weighted method only.
    const auto pw = wind::bunkers_from_means(mean, low, {0.1, 0.0}, wind::kPressureWeightedCalm, true);
    const auto npw = wind::bunkers_from_means(mean, low, {0.1, 0.0}, wind::kNonPressureWeightedCalm, false);
    CHECK(pw[wind::kRightV] == 5.0);
    CHECK(npw[wind::kRightV] == doctest::Approx(-2.5));

    SUBCASE("both methods agree on a straight hodograph's right mover") {
        const Profile pr = straight();
        const auto a = wind::bunkers_storm_motion_npw_pressure_resampled(pr.u, pr.v, pr.h, pr.p);
        const auto b = composite::bunkers_storm_motion_pressure_weighted(pr.h, pr.u, pr.v, pr.p);
        CHECK(a[wind::kRightV] == doctest::Approx(-7.5));
        CHECK(b[wind::kRightV] == doctest::Approx(-7.5));
        CHECK(b[wind::kLeftV] == doctest::Approx(7.5));
    }
}

TEST_CASE("helicity of analytic hodographs") {
    SUBCASE("an arc of a circle about the storm motion") {
        // Radius 10 m/s, turning 1.5 degrees per level clockwise (veering)
        // over 3 km: each layer adds R^2 sin(step).
        const double r = 10.0, step = 1.5 * M_PI / 180.0, cu = 3.0, cv = -2.0;
        const Profile pr = profile([&](double h) { return cu + r * std::cos(-step * h / 250.0); },
                                   [&](double h) { return cv + r * std::sin(-step * h / 250.0); });
        const auto s = wind::storm_relative_helicity(pr.u, pr.v, pr.h, 3000.0, cu, cv);
        REQUIRE(s);
        CHECK(s->total == doctest::Approx(12.0 * r * r * std::sin(step)).epsilon(1e-12));
        CHECK(s->negative == 0.0);
        // Backing winds: the same amount, negative.
        const auto b = wind::storm_relative_helicity(pr.v, pr.u, pr.h, 3000.0, cv, cu);
        CHECK(b->total == doctest::Approx(-s->total));
        CHECK(b->positive == 0.0);
    }
    SUBCASE("a straight hodograph has none about a motion on its line") {
        const Profile pr = straight();
        for (double cu : {-5.0, 0.0, 4.0, 30.0}) {
            CHECK(wind::storm_relative_helicity(pr.u, pr.v, pr.h, 3000.0, cu, 0.0)->total == 0.0);
        }
    }
    SUBCASE("a layer top between levels is interpolated") {
        const Profile pr = straight();
        // About (0, c): -c * (u(top) - u(0)).
        CHECK(wind::storm_relative_helicity(pr.u, pr.v, pr.h, 1100.0, 0.0, -7.5)->total ==
              doctest::Approx(7.5 * 2.2));
    }
}

TEST_CASE("helicity about the Bunkers motion over level-major grids") {
    // Two columns of the straight hodograph, the second one south of the
    // equator and stored top down. About the right mover (v = -7.5) the
    // helicity of 0..depth is 7.5 * (u(depth) - u(0)); the left mover in
    // the south gives the opposite.
    const Profile pr = straight();
    const std::size_t nz = pr.h.size();
    std::vector<double> u(2 * nz), v(2 * nz), h(2 * nz), p(2 * nz);
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t top_down = nz - 1 - k;
        u[2 * k] = pr.u[k], v[2 * k] = pr.v[k], h[2 * k] = pr.h[k], p[2 * k] = pr.p[k];
        u[2 * k + 1] = pr.u[top_down], v[2 * k + 1] = pr.v[top_down], h[2 * k + 1] = pr.h[top_down],
                  p[2 * k + 1] = pr.p[top_down];
    }
    const std::vector<double> lat{45.0, -30.0};
    std::vector<double> none;
    for (bool npw : {false, true}) {
        for (const std::vector<double>* pressure : {&p, &none}) {
            CAPTURE(npw);
            const auto srh = composite::compute_srh_with_bunkers_method(u, v, h, *pressure, lat, 2, 1, nz, 1100.0, npw);
            CHECK(srh[0] == doctest::Approx(7.5 * 2.2));
            CHECK(srh[1] == doctest::Approx(-7.5 * 2.2));
        }
    }
    // Without a latitude every column takes the right mover.
    CHECK(composite::compute_srh_with_pressure_and_latitude(u, v, h, p, none, 2, 1, nz, 3000.0)[1] ==
          doctest::Approx(7.5 * 6.0));
    // Grids that do not match their sizes give no helicity.
    CHECK(composite::compute_srh_with_npw_bunkers_and_latitude(u, v, none, p, lat, 2, 1, nz, 3000.0) ==
          std::vector<double>{0.0, 0.0});
}

TEST_CASE("bulk shear interpolates its ends and clamps above the column") {
    const Profile pr = straight();
    CHECK(wind::bulk_shear(pr.u, pr.v, pr.h, 100.0, 1100.0)->u == doctest::Approx(2.0));
    CHECK(wind::bulk_shear(pr.u, pr.v, pr.h, 500.0, 500.0)->u == 0.0);
    CHECK(wind::bulk_shear(pr.u, pr.v, pr.h, 0.0, 20000.0)->u == doctest::Approx(16.0));
}

TEST_CASE("grid helpers: columns, and values at a pressure level") {
    // Two columns of 4 levels; the second stored top down.
    const std::vector<double> p{1000.0, 300.0, 800.0, 500.0, 500.0, 800.0, 300.0, 1000.0};
    std::vector<double> x(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) x[i] = std::log(p[i]);
    CHECK(composite::extract_column(x, 4, 1, 2, 0, 1) == std::vector<double>{x[1], x[3], x[5], x[7]});
    const auto at = composite::interp_to_pressure_level(x, p, 4, 1, 2, 700.0);
    CHECK(at[0] == doctest::Approx(std::log(700.0)));
    CHECK(at[1] == doctest::Approx(std::log(700.0)));
    const auto below = composite::interp_to_pressure_level(x, p, 4, 1, 2, 1000.0);
    CHECK(std::isnan(below[0]));
}
