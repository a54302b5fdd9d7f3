/*
 * Checks the humidity and downdraft routines in two ways: against worked examples, and bit for bit
 * against plain references built in this file from the one-point routines. linear_at_pressure is
 * the reference for the PressureWalk and for the saturation search. source_one_at_a_time is the
 * reference for downdraft_source. The scalar routines are the reference for the batched ones.
 * Bitwise comparison through same_bits means any change in operation order inside the fast paths
 * shows up as a failure, even when the values agree to the last decimal.
 */
#include <doctest/doctest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "met/downdraft.hpp"
#include "met/humidity.hpp"
#include "met/thermo.hpp"

using namespace wrf::met;
using humidity::linear_at_pressure;

namespace {

// NaN serves two roles: as a missing input in the columns, and in the case tables as the expected
// result meaning "no value".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a Column from the vector's data pointer and length. The braced temporaries passed as
// col({...}) live until the end of the full expression, so each is used only inside the single
// call it appears in.
Column col(const std::vector<double>& v) { return Column(v.data(), v.size()); }

// Compares stored bits instead of using ==. This tells +0 from -0, and it counts two NaNs as equal
// only when their bits match. The fast paths must therefore reproduce the reference exactly,
// including in the missing cases.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The downdraft source search one sample at a time through the one-point routines.
std::optional<DowndraftSource> source_one_at_a_time(Column p, Column t, Column td) {
    // Stays empty until some level gives at least one finite sample, so a column with no usable
    // level yields nullopt.
    std::optional<DowndraftSource> best;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Only finite levels no more than 400 hPa above the first level are tried. For example,
        // with p[0] = 1000 the candidates are 1000 down to 600 hPa. A NaN p[0] makes every
        // comparison false, so no level qualifies.
        if (!(std::isfinite(p[i]) && p[i] >= p[0] - 400.0)) continue;
        double sum = 0.0;
        std::size_t count = 0;
        // Takes 101 samples at 1 hPa steps from the level's pressure up to 100 hPa above it. Each
        // sample's temperature and dewpoint are interpolated from the columns.
        for (int k = 0; k <= 100; ++k) {
            const double x = p[i] - k;
            const double tx = linear_at_pressure(p, t, x), tdx = linear_at_pressure(p, td, x);
            const DryLift lift = dry_lift(x, tx, tdx);
            const double tk = lift.temperature + kZeroCelsius;
            // Theta-e of the dry-lifted sample: the lifted temperature in kelvin, raised to 1000
            // hPa by the Poisson factor, times a latent term built from the sample's mixing ratio.
            // The result is converted back to Celsius.
            const double te = tk * std::pow(1000.0 / lift.pressure, kKappa) *
                                  std::exp((2500.0 - 2.37 * lift.temperature) * mixing_ratio_gkg(x, tdx) / (1005.7 * tk)) -
                              kZeroCelsius;
            // Samples outside the column interpolate to NaN, and they are left out of both the sum
            // and the count.
            if (!std::isfinite(te)) continue;
            sum += te;
            ++count;
        }
        if (count == 0) continue;
        const double mean = sum / static_cast<double>(count);
        // The strict < keeps the lowest level on ties. The reported pressure is the middle of its
        // 100-hPa layer, for example 1000 → 950.
        if (!best || mean < best->theta_e) best = DowndraftSource{mean, p[i] - 50.0};
    }
    return best;
}

}  // namespace

