#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "diag/cache.hpp"
#include "diag/extra.hpp"
#include "met/thermo.hpp"
#include "shared_data.hpp"

using namespace wrf;
using diag::cape::ThermoColumn;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Surface at p0 (hPa) and levels every 50 hPa up to 200 hPa, cooling 3 K
// per 50 hPa from 25 degC, with the dewpoint `spread` below.
double t_at(double p0, double p) { return 25.0 - 3.0 * (p0 - p) / 50.0; }

ThermoColumn column(double p0, double spread) {
    ThermoColumn c;
    for (double p = p0; p >= 200.0; p -= 50.0) {
        c.p.push_back(p);
        c.t.push_back(t_at(p0, p));
        c.td.push_back(c.t.back() - spread);
        c.z.push_back(29.3 * 280.0 * std::log(p0 / p));
    }
    return c;
}

}  // namespace

TEST_CASE("profile-scalar rules on one column") {
    using namespace diag::extra;
    const ThermoColumn low = column(1000.0, 5.0);
    const double t850 = t_at(1000, 850), t700 = t_at(1000, 700), t500 = t_at(1000, 500);
    CHECK(k_index_rule(low) == doctest::Approx(t850 - t500 + (t850 - 5.0) - 5.0));
    CHECK(total_totals_rule(low) == doctest::Approx((t850 - t500) + (t850 - 5.0 - t500)));
    CHECK(t700 < t850);
    // The surface above 850 hPa: no K index or total totals.
    const ThermoColumn high = column(820.0, 5.0);
    CHECK(std::isnan(k_index_rule(high)));
    CHECK(std::isnan(total_totals_rule(high)));
    CHECK(std::isfinite(mid_rh_rule(high)));
    // Exactly 2 K on the temperature 100 hPa up, brought down dry-adiabatically.
    CHECK(max_temp_rule(low) ==
          doctest::Approx((t_at(1000, 900) + 273.15 + 2.0) * std::pow(1000.0 / 900.0, met::kKappa) - 273.15)
              .epsilon(1e-15));
    ThermoColumn thin = low;
    thin.p[0] = 100.0;
    CHECK(std::isnan(max_temp_rule(thin)));
    CHECK(lcl_temp_rule(low) == met::lcl_temperature(25.0, 20.0));
    // A constant spread of 5 K is about 72 % RH at these temperatures.
    CHECK(low_rh_rule(low) == doctest::Approx(72.0).epsilon(0.03));
    const double dgz = dgz_rh_rule(low);
    CHECK(dgz > 50.0);
    CHECK(dgz < low_rh_rule(low));
    ThermoColumn warm = low;
    for (double& t : warm.t) t = 30.0;
    CHECK(std::isnan(dgz_rh_rule(warm)));
    // The drier the boundary layer, the warmer the ground must get.
    const double moist = convective_temp_rule(column(1000.0, 0.0)), dry = convective_temp_rule(low);
    CHECK(moist > 25.0);
    CHECK(moist < dry);
    CHECK(dry < 45.0);
    CHECK(dcape_rule(low) > 0.0);
}

TEST_CASE("downdraft CAPE is computed once per time and lake setting") {
    // This file has the land-use field the lake correction reads.
    auto file = open_shared_wrf("salem_wrf_d01_allvars_cropped.nc");
    if (!file) return;
    file->prepare_cache_for_time(0);
    const auto computations = [] { return diag::cached_product_computations.load(); };
    ComputeOpts none;
    const std::size_t start = computations();
    auto first = diag::extra::dcape_field(*file, 0, none);
    REQUIRE(first);
    auto row = diag::extra::compute_dcape(*file, 0, none);
    REQUIRE(row);
    CHECK(*row == **first);
    ComputeOpts not_a_lake;
    not_a_lake.lake_interp = 0.0;
    REQUIRE(diag::extra::dcape_field(*file, 0, not_a_lake));
    CHECK(computations() == start + 1);
    ComputeOpts lake;
    lake.lake_interp = 50.0;
    REQUIRE(diag::extra::dcape_field(*file, 0, lake));
    CHECK(computations() == start + 2);
    REQUIRE(diag::extra::dcape_field(*file, 1, none));
    CHECK(computations() == start + 3);
}
