#include <doctest/doctest.h>

#include <cmath>
#include <vector>

#include "params/cape.hpp"
#include "sounding_columns.hpp"

using namespace sounding::params;
using V = std::vector<double>;

namespace {

CapeProfile from_column(const SoundingColumn& c) { return CapeProfile(c.pres, c.hght, c.tmpc, c.dwpc, 0); }

LiftedParcel parcel_of(const CapeProfile& cp, ParcelKind kind, double value = 0.0) {
    return define_parcel(cp, ParcelDef{kind, value, kMissing, kMissing});
}

// Heights from the hypsometric equation, so that a hand-made profile is consistent.
V heights(const V& p, const V& t) {
    V z(p.size(), 0.0);
    for (std::size_t i = 1; i < p.size(); ++i)
        z[i] = z[i - 1] + 287.0 / 9.81 * (0.5 * (t[i] + t[i - 1]) + 273.15) * std::log(p[i - 1] / p[i]);
    return z;
}

}  // namespace

TEST_CASE("wetlift follows the moist adiabat") {
    // Saturated air at 1000 hPa is its own moist-adiabat label.
    CHECK(wetlift(1000.0, 25.0, 1000.0) == doctest::Approx(25.0).epsilon(1e-3));
    // Up and back down lands where it started (the iteration stops within 0.1).
    CHECK(wetlift(300.0, wetlift(850.0, 12.0, 300.0), 850.0) == doctest::Approx(12.0).epsilon(0.2 / 12));
    // MetPy's moist_lapse on the same states; the Wobus fit drifts by about a degree when very cold.
    struct Case {
        double p, t, p2, metpy;
    };
    for (const Case c : {Case{1000, 20, 500, -8.4846}, Case{850, 10, 300, -44.943}, Case{700, -5, 200, -78.789},
                         Case{900, 24, 1000, 27.394}}) {
        CAPTURE(c.p2);
        CHECK(std::abs(wetlift(c.p, c.t, c.p2) - c.metpy) < 1.3);
    }
}

TEST_CASE("parcel definitions pick their start points") {
    // A well-mixed layer (constant theta and mixing ratio) below 850 hPa, then a warm,
    // saturated layer at 700 hPa that is the most unstable air of the lowest 300 hPa.
    const V p{1000, 950, 900, 850, 800, 750, 700, 650, 600, 500, 400, 300};
    V t, td;
    for (double pi : p) {
        double tt = pi >= 850 ? 303.15 * std::pow(pi / 1000.0, 0.28571426) - 273.15 : 16.0 - (850 - pi) * 0.09;
        if (pi == 700) tt = 12.0;
        // Dewpoint of 8 g/kg in the mixed layer (Bolton's inverse vapour pressure).
        const double e = 0.008 * pi / (0.622 + 0.008), lne = std::log(e / 6.112);
        t.push_back(tt);
        td.push_back(pi >= 850 ? 243.5 * lne / (17.67 - lne) : pi == 700 ? tt - 0.5 : tt - 25);
    }
    const CapeProfile cp(p, heights(p, t), t, td, 0);
    const LiftedParcel ml = parcel_of(cp, ParcelKind::MixedLayer, 100.0);
    CHECK(ml.pres == 1000);
    CHECK(ml.tmpc == doctest::Approx(t[0]).epsilon(0.05 / 30));
    CHECK(ml.dwpc == doctest::Approx(td[0]).epsilon(0.3 / 10));  // the layer's mean moisture
    CHECK(parcel_of(cp, ParcelKind::MostUnstable, 300.0).pres == doctest::Approx(700).epsilon(1.0 / 700));
    const LiftedParcel smm = parcel_of(cp, ParcelKind::SurfaceMeanMoisture, 100.0);
    CHECK(smm.tmpc == t[0]);
    CHECK(smm.dwpc == doctest::Approx(ml.dwpc));
    const LiftedParcel custom = define_parcel(cp, ParcelDef{ParcelKind::Custom, 870.0, 15.0, 5.0});
    CHECK((custom.pres == 870 && custom.tmpc == 15 && custom.dwpc == 5));
}

TEST_CASE("parcelx: trace layout, and the light cape agrees with it") {
    // A missing temperature above the LCL is skipped by the trace.
    SoundingColumn c = analytic;
    c.tmpc[6] = kMissing;
    const CapeProfile cp = from_column(c);
    const LiftedParcel sfc = parcel_of(cp, ParcelKind::Surface);
    const ParcelResult r = parcelx(cp, sfc, 990.0);
    REQUIRE(r.trace_pres.size() >= 3);
    CHECK(r.trace_pres[0] == 990.0);
    CHECK(r.trace_pres[1] == doctest::Approx(r.lcl_pres));
    std::size_t above_lcl = 0;
    for (std::size_t i = 0; i < c.pres.size(); ++i)
        if (c.pres[i] < r.lcl_pres && !std::isnan(c.tmpc[i])) ++above_lcl;
    CHECK(r.trace_pres.size() == 2 + above_lcl);
    CHECK(r.trace_vtemp.size() == r.trace_pres.size());

    const ParcelResult full = parcelx(from_column(analytic), sfc);
    const ParcelResult light = cape(from_column(analytic), sfc);
    CHECK(light.cape == doctest::Approx(full.cape).epsilon(1e-3));
    CHECK(light.cin == doctest::Approx(full.cin).epsilon(1e-3));
    CHECK(std::isnan(light.lfc_pres));
    // Ordered levels of a buoyant parcel.
    CHECK(full.lcl_pres >= full.lfc_pres);
    CHECK(full.lfc_pres > full.el_pres);
    CHECK(full.p_0c > full.p_m10c);
    CHECK(full.p_m10c > full.p_m20c);
    CHECK((full.cape_3km > 0 && full.cape_3km < full.cape_6km && full.cape_6km < full.cape));
    CHECK(full.li_500 < 0);
    CHECK(full.min_buoy_pres >= 500);
}