TEST_CASE("linear_at_pressure takes the first finite bracketing pair from the bottom") {
    const std::vector<double> p{1000, 900, 800, 700};
    const std::vector<double> v{10, 20, 40, 80};
    struct Case {
        double x, want;
    };
    // From the 1000/900/800/700 column: 950 lies halfway between 1000 (10) and 900 (20), giving
    // 15. Likewise 850 gives 30. 1001 and 699 lie outside every pair and give NaN, and a NaN
    // target brackets nothing.
    for (const Case c : {Case{1000, 10}, Case{950, 15}, Case{850, 30}, Case{700, 80},
                         // A level's own pressure: the pair below it brackets first.
                         Case{900, 20}, Case{1001, kNaN}, Case{699, kNaN}, Case{kNaN, kNaN}}) {
        CAPTURE(c.x);
        const double got = linear_at_pressure(col(p), col(v), c.x);
        if (std::isnan(c.want)) {
            CHECK(std::isnan(got));
        } else {
            CHECK(got == doctest::Approx(c.want).epsilon(1e-15));
        }
    }
    // Either order; a pair with a NaN value or pressure does not count.
    CHECK(linear_at_pressure(col({700, 800}), col({1, 2}), 750) == doctest::Approx(1.5));
    // The only pair bracketing 950 is 1000–900, and it has a NaN value. There is no fallback to
    // another pair, so the result is NaN.
    CHECK(std::isnan(linear_at_pressure(col({1000, 900, 800}), col({kNaN, 5, 7}), 950)));
    // At 900 the 1000–900 pair is skipped for its NaN value, and 900–800 brackets next, which
    // gives 5.
    CHECK(linear_at_pressure(col({1000, 900, 800}), col({kNaN, 5, 7}), 900) == 5.0);
    // The NaN pressure at the second level removes both pairs that touch it. 950–900 then brackets
    // 920: 3 + (950−920)/50 = 3.6.
    CHECK(linear_at_pressure(col({1000, kNaN, 950, 900}), col({1, 2, 3, 4}), 920) == doctest::Approx(3.6));
    // Two levels closer than 1e-9 hPa: the lower level's value.
    CHECK(linear_at_pressure(col({900, 900}), col({3, 4}), 900) == 3.0);
    // Too short, or lists of different lengths.
    CHECK(std::isnan(linear_at_pressure(col({900}), col({3}), 900)));
    // One value list is longer than the pressure list, so no pair is formed at all.
    CHECK(std::isnan(linear_at_pressure(col({1000, 900}), col({3, 4, 5}), 950)));
}

TEST_CASE("the pressure walk gives linear_at_pressure's bits in any column and target order") {
    // Fixed seed so any failing trial can be reproduced through the captured trial and target.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> step(0.0, 40.0), value(-60.0, 30.0), unit(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        // Column lengths cycle through 2 to 31 levels.
        const std::size_t n = 2 + trial % 30;
        std::vector<double> p(n), a(n), b(n);
        p[0] = 1000.0 + step(rng);
        // Equal levels now and then (not plain), or two closer than 1e-9 hPa (plain).
        for (std::size_t i = 1; i < n; ++i) {
            // Every fifth trial has all levels at the same pressure. Trials with trial % 13 == 3
            // put a 1e-12 hPa gap between the first two levels. The rest fall by random steps of
            // up to 40 hPa.
            p[i] = p[i - 1] - (trial % 5 == 0 ? 0.0 : trial % 13 == 3 && i == 1 ? 1e-12 : step(rng));
        }
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = value(rng);
            b[i] = value(rng);
        }
        if (trial % 7 == 1) a[n / 2] = kNaN;                 // a gap: the full scan
        if (trial % 11 == 2) std::swap(p[0], p[n - 1]);     // not monotone
        humidity::PressureWalk walk(col(p), col(a), col(b));
        std::vector<double> xs;
        for (int k = 0; k < 300; ++k) {
            // Mostly falling targets, now and then a jump back up, a level's own pressure or NaN.
            double x = p[0] + 5.0 - k * (p[0] - p[n - 1] + 10.0) / 250.0;
            // Each override breaks the falling order the walk follows, so it must also handle a
            // jump back, an exact level pressure and NaN.
            if (k % 37 == 0) x = p[0] - unit(rng) * (p[0] - p[n - 1]);
            if (k % 41 == 0) x = p[(k / 41) % n];
            if (k == 299) x = kNaN;
            double wa = 0.0, wb = 0.0;
            // The walk keeps state between calls, so the same object is queried in target order.
            // Each answer must still equal a fresh call to the reference.
            walk.both(x, wa, wb);
            const double fa = linear_at_pressure(col(p), col(a), x), fb = linear_at_pressure(col(p), col(b), x);
            CAPTURE(trial);
            CAPTURE(x);
            CHECK(same_bits(wa, fa));
            CHECK(same_bits(wb, fb));
            // first() on the same walk after both() must give the same bits as both() did for the
            // first list.
            CHECK(same_bits(walk.first(x), fa));
            xs.push_back(x);
        }
        // The same targets in one call, lanes side by side.
        humidity::PressureWalk lanes(col(p), col(a));
        std::vector<double> got(xs.size());
        // The batched overload receives all 300 saved targets, non-monotone and NaN included, and
        // writes one result per target.
        lanes.first(xs.data(), got.data(), xs.size());
        for (std::size_t k = 0; k < xs.size(); ++k) CHECK(same_bits(got[k], linear_at_pressure(col(p), col(a), xs[k])));
    }
}

