#include <doctest/doctest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "params/composites.hpp"
#include "params/indices.hpp"
#include "params/parameter_set.hpp"
#include "sounding_columns.hpp"
#include "winds.hpp"

using namespace sounding;
using namespace sounding::params;
using V = std::vector<double>;

namespace {

const double NaN = std::nan("");
constexpr double kMs = 0.514444;

Profile profile_of(const SoundingColumn& c) {
    auto made = Profile::from_uv(c.pres, c.hght, c.tmpc, c.dwpc, c.u, c.v, {}, {"WRF", "t0", NaN, NaN, NaN});
    REQUIRE(made.has_value());
    return *made;
}

Profile make(const V& p, const V& z, const V& t, const V& td, const V& u, const V& v) {
    auto made = Profile::from_uv(p, z, t, td, u, v, {}, {"WRF", "t0", NaN, NaN, NaN});
    REQUIRE(made.has_value());
    return *made;
}

}  // namespace

TEST_CASE("wind operations: failures and known answers") {
    const V p{1000, 900, 800, 700, 600, 500}, z{0, 1000, 2000, 3000, 4200, 5600}, t{20, 12, 5, -2, -10, -18};
    const V td{10, 5, -5, -10, -20, -30};
    const Profile calm = make(p, z, t, td, V(6, NaN), V(6, NaN));
    CHECK(winds::wind_shear(calm, 1000, 500).error() == "wind");
    const Profile even = make(p, z, t, td, V(6, 20.0), V(6, 0.0));
    CHECK(winds::wind_shear(even, -9999, 500).error() == "pbot is missing or invalid");
    CHECK(winds::mean_wind(even, 1000, 500, -1, NaN, 0).error() == "stu is missing or invalid");
    CHECK(winds::helicity(even, false, 0, -9999, 0, 0, -1).error() == "upper is missing or invalid");
    CHECK(winds::non_parcel_bunkers_motion(even).error() == "pressure at 6 km");
    CHECK(winds::critical_angle(even, 5, 5).error() == "zero-length vector in critical angle calculation");
    // A uniform wind: no shear, so the Corfidi upshear vector vanishes.
    const auto corfidi = winds::corfidi_mcs_motion(even);
    REQUIRE(corfidi);
    CHECK((*corfidi)[0] == doctest::Approx(0).epsilon(1e-12));
    CHECK((*corfidi)[2] == doctest::Approx(20));

    // An empty layer has no helicity, and is not a failure.
    const auto none = winds::helicity(even, false, 500, 500, 0, 0, -1);
    REQUIRE(none);
    CHECK((*none)[0] == 0);

    // A straight hodograph from calm to 30 kt west wind: the helicity is the cross product
    // of its ends relative to the storm; the storm north of the line gives a negative value.
    V u{0, 30, 30, 30, 30, 30};
    const Profile line = make(p, z, t, td, u, V(6, 0.0));
    const double u1 = line.interp_wind(line.pres_at_height(1000)).first;
    // Sampling stops at the last whole step below the top, a little short of it.
    for (const auto& [exact, tolerance] : {std::pair{true, 1e-9}, std::pair{false, 0.015}}) {
        const auto h = winds::helicity(line, exact, 0, 1000, 0, 10, -1);
        REQUIRE(h);
        CHECK((*h)[0] == doctest::Approx(-10 * u1 * kMs * kMs).epsilon(tolerance));
        CHECK((*h)[1] == 0);
    }

    // 1000 to 500 hPa with dp = 1 samples 1000, 999, ..., 499 (502 samples): only the
    // last lies in the 500-499 hPa layer that carries the wind.
    const V p2{1000, 500, 499, 100}, z2{0, 5600, 5620, 16000}, t2{20, -18, -18, -60}, td2{10, -30, -30, -80};
    const Profile step = make(p2, z2, t2, td2, V{0, 0, 502, 502}, V(4, 0.0));
    const auto mean = winds::mean_wind_npw(step, 1000, 500, 1, 0, 0);
    REQUIRE(mean);
    CHECK(mean->first == doctest::Approx(1.0));
    CHECK(winds::helicity(step, false, 0, 1000, 0, 0, 1).has_value() == false);  // a step that never ends
}

