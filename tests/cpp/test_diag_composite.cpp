#include <doctest/doctest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "diag/cache.hpp"
#include "diag/composite.hpp"
#include "met/composite.hpp"
#include "shared_data.hpp"

using namespace wrf;
using namespace wrf::diag::composite;
using met::wind::WindVector;

namespace {

const double kNaN = std::nan("");

struct Case {
    const char* what;
    double got;
    double want;
};

void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        if (std::isnan(c.want)) {
            CHECK(std::isnan(c.got));
        } else {
            CHECK(c.got == doctest::Approx(c.want).epsilon(1e-12));
        }
    }
}

}  // namespace

TEST_CASE("piecewise terms at their bounds") {
    using namespace met::composite;
    check_cases({
        {"S1 just below 12.5", stp_shear_term(12.499), 0.0},
        {"S1 at 12.5", stp_shear_term(12.5), 12.5 / 20.0},
        {"S1 just below 30", stp_shear_term(29.99), 29.99 / 20.0},
        {"S1 at 30", stp_shear_term(30.0), 1.5},
        {"L1 at 1000", stp_lcl_term(1000.0), 1.0},
        {"L1 between", stp_lcl_term(1250.0), 0.75},
        {"L1 at 2000", stp_lcl_term(2000.0), 0.0},
        {"S2 below 10", scp_shear_term(9.99), 0.0},
        {"S2 at 10", scp_shear_term(10.0), 0.5},
        {"S2 at 20", scp_shear_term(20.0), 1.0},
        {"S2 above 20", scp_shear_term(35.0), 1.0},
        {"S3 at 30 (not above)", tornadic_shear_term(30.0), 1.5},
        {"S3 just above 30", tornadic_shear_term(30.01), 1.5},
        {"S3 at 12.5", tornadic_shear_term(12.5), 0.625},
        {"S3 NaN stays NaN", tornadic_shear_term(kNaN), kNaN},
        {"positive part of NaN", positive_part(kNaN), 0.0},
        {"positive part of -3", positive_part(-3.0), 0.0},
    });
}