TEST_CASE("layer means") {
    using humidity::layer_samples;
    using humidity::mean_mixratio;
    using humidity::mean_rh_pressure;
    // 1-hPa samples, the last clamped to the top.
    CHECK(layer_samples(900, 800) == 101u);
    // 900.5 gives 900.5 … 800.5, which is 101 samples, plus 800 itself as the clamped last one,
    // for 102.
    CHECK(layer_samples(900.5, 800) == 102u);
    // An empty layer, a reversed one, or a non-finite bound gives a false result.
    CHECK_FALSE(layer_samples(800, 800));
    CHECK_FALSE(layer_samples(800, 900));
    CHECK_FALSE(layer_samples(kNaN, 800));
    CHECK_FALSE(layer_samples(900, -std::numeric_limits<double>::infinity()));

    const std::vector<double> p{1000, 900, 800, 700, 600, 500};
    const std::vector<double> t{20, 14, 8, 2, -6, -15};
    // Saturated, and supersaturated (each sample capped at 100 %).
    CHECK(*mean_rh_pressure(col(p), col(t), col(t), 1000, 500) == doctest::Approx(100.0).epsilon(1e-14));
    std::vector<double> wet = t;
    for (double& v : wet) v += 3.0;
    // A dewpoint 3 K above the temperature is supersaturated, and each sample caps at 100 %, so
    // the mean is exactly 100.
    CHECK(*mean_rh_pressure(col(p), col(t), col(wet), 900, 700) == 100.0);
    // Saturated below 800 hPa, dry above: pressure weighting puts the mean above the plain one.
    std::vector<double> split = t;
    // Levels from 700 hPa up get dewpoints 40 K below the temperature. In the 900–700 layer only
    // the part above 800 hPa dries, as the interpolated dewpoint falls.
    for (std::size_t i = 3; i < split.size(); ++i) split[i] = t[i] - 40.0;
    const double rh = *mean_rh_pressure(col(p), col(t), col(split), 900, 700);
    CHECK(rh > 55.0);
    CHECK(rh < 80.0);
    // Nothing finite, or lists that do not match.
    CHECK_FALSE(mean_rh_pressure(col(p), col(t), col(t), 400, 300));
    // A two-element list against six pressures is rejected, not partly used.
    CHECK_FALSE(mean_rh_pressure(col(p), col({1, 2}), col(t), 900, 800));
    CHECK_FALSE(mean_mixratio(col(p), col({1, 2}), 900, 800));

    // A dewpoint that makes the mixing ratio nearly constant gives about that constant.
    std::vector<double> td(p.size());
    // Each level's dewpoint is set so that level holds 8 g/kg. Interpolating dewpoint linearly
    // between levels keeps the mixing ratio close to 8 in between, so 1 % is enough.
    for (std::size_t i = 0; i < p.size(); ++i) td[i] = temperature_at_mixing_ratio(8.0, p[i]);
    CHECK(*mean_mixratio(col(p), col(td), 1000, 900) == doctest::Approx(8.0).epsilon(0.01));
    CHECK_FALSE(mean_mixratio(col(p), col(td), 450, 400));
}

TEST_CASE("pressure where the temperature crosses a value") {
    using humidity::pressure_at_temperature;
    const std::vector<double> p{1000, 900, 800, 700};
    // -12 falls between 800 (-10) and 700 (-20): 800 − 2/10·100 = 780.
    CHECK(pressure_at_temperature(col(p), col({20, 10, -10, -20}), -12) == doctest::Approx(780.0));
    // The first crossing from the bottom, warming or cooling.
    CHECK(pressure_at_temperature(col(p), col({-20, -10, -14, -20}), -12) == doctest::Approx(920.0));
    // A level exactly at the target is returned as its own pressure.
    CHECK(pressure_at_temperature(col(p), col({20, -12, -12, -20}), -12) == doctest::Approx(900.0));
    CHECK(pressure_at_temperature(col(p), col({-12, -12, -20, -30}), -12) == 1000.0);
    // The profile never reaches -12, so the result is NaN.
    CHECK(std::isnan(pressure_at_temperature(col(p), col({20, 10, 5, 0}), -12)));
}