TEST_CASE("indices") {
    // Dry air cooling 6.5 K/km with height, 500 m levels.
    V p, z, t, td;
    for (int k = 0; k <= 24; ++k) {
        z.push_back(500.0 * k);
        t.push_back(15.0 - 6.5 * 0.5 * k);
        td.push_back(t.back() - 40.0);
        p.push_back(1000.0 * std::exp(-z.back() / 8000.0));
    }
    const Profile dry = make(p, z, t, td, V(p.size(), 10.0), V(p.size(), 0.0));
    CHECK(*indices::lapse_rate(dry, false, 0, 3000) == doctest::Approx(6.5).epsilon(0.1 / 6.5));
    CHECK(*indices::lapse_rate(dry, true, 850, 500) == doctest::Approx(6.5).epsilon(0.1 / 6.5));
    CHECK_FALSE(indices::lapse_rate(dry, true, 850, 200).has_value());  // above the top
    CHECK(*indices::temp_lvl(dry, false, 0.0) == doctest::Approx(p[0] * std::exp(-2307.69 / 8000.0)).epsilon(1e-3));
    // -12 °C is reached, -17 °C too; a profile warmer than -12 °C answers the surface pressure.
    const auto [p12, p17] = indices::dgz(dry);
    CHECK(p12 > p17);
    V warm_t = t;
    for (double& x : warm_t) x = std::max(x, 5.0);
    const Profile warm = make(p, z, warm_t, td, V(p.size(), 10.0), V(p.size(), 0.0));
    CHECK(indices::dgz(warm).first == p[0]);
    CHECK(indices::dgz(warm).second == p[0]);

    // Theta-e drop: moist below dry is positive; the reverse (maximum aloft) is 0.
    V moist_td = td;
    moist_td[0] = t[0] - 1.0;
    const Profile moist = make(p, z, t, moist_td, V(p.size(), 10.0), V(p.size(), 0.0));
    CHECK(*indices::thetae_diff(moist) > 5);
    V aloft_td = td;
    aloft_td[4] = t[4] - 0.5;
    const Profile aloft = make(p, z, t, aloft_td, V(p.size(), 10.0), V(p.size(), 0.0));
    CHECK(*indices::thetae_diff(aloft) == 0);

    // Precipitable water needs every dewpoint from the surface to 400 hPa.
    CHECK(indices::precip_water(dry).has_value());
    V gap_td = td;
    gap_td[6] = NaN;
    const Profile gap = make(p, z, t, gap_td, V(p.size(), 10.0), V(p.size(), 0.0));
    CHECK_FALSE(indices::precip_water(gap).has_value());

    // Saturated air is 100 % humid throughout.
    const Profile sat = make(p, z, t, t, V(p.size(), 10.0), V(p.size(), 0.0));
    CHECK(*indices::mean_relh(sat) == doctest::Approx(100));
    CHECK(*indices::mean_relh(dry) < 10);
    CHECK_FALSE(indices::mean_relh(dry, 700.0, 800.0).has_value());  // an upside-down layer
}

TEST_CASE("composites: missing inputs, gates and caps") {
    CHECK_FALSE(composites::ship(-9999, 12, 7, -15, 20, 3500).has_value());
    CHECK_FALSE(composites::vtp_mod(2000, 200, NaN, 500, -10, 80, 7).has_value());
    // Moisture and shear are held to their ranges: beyond them nothing changes.
    CHECK(*composites::ship(3000, 16, 7, -15, 40, 3500) == doctest::Approx(*composites::ship(3000, 13.6, 7, -15, 27, 3500)));
    CHECK(*composites::ship(3000, 12, 7, -15, 20, 3500) > 0);
    CHECK(*composites::vtp_mod(2000, 200, 20, 500, -10, 80, 7) == 0);  // too little shear
    CHECK(*composites::vtp_mod(2000, 200, 30, 500, -10, 150, 7) ==
          doctest::Approx(2000 / 1700.0 * 0.8 * 1.0 * 1 * 1 * 2 * 1.25));
}