TEST_CASE("per-column formulas, gates and edge values") {
    const double stp_all_ones = stp_fixed_from_components(1500.0, 1000.0, 150.0, 20.0);
    check_cases({
        // STP fixed: LCL exactly 1000 m takes 1, shear 12.5 takes 12.5/20; NaN CAPE or SRH is 0.
        {"stp lcl 1000", stp_all_ones, 1.0},
        {"stp shear 12.5", stp_fixed_from_components(1500.0, 500.0, 150.0, 12.5), 0.625},
        {"stp NaN cape", stp_fixed_from_components(kNaN, 500.0, 150.0, 20.0), 0.0},
        {"stp NaN srh", stp_fixed_from_components(3000.0, 500.0, kNaN, 20.0), 0.0},
        {"stp negative srh", stp_fixed_from_components(3000.0, 500.0, -200.0, 20.0), 0.0},
        // STP effective: the inhibition term clamps to [0, 1].
        {"stp eff cin -50", stp_eff_from_components(1500.0, -50.0, 500.0, 150.0, 20.0), 1.0},
        {"stp eff cin -125", stp_eff_from_components(1500.0, -125.0, 500.0, 150.0, 20.0), 0.5},
        {"stp eff cin -300", stp_eff_from_components(1500.0, -300.0, 500.0, 150.0, 20.0), 0.0},
        {"stp eff cin 0", stp_eff_from_components(1500.0, 0.0, 500.0, 150.0, 20.0), 1.0},
        // SCP inhibition term.
        {"scp cin -80", scp_cin_term(-80.0), 0.5},
        {"scp cin -10", scp_cin_term(-10.0), 1.0},
        {"scp cin -40", scp_cin_term(-40.0), 1.0},
        {"scp cin NaN", scp_cin_term(kNaN), 4000.0},
        // TEHI: K 1 above 1500 J/kg, else 1.5 above 300 J/kg of 0-3 km CAPE, else that over 200.
        {"tehi cape > 1500", tehi_from_components(1600.0, 0.0, 160.0, 20.0), 1600.0 * 160.0 / 160000.0},
        {"tehi k 1.5", tehi_from_components(1000.0, 301.0, 160.0, 20.0), 1.5 * 1.0},
        {"tehi k from ml3cape", tehi_from_components(1000.0, 100.0, 160.0, 20.0), 0.5 * 1.0},
        {"tehi weak shear", tehi_from_components(1600.0, 0.0, 160.0, 12.0), 0.0},
        // TTS: K 1 below 2000, 1.5 above 3000, else CAPE/2000; 0-3 km CAPE capped at 150.
        {"tts k 1", tts_from_components(1999.0, 300.0, 65.0, 20.0), 150.0 * 65.0 / 6500.0},
        {"tts k ramp", tts_from_components(2500.0, 100.0, 65.0, 20.0), 1.25 * 1.0},
        {"tts k 1.5", tts_from_components(3001.0, 100.0, 65.0, 40.0), 1.5 * 1.0 * 1.5},
        // The gate of both.
        {"gate passes", tornadic_gate(2.0, 1700.0, -100.0, -200.0), 2.0},
        {"gate lcl", tornadic_gate(2.0, 1700.1, -10.0, -10.0), 0.0},
        {"gate ml cin", tornadic_gate(2.0, 500.0, -100.1, -10.0), 0.0},
        {"gate sb cin", tornadic_gate(2.0, 500.0, -10.0, -200.1), 0.0},
        {"gate negative", tornadic_gate(-2.0, 500.0, -10.0, -10.0), 0.0},
        {"gate NaN", tornadic_gate(kNaN, 500.0, -10.0, -10.0), 0.0},
        // Modified VTP: the LCL term is 4/3 just above 750 m (divisor 750).
        {"vtp lcl 750", vtp_mod_from_components(1700.0, -10.0, 750.0, 50.0, 250.0, 30.0, 6.5), 1.0},
        {"vtp lcl 750.0001", vtp_mod_from_components(1700.0, -10.0, 750.0001, 50.0, 250.0, 30.0, 6.5),
         (1750.0 - 750.0001) / 750.0},
        {"vtp ebwd 20", vtp_mod_from_components(1700.0, -10.0, 500.0, 50.0, 250.0, 20.0, 6.5), 0.0},
        {"vtp ebwd 45", vtp_mod_from_components(1700.0, -10.0, 500.0, 50.0, 250.0, 45.0, 6.5), 1.5},
        {"vtp low cape", vtp_mod_from_components(1700.0, -10.0, 500.0, 25.0, 250.0, 30.0, 6.5), 0.5},
        {"vtp 0-3 km cape 100", vtp_mod_from_components(1700.0, -10.0, 500.0, 100.0, 250.0, 30.0, 6.5), 2.0},
        {"vtp cin -125", vtp_mod_from_components(1700.0, -125.0, 500.0, 50.0, 250.0, 30.0, 6.5), 0.5},
        {"vtp lapse 8.5", vtp_mod_from_components(1700.0, -10.0, 500.0, 50.0, 250.0, 30.0, 9.0), 2.0},
        {"vtp lapse 4.5", vtp_mod_from_components(1700.0, -10.0, 500.0, 50.0, 250.0, 30.0, 4.5), 0.0},
        {"vtp negative srh", vtp_mod_from_components(1700.0, -10.0, 500.0, 50.0, -250.0, 30.0, 6.5), -1.0},
        // SHIP: T500 above -5.5 uses -5.5; a freezing level of 1200 m halves it; gaps give 0.
        {"ship t500 -3", ship_from_components(2000.0, 12.0, 7.0, -3.0, 20.0, 3000.0),
         ship_from_components(2000.0, 12.0, 7.0, -5.5, 20.0, 3000.0)},
        {"ship fzl 1200", ship_from_components(2000.0, 12.0, 7.0, -12.0, 20.0, 1200.0),
         0.5 * ship_from_components(2000.0, 12.0, 7.0, -12.0, 20.0, 3000.0)},
        {"ship t500 NaN", ship_from_components(2000.0, 12.0, 7.0, kNaN, 20.0, 3000.0), 0.0},
        {"ship no cape", ship_from_components(0.0, 12.0, 7.0, -12.0, 20.0, 3000.0), 0.0},
        {"ship clamps", ship_from_components(1300.0, 20.0, 5.8, -10.0, 40.0, 2400.0),
         1300.0 * 13.6 * 5.8 * -10.0 * 27.0 / -42854400.0},
        {"ship small cape and lapse", ship_from_components(650.0, 12.0, 2.9, -10.0, 20.0, 2400.0),
         650.0 * 12.0 * 2.9 * -10.0 * 20.0 / -42854400.0 * 0.5 * 0.5},
        // DCP in knots; NaN gives 0.
        {"dcp", dcp_from_components(980.0, 2000.0, 20.0 * 0.514444, 16.0 * 0.514444), 1.0},
        {"dcp NaN", dcp_from_components(kNaN, 2000.0, 20.0, 10.0), 0.0},
        {"dcp negative", dcp_from_components(980.0, -5.0, 20.0, 10.0), 0.0},
        // WNDG: no lapse-rate term below 7 degC/km; CIN capped at -50.
        {"wndg", wndg_from_components(2000.0, 0.0, 9.0, 15.0), 1.25},
        {"wndg lapse 6.9", wndg_from_components(2000.0, 0.0, 6.9, 15.0), 0.0},
        {"wndg cin -80", wndg_from_components(2000.0, -80.0, 9.0, 15.0), 0.0},
        {"wndg NaN", wndg_from_components(2000.0, 0.0, 9.0, kNaN), 0.0},
        // ESP: ML CAPE at least 250, lapse rate at least 7.
        {"esp", esp_from_components(100.0, 250.0, 8.0), 2.0},
        {"esp ml cape 249", esp_from_components(100.0, 249.0, 8.0), 0.0},
        {"esp lapse 6.99", esp_from_components(100.0, 500.0, 6.99), 0.0},
        // MMP: MUCAPE at least 100 and every input finite.
        {"mmp", mmp_from_components(100.0, 20.0, 7.0, 10.0),
         1.0 / (1.0 + std::exp(13.0 - 0.0459 * 20.0 - 1.16 * 7.0 - 0.000617 * 100.0 - 0.17 * 10.0))},
        {"mmp mucape 99", mmp_from_components(99.0, 20.0, 7.0, 10.0), 0.0},
        {"mmp no 6-10 km level", mmp_from_components(2000.0, kNaN, 7.0, 10.0), 0.0},
        // BRI: 0 where the means nearly agree.
        {"bri", bri_from_components(1000.0, {10.0, 0.0}, {0.0, 0.0}), 20.0},
        {"bri calm", bri_from_components(1000.0, {0.4, 0.0}, {0.0, 0.0}), 0.0},
        // Critical angle.
        {"angle storm on the 10-m wind", critical_angle_from({3.0, 4.0}, {3.0, 4.0}, {10.0, 0.0}), 0.0},
        {"angle right", critical_angle_from({0.0, 5.0}, {0.0, 0.0}, {7.0, 0.0}), 90.0},
        {"angle opposite", critical_angle_from({-5.0, 0.0}, {0.0, 0.0}, {7.0, 0.0}), 180.0},
        {"angle NaN", critical_angle_from({kNaN, 0.0}, {0.0, 0.0}, {7.0, 0.0}), 0.0},
    });
}