TEST_CASE("downdraft CAPE") {
    // A moist boundary layer under a dry, well-mixed mid-troposphere.
    std::vector<double> p, t, td, z;
    for (int k = 0; k <= 30; ++k) {
        // 31 levels every 25 hPa, from 1000 to 250 hPa.
        const double pk = 1000.0 - 25.0 * k;
        p.push_back(pk);
        // Height from the hypsometric equation for an isothermal 288 K atmosphere.
        const double zk = 29.3 * 288.0 * std::log(1000.0 / pk);
        z.push_back(zk);
        t.push_back(28.0 - 8.0 * zk / 1000.0);
        // A 3 K dewpoint depression below 850 hPa, 25 K above it.
        td.push_back(pk > 850.0 ? t.back() - 3.0 : t.back() - 25.0);
    }
    const double d = downdraft_cape(col(p), col(t), col(td), col(z));
    // The range checks that the downdraft energy is clearly positive and of a plausible size, not
    // an exact value.
    CHECK(d > 500.0);
    CHECK(d < 2500.0);

    // Unequal lists or a single level: nothing to descend through.
    CHECK(downdraft_cape(col(p), col(t), col(td), col({0.0})) == 0.0);
    CHECK(downdraft_cape(col({1000}), col({20}), col({10}), col({0})) == 0.0);

    // The lowest layer has the least theta-e and only the surface lies below
    // its middle (950 hPa): the parcel has nowhere to go.
    const std::vector<double> ps{1000, 940, 900, 850, 800, 700, 600, 500};
    const std::vector<double> ts{5, 12, 14, 13, 10, 4, -4, -12};
    const std::vector<double> tds{-20, 11, 13, 12, 9, 3, -5, -13};
    const std::vector<double> zs{0, 520, 880, 1330, 1810, 2900, 4100, 5500};
    CHECK(downdraft_cape(col(ps), col(ts), col(tds), col(zs)) == 0.0);
}

TEST_CASE("the downdraft source search gives the one-sample-at-a-time bits") {
    // A sounding with a moist layer under dry air, every 10 hPa from the surface, with some noise.
    std::mt19937 rng(11);
    // Temperature and dewpoint each get independent noise, so neighbouring levels do not line up
    // with one another.
    std::uniform_real_distribution<double> noise(-0.6, 0.6);
    // Builds levels from the surface pressure down to the top in fixed steps. Temperature falls 55
    // K per 500 hPa. Dewpoint is 2 K below temperature in the lowest 150 hPa and 22 K below above
    // that.
    const auto sounding = [&](double surface, double top, double step) {
        std::vector<double> p, t, td;
        for (double pk = surface; pk >= top; pk -= step) {
            p.push_back(pk);
            t.push_back(30.0 - 55.0 * (surface - pk) / 500.0 + noise(rng));
            td.push_back(t.back() - (pk > surface - 150.0 ? 2.0 : 22.0) + noise(rng));
        }
        return std::array{p, t, td};
    };
    struct Case {
        const char* what;
        std::array<std::vector<double>, 3> c;
    };
    // The cases vary the step (0.77 hPa is finer than the 1-hPa sampling), the surface height, and
    // a top within 100 hPa of the surface, so some layers run out of column.
    std::vector<Case> cases{{"falling pressures", sounding(1003.7, 100.0, 9.7)},
                            {"high ground", sounding(563.2, 60.0, 13.1)},
                            {"top within a layer of the surface", sounding(1000.0, 930.0, 7.0)},
                            {"levels closer than a sample", sounding(1012.3, 560.0, 0.77)}};
    // Every level doubled 1e-12 hPa higher and warmer: samples land on the doubles.
    const auto single = sounding(1000.0, 100.0, 10.0);
    std::array<std::vector<double>, 3> doubled;
    for (std::size_t i = 0; i < single[0].size(); ++i) {
        for (int copy = 0; copy < 2; ++copy) {
            // The second copy sits 1e-12 hPa above the first and is 0.5 K warmer and moister.
            // Which copy a sample on that pressure reads decides the bits.
            doubled[0].push_back(single[0][i] - 1e-12 * copy);
            doubled[1].push_back(single[1][i] + 0.5 * copy);
            doubled[2].push_back(single[2][i] + 0.5 * copy);
        }
    }
    cases.push_back({"pairs closer than 1e-9 hPa", doubled});
    auto gap = sounding(1003.7, 100.0, 9.7);
    // A single NaN dewpoint at the seventh level makes the samples that interpolate through it
    // non-finite.
    gap[2][6] = kNaN;
    cases.push_back({"a missing dewpoint", gap});
    auto rising = sounding(1003.7, 100.0, 9.7);
    // Swapping two pressures makes one pair rise, so the column is no longer monotone.
    std::swap(rising[0][3], rising[0][4]);
    cases.push_back({"a rising pair", rising});
    auto hole = sounding(1003.7, 100.0, 9.7);
    // With p[0] NaN, the 400-hPa window test fails for every level, so both searches must report
    // no source.
    hole[0][0] = kNaN;
    cases.push_back({"no surface pressure", hole});
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const auto want = source_one_at_a_time(col(c.c[0]), col(c.c[1]), col(c.c[2]));
        const auto got = downdraft_source(col(c.c[0]), col(c.c[1]), col(c.c[2]));
        // REQUIRE, because the fields are dereferenced next.
        REQUIRE(got.has_value() == want.has_value());
        if (!got) continue;
        CHECK(same_bits(got->theta_e, want->theta_e));
        CHECK(same_bits(got->pressure, want->pressure));
    }
}

