#include <doctest/doctest.h>

#include <cmath>
#include <string>

#include "diag/cache.hpp"
#include "diag/ecape.hpp"
#include "shared_data.hpp"

using namespace wrf;
using diag::cached_product_computations;
using diag::ecape::ecape_cache_key;
using ::ecape::CapeType;
using ::ecape::StormMotionType;

TEST_CASE("the cache key names every option the stack depends on") {
    ComputeOpts o;
    CHECK(ecape_cache_key(o, CapeType::SurfaceBased, StormMotionType::RightMoving) ==
          "ecape_stack_sb_bunkers_rm_auto_default_none_default_silent");
    o.entrainment_rate = 1e-4;
    o.pseudoadiabatic = false;
    o.lake_interp = 0.0;  // present, so keyed, though it corrects nothing
    o.ecape_strict = true;
    o.storm_motion = StormMotionUniform{2.0, -0.0};
    CHECK(ecape_cache_key(o, CapeType::MixedLayer, StormMotionType::MeanWind) ==
          "ecape_stack_ml_user_defined_3f1a36e2eb1c432d_0_0_uniform_4000000000000000_8000000000000000_strict");
    o = ComputeOpts{};
    o.pseudoadiabatic = true;
    CHECK(ecape_cache_key(o, CapeType::MostUnstable, StormMotionType::LeftMoving) ==
          "ecape_stack_mu_bunkers_lm_auto_1_none_default_silent");
    CHECK(ecape_cache_key(o, CapeType::MostUnstable, StormMotionType::UserDefined) ==
          "ecape_stack_mu_user_defined_auto_1_none_default_silent");
    o.storm_motion = StormMotionField{{1.0}, {2.0}};
    CHECK_FALSE(ecape_cache_key(o, CapeType::MostUnstable, StormMotionType::RightMoving));
}

TEST_CASE("push_level keeps finite levels that rise, dewpoints capped") {
    diag::ecape::EcapeColumnProfile c;
    using diag::ecape::push_level;
    push_level(c, 95000.0, std::nan(""), 290.0, 280.0, 0.0, 0.0);  // not finite: skipped
    push_level(c, 95000.0, 0.0, 290.0, 295.0, 1.0, 2.0);
    push_level(c, 94000.0, -5.0, 289.0, 280.0, 0.0, 0.0);  // below the last height
    push_level(c, 95000.0, 10.0, 289.0, 280.0, 0.0, 0.0);  // not a lower pressure
    push_level(c, 94000.0, 100.0, 289.0, 280.0, 0.0, 0.0);
    REQUIRE(c.size() == 2);
    CHECK(c.td[0] == 290.0);
    CHECK(c.z[1] == 100.0);
}

TEST_CASE("failed columns fail the request only in strict mode") {
    using diag::ecape::check_ecape_failures;
    CHECK(check_ecape_failures(3, 1, false));
    CHECK(check_ecape_failures(0, 0, true));
    const auto strict = check_ecape_failures(2, 1, true);
    REQUIRE_FALSE(strict);
    CHECK(strict.error().kind == ErrorKind::Compute);
    CHECK(strict.error().message ==
          "ECAPE strict mode found 3 failed columns (2 insufficient-column, 1 solver-error); default mode "
          "silently zero-fills these columns");
}

TEST_CASE("the six rows share one computation per option set") {
    auto file = open_shared_wrf("salem_wrf_d01_allvars_cropped.nc");
    if (!file) return;
    file->prepare_cache_for_time(1);
    const auto count = [] { return cached_product_computations.load(); };
    ComputeOpts none;
    const std::size_t start = count();
    const auto ecape = diag::ecape::compute_ecape(*file, 1, none);
    REQUIRE(ecape);
    CHECK(count() == start + 1);
    REQUIRE(diag::ecape::compute_ecape_lfc(*file, 1, none));
    REQUIRE(diag::ecape::compute_ncape(*file, 1, none));
    ComputeOpts spelled;  // the defaults spelled out are another key, the same values
    spelled.parcel_type = "SB";
    spelled.storm_motion_type = "bunkers_rm";
    CHECK(diag::ecape::compute_ecape(*file, 1, spelled).value() == *ecape);
    CHECK(count() == start + 1);

    const auto fields = diag::ecape::compute_ecape_fields(*file, 1, none);
    REQUIRE(fields);
    CHECK(fields->ecape == *ecape);
    CHECK(count() == start + 1);

    ComputeOpts rate;
    rate.entrainment_rate = 0.0;
    REQUIRE(diag::ecape::compute_ecape_cape(*file, 1, rate));
    CHECK(count() == start + 2);

    // A storm motion per column is never cached.
    ComputeOpts field;
    const std::size_t plane = file->ny() * file->nx();
    field.storm_motion = StormMotionField{std::vector<double>(plane, 5.0), std::vector<double>(plane, 5.0)};
    REQUIRE(diag::ecape::compute_ecape(*file, 1, field));
    REQUIRE(diag::ecape::compute_ecape(*file, 1, field));
    CHECK(count() == start + 4);
    const std::size_t before_uniform = count();
    // ... and its uniform twin gives the same values.
    ComputeOpts uniform;
    uniform.storm_motion = StormMotionUniform{5.0, 5.0};
    CHECK(diag::ecape::compute_ecape(*file, 1, uniform).value() == diag::ecape::compute_ecape(*file, 1, field).value());

    CHECK(count() == before_uniform + 2);  // the uniform stack once, the field again

    field.storm_motion = StormMotionField{std::vector<double>(plane - 1, 5.0), std::vector<double>(plane, 5.0)};
    const auto short_grid = diag::ecape::compute_ecape(*file, 1, field);
    REQUIRE_FALSE(short_grid);
    CHECK(short_grid.error().kind == ErrorKind::InvalidParam);
}