TEST_CASE("effective bulk wind difference is measured to half the most-unstable EL height") {
    // The analytic sounding's inflow layer is about 900 m deep, under a wind that
    // strengthens and veers through 9 km.
    const Profile prof = profile_of(analytic);
    const ComputedParams cp = compute_all_params(prof);
    REQUIRE(cp.eff_pbot == 1000);
    REQUIRE(cp.eff_ptop < 950);
    const auto inflow = winds::wind_shear(prof, cp.eff_pbot, cp.eff_ptop);
    REQUIRE(inflow);
    CHECK(std::hypot(inflow->first, inflow->second) * kMs < 10);  // would have zeroed SCP
    const double hsfc = prof.hght[prof.sfc_idx];
    const double mid = 0.5 * cp.mu_parcel.el_hght;
    const auto standard = winds::wind_shear(prof, 1000, prof.pres_at_height(hsfc + mid));
    REQUIRE(cp.eff_bwd.valid);
    CHECK(cp.eff_bwd.value == doctest::Approx(std::hypot(standard->first, standard->second) * kMs));
    CHECK(cp.eff_bwd.value > 20);
    REQUIRE(cp.scp.valid);
    CHECK(cp.scp.value > 0.5);
    CHECK(cp.stp_cin.value > 0);
    CHECK(cp.vtp_mod.valid);
}

TEST_CASE("composites keep the sign of the helicity, except the ones held at 0") {
    // The mirror image of the analytic hodograph turns the helicity negative.
    SoundingColumn mirror = analytic;
    for (double& u : mirror.u) u = -u;
    const ComputedParams cp = compute_all_params(profile_of(mirror));
    REQUIRE(cp.srh_0_1km < 0);
    CHECK(cp.stp_fixed.value < 0);
    CHECK(cp.ehi_1km.value < 0);
    CHECK(cp.scp.value < 0);
    REQUIRE(cp.stp_cin.valid);
    CHECK(cp.stp_cin.value == 0);
    CHECK(cp.tehi.value == 0);

    // A cloud base above 1700 m: TEHI and TTS are 0, not missing.
    SoundingColumn high_base = analytic;
    for (double& td : high_base.dwpc) td -= 10;
    const ComputedParams hb = compute_all_params(profile_of(high_base));
    REQUIRE(hb.ml_parcel.lcl_hght > 1700);
    CHECK((hb.tehi.valid && hb.tehi.value == 0));
    CHECK((hb.tts.valid && hb.tts.value == 0));
}

