#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ecape/detail.hpp"
#include "ecape/ecape.hpp"

using namespace ecape;

namespace {

struct Profile {
    std::vector<double> z, p, t, td, u, v;
};

std::expected<EcapeParcelResult, ParcelModelError> run(const Profile& s, const ParcelModelOptions& o = {}) {
    return calc_ecape_parcel(s.z, s.p, s.t, s.td, s.u, s.v, o);
}

// The dewpoint (K) whose specific humidity at p (Pa) is q, by bisection of
// the model's own conversion, so that q survives the round trip.
double dewpoint_for(double p, double q) {
    double lo = 150.0, hi = 330.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (detail::specific_humidity_from_dewpoint(p, mid) < q ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// A conditionally unstable column every 25 hPa from 1000 to 100 hPa:
// moist below, drying aloft, isothermal above the tropopause, westerly
// shear to 6 km.
Profile unstable() {
    Profile s;
    double z = 0.0, p_prev = 100000.0, t_prev = 303.15;
    for (double p = 100000.0; p >= 10000.0; p -= 2500.0) {
        const double t = std::max(303.15 * std::pow(p / 1e5, 0.2), 213.15);
        if (p < 100000.0) z += 287.0 / 9.81 * 0.5 * (t + t_prev) * std::log(p_prev / p);
        s.z.push_back(z);
        s.p.push_back(p);
        s.t.push_back(t);
        s.td.push_back(t - 8.0 - 30.0 * (1e5 - p) / 9e4);
        s.u.push_back(std::min(z, 6000.0) / 6000.0 * 20.0);
        s.v.push_back(0.0);
        p_prev = p;
        t_prev = t;
    }
    return s;
}

// Isothermal and dry: no parcel is ever buoyant.
Profile stable() {
    Profile s;
    for (int k = 0; k < 30; ++k) {
        const double p = 100000.0 - 3000.0 * k;
        s.p.push_back(p);
        s.z.push_back(287.0 * 250.0 / 9.81 * std::log(100000.0 / p));
        s.t.push_back(250.0);
        s.td.push_back(210.0);
        s.u.push_back(5.0 + 0.002 * s.z.back());
        s.v.push_back(0.0);
    }
    return s;
}

Profile reference_sounding() {
    std::ifstream in(WRF_TEST_DIR "/../data/ecape_reference_sounding.csv");
    REQUIRE(in);
    Profile s;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream row(line);
        double z, p, t, q, u, v;
        row >> z >> p >> t >> q >> u >> v;
        s.z.push_back(z);
        s.p.push_back(p);
        s.t.push_back(t);
        s.td.push_back(dewpoint_for(p, q));
        s.u.push_back(u);
        s.v.push_back(v);
    }
    return s;
}

}  // namespace

TEST_CASE("option texts are normalised before they are matched") {
    CHECK(CapeType::parse_normalized(" Most-Unstable ").value() == CapeType::MostUnstable);
    CHECK(CapeType::parse_normalized("SURFACE based").value() == CapeType::SurfaceBased);
    CHECK(CapeType::parse_normalized("mixed-layer").value() == CapeType::MixedLayer);
    CHECK(CapeType::parse_normalized("User").value() == CapeType::UserDefined);
    CHECK(StormMotionType::parse_normalized("bunkers right").value() == StormMotionType::RightMoving);
    CHECK(StormMotionType::parse_normalized("Bunkers-LM").value() == StormMotionType::LeftMoving);
    CHECK(StormMotionType::parse_normalized("MW").value() == StormMotionType::MeanWind);
    CHECK(StormMotionType::parse_normalized("Custom").value() == StormMotionType::UserDefined);

    const auto bad = CapeType::parse_normalized(" custom ");
    REQUIRE_FALSE(bad);
    CHECK(bad.error().option == "cape_type");
    CHECK(bad.error().text == " custom ");
    const auto motion = StormMotionType::parse_normalized("bunkers");
    REQUIRE_FALSE(motion);
    CHECK(motion.error().option == "storm_motion_type");
    CHECK(motion.error().text == "bunkers");
}

TEST_CASE("invalid profiles fail with their kind") {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::function<void(Profile&, ParcelModelOptions&)> spoil;
        ParcelModelError kind;
    };
    const std::vector<Case> cases = {
        {"empty", [](Profile& s, auto&) { s = Profile{}; }, ParcelModelError::EmptyProfile},
        {"short dewpoints", [](Profile& s, auto&) { s.td.pop_back(); }, ParcelModelError::ProfileLengthMismatch},
        {"short winds", [](Profile& s, auto&) { s.v.pop_back(); }, ParcelModelError::ProfileLengthMismatch},
        {"NaN at the bottom", [&](Profile& s, auto&) { s.u[0] = nan; }, ParcelModelError::NonFiniteValue},
        {"dewpoint without humidity", [](Profile& s, auto&) { s.td[3] = 0.0; }, ParcelModelError::NonFiniteValue},
        // The height of a level is checked before the order of the heights.
        {"NaN height aloft", [&](Profile& s, auto&) { s.z[5] = nan; }, ParcelModelError::NonFiniteValue},
        {"repeated height", [](Profile& s, auto&) { s.z[4] = s.z[3]; }, ParcelModelError::HeightNotIncreasing},
        {"equal pressures", [](Profile& s, auto&) { s.p[4] = s.p[3]; }, ParcelModelError::PressureNotDecreasing},
        {"user parcel without origin",
         [](auto&, ParcelModelOptions& o) { o.cape_type = CapeType::UserDefined; },
         ParcelModelError::MissingUserOrigin},
        {"single level",
         [](Profile& s, auto&) { s = Profile{{0.0}, {100000.0}, {300.0}, {290.0}, {0.0}, {0.0}}; },
         ParcelModelError::TooFewLevels},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Profile s = unstable();
        ParcelModelOptions o;
        c.spoil(s, o);
        const auto r = run(s, o);
        REQUIRE_FALSE(r);
        CHECK(r.error() == c.kind);
    }
}

