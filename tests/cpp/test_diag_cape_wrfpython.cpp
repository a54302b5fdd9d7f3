#include <doctest/doctest.h>

#include "diag/cache.hpp"
#include "diag/cape_wrfpython.hpp"
#include "engine/compute.hpp"
#include "shared_data.hpp"

using namespace wrf;
using diag::cached_product_computations;

TEST_CASE("strict rows of one time share each stack; a new time computes it again") {
    auto file = open_shared_wrf("wrfpython_ci_test_file_cdf2.nc");
    if (!file) return;
    ComputeOpts none;
    const std::size_t start = cached_product_computations.load();
    REQUIRE(getvar(*file, "mcape_wrfpython", 2, none));
    for (const char* row : {"mcin_wrfpython", "lcl_wrfpython", "lfc_ncar", "cape2d_wrfpython"}) {
        CAPTURE(row);
        REQUIRE(getvar(*file, row, 2, none));
    }
    CHECK(cached_product_computations.load() == start + 1);
    for (const char* row : {"cape3d_wrfpython", "cape3d_only_wrfpython", "cin3d_wrfpython"}) {
        REQUIRE(getvar(*file, row, 2, none));
    }
    CHECK(cached_product_computations.load() == start + 2);
    REQUIRE(getvar(*file, "lcl_wrfpython", 3, none));
    CHECK(cached_product_computations.load() == start + 3);
    // A refused option costs nothing and leaves the stack in place.
    ComputeOpts lake;
    lake.lake_interp = 0.0;
    const auto refused = getvar(*file, "mcape_wrfpython", 3, lake);
    REQUIRE_FALSE(refused);
    CHECK(refused.error().kind == ErrorKind::InvalidParam);
    REQUIRE(getvar(*file, "mcape_wrfpython", 3, none));
    CHECK(cached_product_computations.load() == start + 3);
}