TEST_CASE("the saturation search finds the sample-by-sample first hit") {
    using humidity::first_at_or_below_mixratio;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> noise(-0.8, 0.8);
    // Temperature falls by `lapse` per 100 hPa from `warm` at the surface, with noise.
    const auto sounding = [&](double surface, double top, double step, double warm, double lapse) {
        std::vector<double> p, t;
        for (double pk = surface; pk >= top; pk -= step) {
            p.push_back(pk);
            t.push_back(warm - lapse * (surface - pk) / 100.0 + noise(rng));
        }
        return std::array{p, t};
    };
    struct Case {
        const char* what;
        std::array<std::vector<double>, 2> c;
    };
    std::vector<Case> cases{{"a warm moist column", sounding(1003.7, 100.0, 9.7, 30.0, 8.0)},
                            {"levels on whole hectopascals", sounding(1000.0, 100.0, 25.0, 22.0, 7.0)},
                            {"high ground, cold", sounding(563.2, 60.0, 13.1, -12.0, 9.0)},
                            {"levels closer than a sample", sounding(1012.3, 560.0, 0.77, 25.0, 6.0)},
                            {"too hot for the bound", sounding(1010.0, 100.0, 30.0, 140.0, 1.0)},
                            {"beyond the fit's range", sounding(1010.0, 100.0, 15.0, 175.0, 30.0)},
                            {"top inside the samples", sounding(1000.0, 930.0, 7.0, 20.0, 6.0)}};
    auto inversion = sounding(1000.0, 100.0, 10.0, 10.0, 7.0);
    // Levels 3 to 8 are warmed by 3, 6, … 18 K, making a stable layer where the mixing ratio rises
    // with height before it falls.
    for (std::size_t i = 3; i < 9; ++i) inversion[1][i] += 3.0 * static_cast<double>(i - 2);
    cases.push_back({"an inversion", inversion});
    auto gap = sounding(1003.7, 100.0, 9.7, 30.0, 8.0);
    gap[1][6] = kNaN;
    cases.push_back({"a missing temperature", gap});
    auto rising = sounding(1003.7, 100.0, 9.7, 30.0, 8.0);
    std::swap(rising[0][3], rising[0][4]);
    cases.push_back({"a rising pair", rising});
    for (const Case& c : cases) {
        const Column p = col(c.c[0]), t = col(c.c[1]);
        // Samples start at the surface, 3.5 hPa below it (so the first samples are outside the
        // column and NaN), or 40.25 hPa up, off the whole-hPa grid.
        for (const double bottom : {p[0], p[0] + 3.5, p[0] - 40.25}) {
            const std::size_t samples = 900;
            std::vector<double> ws(samples);
            for (std::size_t k = 0; k < samples; ++k) {
                // Reference samples at 1-hPa steps, exactly as the search is expected to form
                // them.
                const double x = bottom - static_cast<double>(k);
                ws[k] = mixing_ratio_gkg(x, linear_at_pressure(p, t, x));
            }
            // Targets at, just above and just below samples' own values, and between them.
            std::vector<double> targets{0.0, 1e-4, 2.0, 7.5, 1e9, kNaN};
            for (const std::size_t k : {0u, 1u, 37u, 150u, 420u, 899u}) {
                targets.push_back(ws[k]);
                // The sample's own value and the doubles just below and above it. These test that
                // <= is decided exactly at the boundary.
                targets.push_back(std::nextafter(ws[k], 0.0));
                targets.push_back(std::nextafter(ws[k], 1e9));
            }
            for (const double w : targets) {
                std::optional<std::size_t> want;
                // The reference hit is the first finite sample at or below the target, counted
                // from the bottom.
                for (std::size_t k = 0; k < samples && !want; ++k) {
                    if (std::isfinite(ws[k]) && ws[k] <= w) want = k;
                }
                const auto got = first_at_or_below_mixratio(p, t, bottom, samples, w);
                CAPTURE(c.what);
                CAPTURE(bottom);
                CAPTURE(w);
                REQUIRE(got.has_value() == want.has_value());
                if (!got) continue;
                const double x = bottom - static_cast<double>(*want);
                CHECK(same_bits(got->p, x));
                CHECK(same_bits(got->t, linear_at_pressure(p, t, x)));
            }
        }
    }
    // The bound itself, against the formula on a grid of each layer.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        // Layers up to 60 hPa thick in the 0–1060 hPa range. The product of two uniforms favours
        // thin layers.
        const double p_hi = 60.0 + 1000.0 * unit(rng), p_lo = p_hi - 60.0 * unit(rng) * unit(rng);
        // Temperatures from -190 to 110 °C, with up to 20 K between the layer's ends.
        const double t_lo = -190.0 + 300.0 * unit(rng), t_hi = t_lo + 20.0 * unit(rng) * unit(rng);
        const double floor = humidity::mixing_ratio_floor(p_lo, p_hi, t_lo, t_hi);
        // A 9×9 grid over each layer, corners included, must all stay at or above the bound.
        for (int a = 0; a <= 8; ++a) {
            for (int b = 0; b <= 8; ++b) {
                const double x = p_lo + (p_hi - p_lo) * a / 8.0, tx = t_lo + (t_hi - t_lo) * b / 8.0;
                CAPTURE(trial);
                CHECK(mixing_ratio_gkg(x, tx) >= floor);
            }
        }
    }
    CHECK(humidity::mixing_ratio_floor(500, 600, -20, -10) > 0.5);
    // These too-warm layers give minus infinity, a bound that every value trivially meets.
    CHECK(humidity::mixing_ratio_floor(500, 600, -20, 160) == -std::numeric_limits<double>::infinity());
    CHECK(humidity::mixing_ratio_floor(100, 110, 45, 50) == -std::numeric_limits<double>::infinity());
}