TEST_CASE("the origin: pressure over height over parcel type") {
    const Profile s = unstable();
    std::vector<double> q = detail::specific_humidities(s.p, s.td);
    const detail::Environment env{s.z, s.p, s.t, s.td, q, s.u, s.v};
    const std::size_t n = s.p.size();
    struct Case {
        std::optional<double> pressure, height;
        CapeType type;
        std::size_t index;
    };
    const std::vector<Case> cases = {
        {101000.0, std::nullopt, CapeType::MostUnstable, 0},  // at or below the ground
        {s.p[0], std::nullopt, CapeType::MixedLayer, 0},
        {s.p[6] - 1.0, 500.0, CapeType::UserDefined, 6},  // the last level whose pressure exceeds it
        {s.p[6], std::nullopt, CapeType::UserDefined, 5},
        {1.0, std::nullopt, CapeType::SurfaceBased, n - 2},  // above the top
        {std::nullopt, s.z[4] + 1.0, CapeType::MostUnstable, 4},
        {std::nullopt, s.z[4], CapeType::UserDefined, 3},
        {std::nullopt, -50.0, CapeType::UserDefined, 0},
        {std::nullopt, 1e6, CapeType::UserDefined, n - 2},
    };
    for (const Case& c : cases) {
        ParcelModelOptions o;
        o.origin_pressure = c.pressure;
        o.origin_height = c.height;
        o.cape_type = c.type;
        const auto origin = detail::resolve_parcel_origin(env, o);
        REQUIRE(origin);
        CHECK(origin->index == c.index);
        CHECK_FALSE(origin->start);
    }
}

