#include <doctest/doctest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "diag/cache.hpp"
#include "diag/cape.hpp"
#include "shared_data.hpp"

using namespace wrf;
using diag::cached_product_computations;

namespace {

std::size_t computations() { return cached_product_computations.load(); }

}  // namespace

TEST_CASE("rows of one stack share one computation per time, parcel, top and lake") {
    auto file = open_shared_wrf("wrfpython_ci_test_file_cdf2.nc");
    if (!file) return;
    file->prepare_cache_for_time(1);
    ComputeOpts none;
    const std::size_t start = computations();
    REQUIRE(diag::cape::compute_sbcape(*file, 1, none));
    CHECK(computations() == start + 1);
    REQUIRE(diag::cape::compute_sbcin(*file, 1, none));
    REQUIRE(diag::cape::compute_lcl(*file, 1, none));  // parcel "sb" by default
    ComputeOpts mu_text;
    mu_text.parcel_type = " MU";
    REQUIRE(diag::cape::compute_lfc(*file, 1, mu_text));
    CHECK(computations() == start + 2);
    REQUIRE(diag::cape::compute_mucape(*file, 1, none));  // the same stack as " MU"
    CHECK(computations() == start + 2);

    ComputeOpts top;
    top.top_m = 3000.0;
    REQUIRE(diag::cape::compute_sbcape(*file, 1, top));
    CHECK(computations() == start + 3);
    REQUIRE(diag::cape::compute_sb3cape(*file, 1, none));
    CHECK(computations() == start + 3);

    ComputeOpts lake;
    lake.lake_interp = std::nan("");  // counts as absent
    REQUIRE(diag::cape::compute_sbcape(*file, 1, lake));
    CHECK(computations() == start + 3);

    REQUIRE(diag::cape::compute_effective_inflow_layer(*file, 1, none));
    REQUIRE(diag::cape::compute_effective_inflow_cape(*file, 1, none));
    CHECK(computations() == start + 4);

    // Another time is another product, even before the cache is reset.
    REQUIRE(diag::cape::compute_sbcape(*file, 2, none));
    CHECK(computations() == start + 5);
}

TEST_CASE("effective layer grid") {
    auto file = open_shared_wrf("wrfpython_ci_test_file_cdf2.nc");
    if (!file) return;
    file->prepare_cache_for_time(0);
    auto grid = diag::cape::effective_inflow_layer_grid(*file, 0, ComputeOpts{});
    REQUIRE(grid);
    CHECK(grid->columns() == file->ny() * file->nx());
    CHECK_FALSE(grid->layer(grid->columns()));
    std::size_t layers = 0;
    for (std::size_t c = 0; c < grid->columns(); ++c) {
        auto layer = grid->layer(c);
        if (!layer) continue;
        ++layers;
        CHECK(layer->max_cape >= 100.0);
        CHECK(layer->base_height <= layer->top_height);
        CHECK(layer->base_index <= file->nz());
    }
    CHECK(layers > 0);

    auto wrong = diag::cape::EffectiveLayerGrid::from_stacked(
        std::make_shared<const std::vector<double>>(std::vector<double>(5)), 1);
    CHECK_FALSE(wrong);
}