TEST_CASE("batches side by side give the one-point bits") {
    std::mt19937 rng(3);
    // The ranges reach far outside the atmosphere, so edge behaviour also has to match between the
    // batched and scalar paths.
    std::uniform_real_distribution<double> pressure(100.0, 1100.0), temperature(-90.0, 45.0), spread(0.0, 30.0);
    std::vector<double> p(37), t(37), td(37), out(37);
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = pressure(rng);
        t[i] = temperature(rng);
        td[i] = t[i] - spread(rng);
    }
    // The NaN at index 5 is reached only by the 8- and 37-point batches, and its bits must match
    // too.
    t[5] = kNaN;
    // Batch lengths of one, a short run, and the full list.
    for (std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{37}}) {
        CAPTURE(n);
        mixing_ratios_gkg(p.data(), t.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i) CHECK(same_bits(out[i], mixing_ratio_gkg(p[i], t[i])));
        wet_bulb_potential_temperatures(p.data(), t.data(), td.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i) CHECK(same_bits(out[i], wet_bulb_potential_temperature(p[i], t[i], td[i])));
    }
    // Whole blocks.
    p.resize(humidity::kBlock, 850.0), t.resize(humidity::kBlock, -0.0), td.resize(humidity::kBlock, -5.0);
    out.resize(humidity::kBlock);
    // This overload takes no count and fills exactly kBlock outputs.
    humidity::mixing_ratios(p.data(), t.data(), out.data());
    for (std::size_t i = 0; i < p.size(); ++i) CHECK(same_bits(out[i], mixing_ratio_gkg(p[i], t[i])));
    for (std::size_t i = 0; i < p.size(); ++i) CHECK(same_bits(humidity::lcl_temperature_lane(t[i], td[i]), lcl_temperature(t[i], td[i])));
}