TEST_CASE("most-unstable level and mixed-layer start on known profiles") {
    SUBCASE("the most moist-unstable level within 300 hPa of the ground") {
        // Level 2 has the largest theta-e below 700 hPa; the warm, moist
        // level at 500 hPa lies beyond the search.
        Profile s{{0, 900, 1900, 3000, 5600},
                  {100000, 90000, 80000, 70000, 50000},
                  {300, 295, 292, 283, 300},
                  {285, 285, 291, 260, 299},
                  {0, 0, 0, 0, 0},
                  {0, 0, 0, 0, 0}};
        std::vector<double> q = detail::specific_humidities(s.p, s.td);
        const detail::Environment env{s.z, s.p, s.t, s.td, q, s.u, s.v};
        CHECK(detail::reference_parcel_start(env) == 2);
        ParcelModelOptions o;
        o.cape_type = CapeType::MostUnstable;
        CHECK(detail::resolve_parcel_origin(env, o)->index == 2);
    }
    SUBCASE("the mean of the lowest 100 hPa, the level at 900 hPa included") {
        const double theta = 303.0, q = 0.012;
        Profile s;
        for (double p : {100000.0, 97500.0, 95000.0, 92500.0, 90000.0, 85000.0, 70000.0}) {
            const bool mixed = p >= 90000.0;
            const double t = (mixed ? theta : 330.0) * std::pow(p / 100000.0, detail::kKappa);
            s.p.push_back(p);
            s.z.push_back(s.z.empty() ? 0.0 : s.z.back() + 287.0 * t / 9.81 * std::log(s.p[s.p.size() - 2] / p));
            s.t.push_back(t);
            s.td.push_back(std::min(t, dewpoint_for(p, mixed ? q : 0.02)));
            s.u.push_back(0.0);
            s.v.push_back(0.0);
        }
        std::vector<double> qs = detail::specific_humidities(s.p, s.td);
        const detail::Environment env{s.z, s.p, s.t, s.td, qs, s.u, s.v};
        const detail::ParcelStart start = detail::metpy_style_mixed_parcel_start(env, std::nullopt);
        CHECK(start.theta == doctest::Approx(theta).epsilon(1e-9));
        // The mean humidity goes through a dewpoint formula of its own.
        CHECK(start.q == doctest::Approx(q).epsilon(2e-3));
        CHECK(start.height == 0.0);
        CHECK(detail::metpy_style_mixed_parcel_start(env, 10000.0).theta == doctest::Approx(start.theta));
        CHECK(detail::metpy_style_mixed_parcel_start(env, 15000.0).theta > theta + 4.0);

        ParcelModelOptions o;
        o.cape_type = CapeType::MixedLayer;
        const auto origin = detail::resolve_parcel_origin(env, o);
        REQUIRE(origin->start);
        CHECK(origin->start->theta == start.theta);
    }
}

TEST_CASE("a dry, stable profile gives the zero result") {
    const Profile s = stable();
    const auto r = run(s);
    REQUIRE(r);
    CHECK(r->ecape == 0.0);
    CHECK(r->ncape == 0.0);
    CHECK(r->cape == 0.0);
    CHECK(r->cin <= 0.0);
    CHECK_FALSE(r->lfc_height);
    CHECK_FALSE(r->el_height);
    CHECK(r->parcel_profile.height.empty());
    // The storm motion is still the right mover of the 0-6 km shear.
    CHECK(r->storm_motion_v < -7.0);
}