TEST_CASE("parameter set of two model columns") {
    // Our own values, kept so that any change of the numbers is seen; the MetPy
    // comparison of the same columns is in test_sounding_peer.
    struct Row {
        const char* field;
        std::function<double(const ComputedParams&)> get;
        double katrina, tibet;  // NaN: missing (or flag false)
    };
    const auto opt = [](OptionalValue ComputedParams::*f) {
        return [f](const ComputedParams& c) { return (c.*f).valid ? (c.*f).value : NaN; };
    };
    const std::vector<Row> rows{
        {"sb cape", [](auto& c) { return c.sfc_parcel.cape; }, 629.4234068, 0},
        {"sb cin", [](auto& c) { return c.sfc_parcel.cin; }, -0.4594322742, 0},
        {"sb lcl height", [](auto& c) { return c.sfc_parcel.lcl_hght; }, 398.7800243, 162.824812},
        {"sb lfc", [](auto& c) { return c.sfc_parcel.lfc_pres; }, 858.347734, NaN},
        {"sb el", [](auto& c) { return c.sfc_parcel.el_pres; }, NaN, NaN},
        {"ml cape", [](auto& c) { return c.ml_parcel.cape; }, 379.5475777, 0},
        {"ml temperature", [](auto& c) { return c.ml_parcel.tmpc; }, 29.98808795, 3.937388435},
        {"mu pressure", [](auto& c) { return c.mu_parcel.pres; }, 992.952813, 239.058164},
        {"dcape", [](auto& c) { return c.dcape.dcape; }, 927.1496577, 107.2123881},
        {"effective bottom", [](auto& c) { return c.eff_pbot; }, 992.952813, NaN},
        {"effective top", [](auto& c) { return c.eff_ptop; }, 920.976797, NaN},
        {"effective srh", opt(&ComputedParams::eff_srh), NaN, NaN},
        {"k index", opt(&ComputedParams::k_index), NaN, NaN},
        {"precipitable water", opt(&ComputedParams::precip_water), 1.960424358, 0.1760054742},
        {"convective temperature", opt(&ComputedParams::conv_temp), 35.91971919, 8.010072371},
        {"maximum temperature", opt(&ComputedParams::max_temp), 35.29039707, 8.417038635},
        {"lapse rate 0-3 km", opt(&ComputedParams::lr_0_3km), 6.520579894, 5.171054358},
        {"lapse rate 3-6 km", opt(&ComputedParams::lr_3_6km), NaN, 7.38721789},
        {"stp fixed", opt(&ComputedParams::stp_fixed), NaN, 0},
        {"tehi", opt(&ComputedParams::tehi), NaN, 0},
        {"freezing level", opt(&ComputedParams::frz_lvl), 5170.97499, 80.89541704},
        {"wet-bulb zero", opt(&ComputedParams::wbz_lvl), 4296.918321, NaN},
        {"theta-e difference", opt(&ComputedParams::tei), 24.02831474, 0},
        {"mean mixing ratio", opt(&ComputedParams::mean_mixr), 18.59564757, 3.408599738},
        {"low rh", opt(&ComputedParams::low_rh), 83.75936377, 57.41528064},
        {"mid rh", opt(&ComputedParams::mid_rh), 49.45719533, 56.31973222},
        {"bunkers right u", [](auto& c) { return c.bunkers_right.u; }, NaN, 14.21036678},
        {"bunkers right v", [](auto& c) { return c.bunkers_right.v; }, NaN, -8.048245967},
        {"corfidi downshear u", [](auto& c) { return c.corfidi_down.u; }, 23.64908414, 9.709194576},
        {"srh 0-1 km", [](auto& c) { return c.srh_0_1km; }, NaN, 27.33774346},
        {"srh 0-3 km negative", [](auto& c) { return c.srh_0_3km_neg; }, NaN, -8.165784398},
        {"shear 0-6 km u", [](auto& c) { return c.shear_0_6km.u; }, NaN, 9.212709934},
        {"shear 0-8 km v", [](auto& c) { return c.shear_0_8km.v; }, NaN, 1.632935441},
        {"mean wind 0-6 km u", [](auto& c) { return c.mean_wind_0_6km.u; }, NaN, 9.745256232},
        {"critical angle", [](auto& c) { return c.critical_angle; }, NaN, 16.76396125},
        {"1 km wind direction", [](auto& c) { return c.wind_1km_dir; }, 281.710606, 276.3035384},
        {"6 km wind speed", [](auto& c) { return c.wind_6km_spd; }, NaN, 16.68459396},
    };
    const ComputedParams k = compute_all_params(profile_of(katrina));
    const ComputedParams t = compute_all_params(profile_of(tibet));
    for (const Row& r : rows) {
        for (const auto& [got, want] : {std::pair{r.get(k), r.katrina}, std::pair{r.get(t), r.tibet}}) {
            CAPTURE(r.field);
            if (std::isnan(want))
                CHECK(std::isnan(got));
            else
                CHECK(got == doctest::Approx(want).epsilon(1e-8));
        }
    }
    for (double x : k.ecape_mu) CHECK(std::isnan(x));
}