TEST_CASE("column routines") {
    const std::vector<double> h{0.0, 400.0, 1000.0, 3000.0, 6000.0, 9000.0};
    const std::vector<double> u{0.0, 4.0, 10.0, 30.0, 60.0, 90.0};
    const std::vector<double> v{0.0, 0.0, 0.0, 0.0, 0.0, 30.0};
    const std::vector<double> p{1000.0, 950.0, 900.0, 700.0, 500.0, 300.0};
    check_cases({
        {"at a level", interp_scalar_at_height(h, u, 1000.0), 10.0},
        {"between", interp_scalar_at_height(h, u, 700.0), 7.0},
        {"below the first", interp_scalar_at_height(h, u, -10.0), 0.0},
        {"above the last", interp_scalar_at_height(h, u, 9500.0), 90.0},
        {"empty", interp_scalar_at_height({}, {}, 0.0), kNaN},
        // 0-500 m: trapezoids 0-400 m (50 hPa deep, mean 2 m/s) and 400-500 m (1/6 of
        // 50 hPa, mean of 4 and 5 m/s).
        {"pressure-weighted 0-500 m", pressure_weighted_layer_mean(h, u, v, p, 500.0).u,
         (50.0 * 2.0 + (50.0 / 6.0) * 4.5) / (50.0 + 50.0 / 6.0)},
        {"pressure-weighted without depth", pressure_weighted_layer_mean(h, u, v, {}, 500.0).u, 0.0},
        // 0-1 km levels 0, 400, 1000 m against 6000 and 9000 m: the largest is 0 to 9000 m.
        {"max bulk shear", max_bulk_shear_0_1_to_6_10(h, u, v), std::hypot(90.0, 30.0)},
        {"max bulk shear without 6-10 km",
         max_bulk_shear_0_1_to_6_10(std::vector<double>(h.begin(), h.begin() + 4), u, v), kNaN},
    });
}

TEST_CASE("a pass over the composites computes each shared ingredient once") {
    auto file = open_shared_wrf("salem_wrf_d01_allvars_cropped.nc");
    if (!file) return;
    file->prepare_cache_for_time(0);
    ComputeOpts none;
    using Row = std::function<Result<std::vector<double>>(WrfFile&, std::size_t, const ComputeOpts&)>;
    const std::vector<Row> rows{compute_stp,  compute_stp_effective, compute_scp,  compute_ehi, compute_tehi,
                                compute_tts,  compute_vtp_mod,       compute_ship, compute_bri, compute_dcp,
                                compute_wndg, compute_esp,           compute_mmp,  compute_critical_angle,
                                compute_effective_bulk_wind_difference, compute_ecape_scp, compute_ecape_ehi};
    const std::size_t start = diag::cached_product_computations.load();
    for (const Row& row : rows) REQUIRE(row(*file, 0, none));
    // The sb, ml, mu and ml 0-3 km stacks, the effective layer, the Bunkers
    // stack, the mu mixing ratio, DCAPE, 0-1 km SRH, 0-6 km shear, effective
    // SRH, EBWD, three lapse rates and the sb and mu entraining CAPE: each once.
    const std::size_t after_first = diag::cached_product_computations.load();
    CHECK(after_first - start == 17);
    for (const Row& row : rows) REQUIRE(row(*file, 0, none));
    CHECK(diag::cached_product_computations.load() == after_first);
}