TEST_CASE("a given entrainment rate") {
    SUBCASE("without CAPE only a rate of exactly 0 traces the parcel") {
        const Profile s = stable();
        ParcelModelOptions o;
        o.entrainment_rate = 0.0;
        const auto traced = run(s, o);
        REQUIRE(traced);
        CHECK_FALSE(traced->parcel_profile.height.empty());
        CHECK(traced->lfc_height == s.z[0]);
        CHECK_FALSE(traced->el_height);
        CHECK(traced->ecape == 0.0);
        for (double rate : {1e-4, -1e-4}) {
            o.entrainment_rate = rate;
            const auto zero = run(s, o);
            REQUIRE(zero);
            CHECK(zero->parcel_profile.height.empty());
            CHECK_FALSE(zero->lfc_height);
            CHECK(zero->cin == traced->cin);
        }
    }
    SUBCASE("with CAPE: a negative rate is 0, a larger rate dilutes more") {
        const Profile s = unstable();
        ParcelModelOptions o;
        o.entrainment_rate = 0.0;
        const auto undiluted = run(s, o);
        o.entrainment_rate = -1e-3;
        const auto negative = run(s, o);
        o.entrainment_rate = 5e-5;
        const auto weak = run(s, o);
        o.entrainment_rate = 1.5e-4;
        const auto strong = run(s, o);
        REQUIRE((undiluted && negative && weak && strong));
        CHECK(negative->cape == undiluted->cape);
        CHECK(negative->parcel_profile.temperature == undiluted->parcel_profile.temperature);
        CHECK(undiluted->cape > weak->cape);
        CHECK(weak->cape > strong->cape);
        CHECK(strong->cape > 0.0);
        // A rate beyond full mixing within one step is integrated as full
        // mixing: the parcel stays near the environment instead of diverging.
        o.entrainment_rate = 0.5;
        const auto flooded = run(s, o);
        REQUIRE(flooded);
        for (double t : flooded->parcel_profile.temperature) REQUIRE((t > 200.0 && t < 310.0));
        CHECK(flooded->cape < 1.0);
        // Without entrainment the parcel conserves its total water until it saturates.
        CHECK(undiluted->parcel_profile.qt[1] == undiluted->parcel_profile.qt[0]);
    }
}

TEST_CASE("pseudoadiabatic ascent drops its condensate, irreversible ascent carries it") {
    const Profile s = unstable();
    ParcelModelOptions o;
    o.entrainment_rate = 0.0;
    o.pseudoadiabatic = true;
    const auto pseudo = run(s, o);
    o.pseudoadiabatic = false;
    const auto carried = run(s, o);
    REQUIRE((pseudo && carried));
    const auto& pp = pseudo->parcel_profile;
    const auto& pc = carried->parcel_profile;
    CHECK(pp.qt.back() == pp.qv.back());
    CHECK(pc.qt.back() > pc.qv.back() + 0.005);  // the condensate stays in the parcel
    CHECK(pseudo->cape > carried->cape);          // and weighs it down
    o.pseudoadiabatic.reset();  // the default
    CHECK(run(s, o)->cape == pseudo->cape);
}

TEST_CASE("storm motion from the 0-6 km layer") {
    Profile s = unstable();  // westerly shear: u grows to 20 m/s at 6 km, v = 0
    ParcelModelOptions o;
    const auto motion = [&](StormMotionType type) {
        o.storm_motion_type = type;
        const auto r = run(s, o);
        REQUIRE(r);
        return std::pair{r->storm_motion_u, r->storm_motion_v};
    };
    const auto [u_rm, v_rm] = motion(StormMotionType::RightMoving);
    const auto [u_lm, v_lm] = motion(StormMotionType::LeftMoving);
    const auto [u_mw, v_mw] = motion(StormMotionType::MeanWind);
    CHECK(motion(StormMotionType::UserDefined) == std::pair{u_rm, v_rm});
    CHECK(v_rm == doctest::Approx(-7.5));  // right of the shear vector
    CHECK(v_lm == doctest::Approx(7.5));
    CHECK(v_mw == 0.0);
    CHECK(u_rm == u_mw);
    CHECK(u_lm == u_mw);
    CHECK((u_mw > 5.0 && u_mw < 15.0));

    o.storm_motion_u = 3.0;
    o.storm_motion_v = -2.0;
    CHECK(motion(StormMotionType::LeftMoving) == std::pair{3.0, -2.0});
    o.storm_motion_v.reset();  // one component alone is not an explicit motion
    CHECK(motion(StormMotionType::LeftMoving) == std::pair{u_lm, v_lm});

    SUBCASE("a calm profile has no shear, no inflow and no ECAPE") {
        std::fill(s.u.begin(), s.u.end(), 4.0);
        std::fill(s.v.begin(), s.v.end(), -3.0);
        o = ParcelModelOptions{};
        for (auto type : {StormMotionType::RightMoving, StormMotionType::LeftMoving, StormMotionType::MeanWind}) {
            o.storm_motion_type = type;
            const auto r = run(s, o);
            REQUIRE(r);
            CHECK(r->storm_motion_u == doctest::Approx(4.0));
            CHECK(r->storm_motion_v == doctest::Approx(-3.0));
            // The layer means of a constant may miss it by an ulp: no exact zero.
            CHECK(r->ecape < 1e-6);
        }
    }
}