TEST_CASE("parcels that cannot rise") {
    SUBCASE("stable everywhere: no CAPE, so no CIN, LFC or EL") {
        // A strong inversion over a cold, moist surface layer.
        const V p{1000, 950, 900, 850, 700, 500, 300};
        const V t{0, 5, 10, 12, 4, -12, -35};
        const V td{-1, -10, -15, -20, -25, -35, -55};
        const CapeProfile cp(p, heights(p, t), t, td, 0);
        const ParcelResult r = parcelx(cp, parcel_of(cp, ParcelKind::Surface));
        CHECK(r.cape == 0);
        CHECK(r.cin == 0);
        CHECK(std::isnan(r.lfc_pres));
        CHECK(std::isnan(r.el_pres));
        CHECK(std::isnan(r.mpl_pres));
    }
    SUBCASE("LCL above the top of the profile") {
        const V p{1000, 950, 900, 850, 800};
        const V t{25, 20, 14, 8, 0};
        const V td{-10, -12, -14, -16, -18};
        const CapeProfile cp(p, heights(p, t), t, td, 0);
        const ParcelResult r = parcelx(cp, parcel_of(cp, ParcelKind::Surface));
        CHECK(r.lcl_pres < 800);
        CHECK(std::isnan(r.lcl_hght));  // outside the profile
        CHECK(r.p_0c == doctest::Approx(800));  // a level exactly at 0 °C
        CHECK(std::isnan(r.p_m10c));
        CHECK(std::isnan(r.cape));
        CHECK(std::isnan(r.cin));
        CHECK(r.trace_pres.size() == 2);
    }
}

TEST_CASE("temperature levels") {
    const V p{1000, 900, 800}, t{10, 0, -10}, td{5, -5, -15};
    const CapeProfile cp(p, heights(p, t), t, td, 0);
    CHECK(temp_lvl(cp, 0.0) == doctest::Approx(900));
    CHECK(temp_lvl(cp, -5.0) == doctest::Approx(std::sqrt(900.0 * 800.0)));
    CHECK(std::isnan(temp_lvl(cp, -20.0)));
}

TEST_CASE("downdraft CAPE") {
    const DcapeResult d = dcape(from_column(analytic));
    CHECK(d.dcape > 500);
    REQUIRE(d.trace_pres.size() == d.trace_temp.size());
    CHECK(d.trace_pres.front() == analytic.pres[0]);  // surface first
    CHECK(d.trace_pres.back() < 800);                 // from the source, aloft

    // No theta-e in the lowest 400 hPa: nothing to sink.
    SoundingColumn dry = analytic;
    for (std::size_t i = 0; i < dry.pres.size(); ++i)
        if (dry.pres[i] >= 600) dry.dwpc[i] = kMissing;
    const DcapeResult none = dcape(from_column(dry));
    CHECK(none.dcape == 0);
    CHECK(none.trace_pres.empty());
}

TEST_CASE("effective inflow layer") {
    const CapeProfile cp = from_column(analytic);
    const auto [pbot, ptop] = effective_inflow_layer(cp, nullptr, 100.0, -250.0);
    CHECK(pbot == 1000);
    CHECK((ptop < pbot && ptop > 700));

    // A stable profile has none.
    const V ps{1000, 900, 700, 500}, ts{0, 10, 0, -15}, tds{-10, -20, -30, -40};
    const CapeProfile stable(ps, heights(ps, ts), ts, tds, 0);
    CHECK(std::isnan(effective_inflow_layer(stable, nullptr, 100.0, -250.0).first));
}

TEST_CASE("a profile that ends in buoyant air keeps the energy of every layer") {
    // Saturated and well below the parcel's moist adiabat up to the top: each
    // added level adds positive energy, and the layer below the top counts.
    const V p{1000, 950, 900, 850, 800, 750};
    V t{25, 19, 14, 9, 4, -1}, td = t;
    const V z = heights(p, t);
    double last = 0.0;
    for (std::size_t n = 2; n <= p.size(); ++n) {
        const V pn(p.begin(), p.begin() + n), tn(t.begin(), t.begin() + n), zn(z.begin(), z.begin() + n);
        const CapeProfile cp(pn, zn, tn, tn, 0);
        const ParcelResult r = parcelx(cp, parcel_of(cp, ParcelKind::Surface));
        CAPTURE(n);
        CHECK(r.cape > last);
        CHECK(cape(cp, parcel_of(cp, ParcelKind::Surface)).cape == doctest::Approx(r.cape));
        last = r.cape;
    }
    // Every level up to the one below the top qualifies: the layer has no top.
    const CapeProfile cp(p, z, t, td, 0);
    const auto [pbot, ptop] = effective_inflow_layer(cp, nullptr, 1.0, -250.0);
    CHECK(pbot == 1000);
    CHECK(std::isnan(ptop));
}