TEST_CASE("NCAPE needs the EL more than one level above the LFC") {
    const Profile s = unstable();
    std::vector<double> q = detail::specific_humidities(s.p, s.td);
    const detail::Environment env{s.z, s.p, s.t, s.td, q, s.u, s.v};
    ParcelModelOptions o;
    CHECK(detail::calc_ecape_ncape_from_reference(env, o, 2000.0, s.z[10], s.z[11]).ncape == 0.0);
    CHECK(detail::calc_ecape_ncape_from_reference(env, o, 2000.0, s.z[11], s.z[10]).ncape == 0.0);
    CHECK(detail::calc_ecape_ncape_from_reference(env, o, 2000.0, s.z[4], s.z[30]).ncape > 0.0);
    const auto no_el = detail::calc_ecape_ncape_from_reference(env, o, 2000.0, s.z[4], std::nullopt);
    CHECK(no_el.ncape == 0.0);
    CHECK(no_el.ecape == 0.0);
}

TEST_CASE("interpolation in height") {
    const std::vector<double> z{0.0, 1000.0, 3000.0}, p{100000.0, 90000.0, 70000.0};
    CHECK(detail::interp_profile_at_height(z, p, -10.0) == 100000.0);
    CHECK(detail::interp_profile_at_height(z, p, 2000.0) == 80000.0);
    CHECK(detail::interp_profile_at_height(z, p, 5000.0) == 70000.0);
    // Pressure extrapolates along the end segments.
    CHECK(detail::interp_pressure_to_height(z, p, -500.0) == doctest::Approx(105000.0));
    CHECK(detail::interp_pressure_to_height(z, p, 4000.0) == doctest::Approx(60000.0));
    CHECK(detail::interp_pressure_to_height(z, p, 1000.0) == 90000.0);
}

TEST_CASE("the reference sounding of the ECAPE paper") {
    const Profile s = reference_sounding();
    ParcelModelOptions o;
    o.cape_type = CapeType::MostUnstable;
    const auto r = run(s, o);
    REQUIRE(r);
    // The pressure-weighted layer means reproduce MetPy's Bunkers motion.
    CHECK(r->storm_motion_u == doctest::Approx(14.635206387655197).epsilon(1e-6));
    CHECK(r->storm_motion_v == doctest::Approx(4.668955528029753).epsilon(1e-6));

    std::vector<double> q = detail::specific_humidities(s.p, s.td);
    const detail::Environment env{s.z, s.p, s.t, s.td, q, s.u, s.v};
    const auto origin = detail::resolve_parcel_origin(env, o);
    const auto undiluted = detail::summarize_parcel_profile(
        env, detail::parcel_profile_from(env, 0.0, origin->index, origin->start, true));
    const auto step = detail::calc_ecape_ncape_from_reference(env, o, undiluted.cape, undiluted.lfc, undiluted.el);
    CHECK(step.inflow_speed == doctest::Approx(15.929554223814558).epsilon(1e-6));
    // The undiluted parcel against the paper's CAPE 3530 and NCAPE 760 (its
    // own moist adiabat and LFC/EL rules differ), and the analytic ECAPE
    // against the ECAPE package's 3226 on this sounding.
    CHECK(undiluted.cape == doctest::Approx(3530.0).epsilon(0.07));
    CHECK(step.ncape == doctest::Approx(760.0).epsilon(0.15));
    CHECK(step.ecape == doctest::Approx(3226.0).epsilon(0.03));
    // The entraining parcel: less CAPE, and the analytic formula applied to it.
    CHECK(r->cape < undiluted.cape);
    CHECK(r->cape == doctest::Approx(2968.5).epsilon(0.005));
    CHECK(r->ecape == doctest::Approx(2617.9).epsilon(0.005));
    CHECK(r->cin < 0.0);
    CHECK(*r->lfc_height < *r->el_height);
}
